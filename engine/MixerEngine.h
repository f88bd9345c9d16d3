#pragma once

#include "engine/HeadphoneEq.h"
#include "link/UdpReceiver.h"

#include <juce_audio_basics/juce_audio_basics.h>

/** The real-time mix into the headphones.

    Aims:
    - A mode (liveMode) plays the broadcast channels only, at the A master level; B mode plays
      every channel at its smoothed monitor gain, with mute and solo, at the B master level.
    - getNextAudioBlock() never allocates, frees, locks or waits: it mixes the records that hold
      audio storage (the registry's slots, at most a few hundred whatever the number of records),
      and picks up requests from other threads (buffer reset, fade restart, filter swap, filter
      zeroing) at the start of a block.
    - Smoothing, fade-in and meters advance once per device block, whatever its size; only the
      way through the delay line is split into passes for very large blocks.

    Threads: the message thread writes the settings below (single atomics) and calls the
    setters; the audio thread alone writes the meters, fadeGain, the smoothing state, the ring
    read indices and the delay lines.
*/
class MixerEngine : public juce::AudioSource
{
public:
    explicit MixerEngine (UdpReceiver& receiver);
    ~MixerEngine() override;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    //==============================================================================
    std::atomic<bool> liveMode { false };
    std::atomic<float> masterDbA { 0.0f }, masterDbB { 0.0f };
    std::atomic<bool> masterMutedA { false }, masterMutedB { false };
    std::atomic<float> masterPan { 0.0f };
    std::atomic<float> masterMeterLeftDb { -120.0f }, masterMeterRightDb { -120.0f };

    /** Output fade-in factor; written by the audio thread. Restart it with restartFadeIn(). */
    std::atomic<float> fadeGain { 1.0f };

    std::atomic<bool> startupHold { true };
    std::atomic<uint32_t> startupHoldSinceMs { 0 };

    std::atomic<bool> correctionMaster { false };
    std::atomic<bool> safeHeadroom { true };
    std::atomic<bool> correctionEnabledA { false }, correctionEnabledB { false };
    std::atomic<double> headroomAppliedA { 0.0 }, headroomAppliedB { 0.0 };
    std::atomic<double> savedMasterDbA { 0.0 }, savedMasterDbB { 0.0 };

    HeadphoneEq correction;

    //==============================================================================
    /** Recomputes the Safe Headroom of both modes and restores master levels when it ends. */
    void updateCorrectionState();

    void setCorrectionMaster (bool on);
    void setSafeHeadroom (bool on);
    void setCorrectionEnabledA (bool on);
    void setCorrectionEnabledB (bool on);

    /** Asks the audio thread to start the output fade-in from silence at its next block. */
    void restartFadeIn() noexcept { fadeRestartRequested.store (true, std::memory_order_release); }

    /** Sets every meter to nothing measured. Only while no device runs the engine (a lost
        output): then no audio thread writes them, and the strips fall to silence. */
    void silenceMeters();

    /** How the pages end the startup hold: clear it, fade in, and empty every ring. */
    void releaseStartupHold();

    /** Frames that go through a channel's delay line in one pass; larger device blocks take
        several passes, so that a pass always fits into the line. */
    static constexpr int maxFramesPerPass = 4096;

    /** The smoothing step of the monitor gain, once per block. */
    static constexpr float smoothingFactor = 0.12f;

private:
    void processPass (const juce::AudioSourceChannelInfo& info, int count, FilterSet* filters, int start, int n);
    void mixChannel (ChannelState& channel, AudioStorage& storage, float* const* out, int numOutputs, int n, float gain, bool silenced);

    UdpReceiver& receiver;
    ChannelRegistry& registry;
    std::atomic<bool> fadeRestartRequested { false };

    JUCE_DECLARE_NON_COPYABLE (MixerEngine)
};
