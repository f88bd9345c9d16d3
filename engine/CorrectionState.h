#pragma once

#include "engine/MixerEngine.h"

#include <functional>

/** The user's headphone-correction choices: the loaded curve and its model name here, the four
    switches in the engine. Every change is applied to the engine, saved to
    "headphoneCorrection.json" at once, and reported through the toast callback.
    Message thread only. */
class CorrectionState
{
public:
    CorrectionState (MixerEngine& engine, std::function<void (const juce::String&)> toast);

    juce::String correctionModel;
    juce::String correctionCurveText;

    void applyCorrectionCurve (const juce::String& model, const juce::String& text);
    void setCorrectionMaster (bool on);
    void setCorrectionEnabled (bool liveMode, bool on);
    void setSafeHeadroom (bool on);
    void saveCorrection();
    void loadCorrection();

    static constexpr const char* settingsFileName = "headphoneCorrection.json";
    static constexpr const char* logName = "hp_save.log";

private:
    /** Logs a curve that had more sections than play; true when it had. */
    bool logSectionLimit (const CurveSpec& curve);

    MixerEngine& engine;
    std::function<void (const juce::String&)> showToast;
};
