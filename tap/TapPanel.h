#pragma once

#include "tap/TapLink.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The tap's face: its role, its display name, a lamp that is lit while the mixer is alive, and
    the stream gain the mixer last set. Edits go straight to the link, which announces them; a
    33 ms timer follows the link's state. */
class TapPanel : public juce::Component, private juce::Timer
{
public:
    explicit TapPanel (TapLink& link);
    ~TapPanel() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    static constexpr int width = 360, height = 200;

    /** The role box's entry for a role. */
    static juce::String roleEntry (int role);

private:
    void timerCallback() override;
    void applyName();
    void applyRole();

    TapLink& link;
    juce::SharedResourcePointer<class AppLookAndFeel> lookAndFeel;
    juce::Label nameLabel, roleLabel;
    juce::TextEditor nameEditor;
    juce::ComboBox roleBox;
    bool mixerAlive = false;
    float gainDb = 0.0f;
    int role = 1;

    JUCE_DECLARE_NON_COPYABLE (TapPanel)
};
