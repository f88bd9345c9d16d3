#pragma once

#include "engine/MixerEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The monitor page (B mode): the personal headphone mix. */
class BPage : public juce::Component
{
public:
    BPage (UdpReceiver& receiver, MixerEngine& engine,
           std::function<void (const juce::String&)> onToast,
           std::function<void (bool, bool)> onCorrectionToggled);

    /** Set before a change that the page must save. */
    bool touched = false;

    std::function<void (const juce::String&)> onToast;

    void applyScene (const juce::String& scene);
    void resetToDefaults();
    void reapplySavedLayout();
    void savePreset();
    void loadPreset();

    /** Applies a preset file; false when there is none to apply. */
    bool applyPresetFile (const juce::File& file);

    /** Where the custom preset is kept. */
    static juce::File presetPath();

private:
    UdpReceiver& receiver;
    MixerEngine& engine;
    std::function<void (bool, bool)> onCorrectionToggled;
};
