#pragma once

#include "ui/StripPage.h"

/** The live page (A mode): one strip per live-page channel, whose faders set the gains the taps
    apply to the stream, and the compact master strip for the headphones.

    The stream gains and the live-mode master are kept in "streamLayout.json". A saved gain is
    restored to its tap whenever that tap appears during the run, and a save keeps the entries
    of saved taps that are absent at that moment, within StripPage's bounds.
*/
class APage : public StripPage
{
public:
    APage (UdpReceiver& receiver, MixerEngine& engine,
           std::function<void (const juce::String&)> onToast,
           std::function<void (bool, bool)> onCorrectionToggled);
    ~APage() override;

    /** Roles with a strip on this page: finished vocal, effects, accompaniment and the live bus. */
    static bool isLivePageRole (int role) { return role == 1 || role == 4 || role == 5 || role == 6; }

    bool isListed (const ChannelState& channel, uint32_t nowMs) const override;

    /** Every live-page channel back to 0 dB in the stream, with the tap told at once. */
    void resetStreamGains();

    void loadStreamLayout();
    void saveStreamLayout();
    static juce::File streamLayoutPath();

    static constexpr const char* settingsFileName = "streamLayout.json";
    static constexpr uint32_t restoreWindowMs = 5000;

    /** True once the saved master has been restored (or there was none). */
    bool isRestoreComplete() const { return applied; }

private:
    void timerCallback() override;
    void restoreSavedGains();
    std::vector<ChannelState*> presentChannels (uint32_t nowMs) const;
    bool differsFromLastSave (uint32_t nowMs) const;

    std::map<juce::String, float> lastSavedStream;
    std::map<juce::String, float> savedStream;

    /** An id written or read, with its last value: what a save carries forward. */
    struct Known
    {
        float db = 0.0f;
        uint64_t recency = 0; // 0 for entries read from the file
        bool real = false;    // streamed, simulated, set by the user, or read from the file
    };

    std::map<juce::String, Known> knownStream;

    uint64_t numSaves = 0;

    std::set<juce::String> appliedIds;
    double savedMasterDb = 0.0;
    bool savedMasterMuted = false, hasSavedMaster = false;
    double lastWrittenMasterDb = 0.0;
    bool lastWrittenMasterMuted = false;
    bool applied = false;
    uint32_t loadTimeMs = 0;
};
