#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

/** The ranges of a channel's and a mode's user settings. Values read from files are held within
    them before use. */
namespace mixlimits
{
    constexpr float minDb = -60.0f, maxDb = 12.0f;
    constexpr float maxPan = 1.0f;
    constexpr float maxBalanceDb = 6.0f;

    /** The longest delay the line holds: 14,400 samples of a mono tap at 48 kHz. */
    constexpr float maxDelayMs = 300.0f;

    inline float level (double db) { return (float) std::clamp (db, (double) minDb, (double) maxDb); }
    inline float pan (double p) { return (float) std::clamp (p, (double) -maxPan, (double) maxPan); }
    inline float balance (double db) { return (float) std::clamp (db, (double) -maxBalanceDb, (double) maxBalanceDb); }
    inline float delayMs (double ms) { return (float) std::clamp (ms, 0.0, (double) maxDelayMs); }
} // namespace mixlimits

/** One tap, as the mixer knows it.

    Scalar fields are single atomics that any thread may read or write. The name has a lock of
    its own. The audio queue is a single-producer (receive thread), single-consumer (audio
    callback) ring with atomic indices; the ring and the delay line are allocated once, with
    the tap's first audio datagram, and never move again, so the audio callback can hold them
    without a lock. Records are never deleted while the receiver exists.
*/
class ChannelState
{
public:
    static constexpr int ringCapacity = 65536;
    static constexpr int maxDelaySamples = 14400;
    static constexpr int delayLineLength = maxDelaySamples + 4096;
    static_assert (delayLineLength % 2 == 0, "the delay line holds whole stereo frames");

    ChannelState (juce::String idText, int numChannels, double rate, uint32_t nowMs);

    //==============================================================================
    const juce::String id;

    juce::String getName() const;
    void setName (const juce::String& newName);

    std::atomic<int> channels;
    std::atomic<double> sampleRate;
    std::atomic<bool> isBroadcast { false };
    std::atomic<bool> active { false };
    std::atomic<bool> simulated { false };
    std::atomic<bool> muted { false };
    std::atomic<bool> solo { false };
    std::atomic<float> monitorDb { 0.0f };
    std::atomic<bool> monitorDbSet { false };
    std::atomic<float> streamDb { 0.0f };
    std::atomic<float> pan { 0.0f };
    std::atomic<float> delayMs { 0.0f };
    std::atomic<float> meterDb { -120.0f };
    std::atomic<float> meterLeftDb { -120.0f };
    std::atomic<float> meterRightDb { -120.0f };
    std::atomic<float> tapLevelDb { -120.0f };
    std::atomic<float> tapLevel2Db { -120.0f };
    std::atomic<uint32_t> lastSeenMs { 0 };
    const uint32_t createdMs;
    std::atomic<int> controlPort { 0 };
    std::atomic<int> role { 0 };

    /** Set when a stream gain was restored while the tap's control port was still unknown: the
        tap is sent its streamDb as soon as its NAME brings the port. */
    std::atomic<bool> streamGainPending { false };

    /** Marks the channel as gone: not live, no control port, no recent contact. */
    void retire() noexcept;

    //==============================================================================
    // Producer side (receive thread)

    /** Allocates the ring and the delay line, if not yet done. Called before the first write. */
    void allocateAudioStorage();

    /** Queues as many whole frames as fit; non-finite samples are queued as 0.
        Returns the number of samples queued. */
    template <typename SampleReader>
    int writeFrames (int numFrames, int numChannels, SampleReader&& sampleAt) noexcept
    {
        auto* ring = ringData.load (std::memory_order_acquire);

        if (ring == nullptr || numFrames <= 0 || numChannels <= 0)
            return 0;

        const int write = writeIndex.load (std::memory_order_relaxed);
        const int freeSpace = ringCapacity - queuedBetween (readIndex.load (std::memory_order_acquire), write) - 1;
        const int count = std::min (numFrames, freeSpace / numChannels) * numChannels;

        for (int i = 0, pos = write; i < count; ++i)
        {
            const float s = sampleAt (i);
            ring[pos] = std::isfinite (s) ? s : 0.0f;

            if (++pos == ringCapacity)
                pos = 0;
        }

        writeIndex.store ((write + count) % ringCapacity, std::memory_order_release);
        return count;
    }

    //==============================================================================
    // Consumer side (audio callback)

    /** Number of samples queued. */
    int getNumQueued() const noexcept;

    /** Copies up to `count` queued samples into `dest` and removes them; returns how many. */
    int readSamples (float* dest, int count) noexcept;

    /** Removes up to `count` of the oldest queued samples; returns how many. */
    int discardSamples (int count) noexcept;

    /** Empties the ring and silences the delay line. Only the consumer calls this. */
    void clearAudio() noexcept;

    /** The delay line (delayLineLength samples), or nullptr before the first audio datagram. */
    float* getDelayLine() const noexcept { return delayData.load (std::memory_order_acquire); }

    /** Write position in the delay line; owned by the audio callback. */
    int delayWritePos = 0;

    /** What the engine keeps per channel between blocks; owned by the audio callback. It lives
        here, with the record, so that a new channel costs the callback no allocation. */
    struct MixState
    {
        float smoothedMonitorGain = 0.0f; // linear; valid once the channel has been mixed in B mode
        bool smoothedMonitorGainValid = false;

        // Values derived from the last monitorDb and pan seen, recomputed only when those change.
        float targetDb = std::numeric_limits<float>::quiet_NaN();
        float targetGain = 1.0f;
        float panSeen = std::numeric_limits<float>::quiet_NaN();
        float panCos = 1.0f, panSin = 0.0f;

        int channelsSeen = 0; // the delay line's frame layout
    };

    MixState mixState;

private:
    static int queuedBetween (int read, int write) noexcept
    {
        const int n = write - read;
        return n >= 0 ? n : n + ringCapacity;
    }

    mutable std::mutex nameLock;
    juce::String name;

    std::unique_ptr<float[]> ringStorage, delayStorage;
    std::atomic<float*> ringData { nullptr };
    std::atomic<float*> delayData { nullptr };
    std::atomic<int> readIndex { 0 };
    std::atomic<int> writeIndex { 0 };

    JUCE_DECLARE_NON_COPYABLE (ChannelState)
};
