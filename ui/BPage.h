#pragma once

#include "ui/StripPage.h"

/** The monitor page (B mode): the streamer's personal headphone mix, which never reaches the
    stream.

    It keeps the mix in "monitorLayout.json", applies first-run defaults while nothing is saved,
    offers the scenes, the reset and the presets, and turns the master strip's vocal/
    accompaniment balance into level changes. A saved channel that is absent when the layout is
    applied gets its values when it appears later in the run, and a save keeps the entries of
    saved channels that are absent at that moment.
*/
class BPage : public StripPage
{
public:
    BPage (UdpReceiver& receiver, MixerEngine& engine,
           std::function<void (const juce::String&)> onToast,
           std::function<void (bool, bool)> onCorrectionToggled);
    ~BPage() override;

    bool isListed (const ChannelState& channel, uint32_t nowMs) const override;
    void paint (juce::Graphics& g) override;

    /** Set by any edit of the user's; from then on the mix is saved and no defaults apply. */
    bool touched = false;

    /** The vocal/accompaniment balance, dB. */
    float balance = 0.0f;

    /** "iem" (classic in-ear) or any other name (as the stream hears it). */
    void applyScene (const juce::String& name);

    /** Every channel to 0 dB (the live bus off), centred, unmuted, no solo; the master too. */
    void resetToDefaults();

    /** Forgets the saved tables and reads the file again; the next refresh applies it. */
    void reapplySavedLayout();

    void applyBalanceChange (float newBalance);

    void loadMonitorLayout();
    void saveMonitorLayout();
    static juce::File monitorLayoutPath();

    //==============================================================================
    // Presets: a snapshot of every known channel's mix and the monitor master.

    /** Writes the stored preset, then offers to export the same file. */
    void savePreset();

    /** Offers a file to load and applies it. */
    void loadPreset();

    /** The custom scene: applies the stored preset. */
    void applyCustomScene();

    /** Applies a preset file; true when one was applied. Toasts "还没有保存过预设" when
        there is no such file; a file that is not a JSON object changes nothing. */
    bool applyPresetFile (const juce::File& file);

    /** Applies one channel object of a preset. */
    void applyPresetChannel (ChannelState& channel, const juce::var& object);

    /** The preset of the current mix. */
    juce::var buildPreset() const;

    /** Completes a save dialog: adds ".json" to a name without extension, writes, toasts. */
    void finishSavePreset (juce::File chosen, const juce::var& preset);

    /** Completes a load dialog. */
    void finishLoadPreset (const juce::File& chosen);

    static juce::File presetPath();

    static constexpr const char* settingsFileName = "monitorLayout.json";
    static constexpr const char* presetFileName = "preset.json";

    /** Channels in a preset at most; the demo taps, a rig and what a flood leaves fit easily. */
    static constexpr int maxPresetChannels = 128;

    bool hasSavedLayout() const { return hasSaved; }
    bool isLayoutApplied() const { return applied; }

private:
    struct Mix
    {
        float monitorDb = 0.0f, pan = 0.0f, delayMs = 0.0f;
    };

    struct RoleMix
    {
        int role = 0;
        Mix mix;
    };

    void timerCallback() override;
    void configureStrip (ChannelStrip& strip) override;
    void balanceChanged (float b) override { applyBalanceChange (b); }

    void applySavedLayout (const std::vector<ChannelState*>& snapshot);
    void applyFirstRunDefaults (const std::vector<ChannelState*>& channels);
    void applyKnownToNewRecords();
    std::vector<ChannelState*> presentChannels() const;

    /** Every channel at 0 dB (the live bus off), centred, unmuted, no solo; the master too.
        `chosen`: the levels count as the user's choice (monitorDbSet). */
    void applyDefaults (const std::vector<ChannelState*>& channels, bool chosen);
    bool differsFromLastSave() const;
    void writeDiagnostics (const std::vector<ChannelState*>& snapshot);
    void setBalanceSlider (float value);
    static void applyMix (ChannelState& channel, const Mix& mix);
    static Mix mixOf (const ChannelState& channel);

    std::map<juce::String, Mix> savedById;
    std::vector<RoleMix> savedByRole;
    std::map<juce::String, Mix> lastSavedById;

    /** An id written or read, with its role and last values: what a save carries forward. */
    struct Known
    {
        RoleMix roleMix;
        uint64_t recency = 0; // entries read from the file: their place in it
        bool real = false;    // streamed, simulated, set by the user, or read from the file
    };

    std::map<juce::String, Known> knownById;

    uint64_t numSaves = 0;

    /** Saved ids not yet seen since the layout was applied. */
    std::set<juce::String> pendingIds;

    bool hasSaved = false, applied = false, defaultsToastShown = false;
    bool savedMasterMuted = false;
    double savedMasterDb = 0.0;
    float savedMasterPan = 0.0f, savedBalance = 0.0f;
    bool diagnosticsHeaderWritten = false;

    std::unique_ptr<juce::FileChooser> fileChooser;
};
