#pragma once

#include "engine/HeadphoneEq.h"
#include "engine/Resampler.h"
#include "link/UdpReceiver.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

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

    Pacing: every tap is brought onto the output's clock by its own tapclock::TapClock (see
    link/TapClock.h). A tap in step plays its samples bit for bit; any other goes through a
    variable-ratio resampler whose kernel (one per nominal tap rate) is built off the audio thread:
    at prepareToPlay for the output's own rate, and on the receive thread when a tap first declares
    another. What follows the tap's block (gains, pan, delay, meters, master, correction, fade)
    sees only blocks at the output's rate.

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

    /** Every tap paced onto the output's clock (see above); otherwise the fixed ring rules
        (TIDELARK_ADAPTIVE_PACING=0, for telling a pacing fault from anything else). */
    std::atomic<bool> adaptivePacing { true };

    /** The length of the last block the output asked for, in ms; written by the audio thread. */
    std::atomic<float> outputBlockMs { 0.0f };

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

    /** How many distinct tap rates get a kernel; a tap at yet another rate plays unconverted. */
    static constexpr int maxTapRates = 16;

    /** The monotonic time in ns that the callback stamps its blocks with; tests may replace it
        (before any block runs) to drive the clocks through simulated time. */
    int64_t (*clockNs)() noexcept = &tapclock::monotonicNs;

    /** Makes sure a kernel from `tapRate` to the output's rate exists; never the audio thread.
        The receive thread calls it when a tap first declares a rate. */
    void prepareKernel (int tapRate);

private:
    class RateListener;

    /** One device block, stage by stage in the order below: the startup hold, or the channels,
        the master meters and section, the correction, the guards and the fade. Like every stage,
        it allocates, locks and logs nothing. */
    void mixBlock (const juce::AudioSourceChannelInfo& info, int count, FilterSet* filters);
    /** While the startup hold lasts: every ring drained, the block left silent. */
    void drainDuringStartupHold (int count, int n);
    /** B mode: true when some active channel is soloed. */
    bool anyChannelSoloed (int count) const;
    /** Every active channel into `out`, at its gain, or silenced. */
    void sweepChannels (int count, float* const* out, int numOutputs, int n, bool live, bool anySolo, float master);
    /** B mode: a channel's monitor gain, one smoothing step further. */
    float smoothedMonitorGain (ChannelState& channel);
    /** The master meters: the sum after the master gain, before balance, mute and correction. */
    void meterMaster (const float* const* out, int numOutputs, int n);
    /** The mode's master mute, else the balance. */
    void applyMasterSection (juce::AudioBuffer<float>& buffer, float* const* out, int offset, int n, bool live);
    /** The headphone correction, when the mode and the master switch have it on. */
    void applyCorrection (juce::AudioBuffer<float>& buffer, int offset, int n, bool live, FilterSet* filters);
    /** A block with any non-finite sample goes out silent, and the filters start afresh. */
    void silenceNonFinite (juce::AudioBuffer<float>& buffer, int offset, int n);
    /** The hard ceiling: no sample leaves ±1. */
    void applyCeiling (juce::AudioBuffer<float>& buffer, int offset, int n);
    /** The output fade-in's next step. */
    void advanceFadeIn (juce::AudioBuffer<float>& buffer, int offset, int n);

    void mixChannel (ChannelState& channel, AudioStorage& storage, float* const* out, int numOutputs, int n, float gain, bool silenced);
    void produce (AudioStorage& storage, const tapclock::Plan& plan, const resampling::Kernel* kernel,
                  int numChannels, int first, int frames, int blockFrames, double& passPos, double& resamplePos);
    void resampleInto (AudioStorage& storage, const resampling::Kernel& kernel, int numChannels,
                       double& pos, double step, float* dest, int frames);

    /** The kernel for a tap's declared rate (0: the output's own), or nullptr; audio thread. */
    const resampling::Kernel* kernelFor (int tapRate) const noexcept;

    void rebuildKernelTable (double newOutputRate);

    UdpReceiver& receiver;
    ChannelRegistry& registry;
    std::atomic<bool> fadeRestartRequested { false };

    // The output's clock (audio thread).
    tapclock::FrameClock outputClock;
    int64_t outputFrames = 0, blockStartFrames = 0;
    int64_t blockNowNs = 0;
    std::atomic<double> outputRate { 48000.0 };

    /** Taps that share a rate, a host block and a clock (a host's tracks) are paced as one: each
        block gathers their largest shortfall and the deepest that plays, and the next block's
        plans read them (audio thread; taps beyond maxPacingGroups kinds are paced alone). A
        clock is told apart by its drift once that is measured. */
    struct PacingGroup
    {
        int rate = 0, hostBlock = 0;
        bool hasDrift = false;
        double driftPpm = 0.0;

        bool takes (int tapRate, int tapHostBlock, const tapclock::TapClock& clock) const noexcept
        {
            return rate == tapRate && hostBlock == tapHostBlock
                && (! hasDrift || ! clock.hasDrift() || std::abs (driftPpm - clock.getDriftPpm()) <= tapclock::TapClock::siblingPpm);
        }

        double peakSeconds = 0.0, secondPeakSeconds = 0.0; // the largest two, so that a tap sees
        const void* peakOwner = nullptr;                    // its siblings' and not its own
        double depthSeconds = 0.0;
        int members = 0;
    };

    static constexpr int maxPacingGroups = 16;
    std::array<PacingGroup, maxPacingGroups> pacingGroups[2];
    int pacingGroupCount[2] {};
    int pacingGroupsNow = 0;
    std::atomic<bool> outputClockResetRequested { true };

    // Scratch for one pass of one tap (audio thread): the input span in planes, and two blocks.
    std::vector<float> planes[2], blockA, blockB;

    // Kernels: every one ever built lives as long as the engine; the table maps tap rates to
    // those for the current output rate, and is what the audio thread reads.
    std::mutex kernelLock;
    std::vector<std::unique_ptr<resampling::Kernel>> kernels;
    std::vector<int> tapRatesSeen;
    std::array<std::atomic<int>, maxTapRates> tableRates {};
    std::array<std::atomic<const resampling::Kernel*>, maxTapRates> tableKernels {};
    std::atomic<const resampling::Kernel*> ownRateKernel { nullptr };
    std::unique_ptr<RateListener> rateListener;

    JUCE_DECLARE_NON_COPYABLE (MixerEngine)
};
