#include "ui/BPage.h"

#include "app/SettingsFile.h"

BPage::BPage (UdpReceiver& r, MixerEngine& e, std::function<void (const juce::String&)> toast, std::function<void (bool, bool)> correction)
    : onToast (std::move (toast)), receiver (r), engine (e), onCorrectionToggled (std::move (correction))
{
}

// Scenes, presets and the saved layout come with the monitor page's strips; until then they do nothing.
void BPage::applyScene (const juce::String&) {}
void BPage::resetToDefaults() {}
void BPage::reapplySavedLayout() {}
void BPage::savePreset() {}
void BPage::loadPreset() {}
bool BPage::applyPresetFile (const juce::File&) { return false; }

juce::File BPage::presetPath()
{
    return settings::file ("preset.json");
}
