#pragma once

#include "tap/TapPanel.h"

#include <juce_audio_processors/juce_audio_processors.h>

class TapProcessor;

/** The plug-in's window: the tap's panel, nothing more. */
class TapEditor : public juce::AudioProcessorEditor
{
public:
    explicit TapEditor (TapProcessor& processor);

    void resized() override;

private:
    TapPanel panel;

    JUCE_DECLARE_NON_COPYABLE (TapEditor)
};
