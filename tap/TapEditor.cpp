/*
 * Fills the plug-in window with one TapPanel, which works directly on the processor's link.
 */
#include "tap/TapEditor.h"

#include "tap/TapProcessor.h"

TapEditor::TapEditor (TapProcessor& p)
    : juce::AudioProcessorEditor (p), panel (p.getLink())
{
    addAndMakeVisible (panel);
    setSize (TapPanel::width, TapPanel::height);
}

void TapEditor::resized()
{
    panel.setBounds (getLocalBounds());
}
