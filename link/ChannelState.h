#pragma once

#include "link/TapClock.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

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

class ChannelState;

/** A ring and a delay line: the audio storage of one tap, lent out by the registry's pool.

    The ring is a single-producer (receive thread), single-consumer (audio callback) queue with
    atomic indices. The delay line belongs to the audio callback. Neither buffer is zeroed when
    it is allocated or lent: the ring is only read where it was written, and the delay line keeps
    a count of the samples behind its write position that hold history, so a new owner, a reset
    or a change of frame layout costs O(1), and only the part a read reaches is ever cleared.
*/
class AudioStorage
{
public:
    static constexpr int ringCapacity = 65536;
    static constexpr int maxDelaySamples = 14400;
    static constexpr int delayLineLength = maxDelaySamples + 4096;
    static_assert (delayLineLength % 2 == 0, "the delay line holds whole stereo frames");

    AudioStorage();

    //==============================================================================
    // Producer side (receive thread)

    /** Queues as many whole frames as fit; non-finite samples are queued as 0.
        Returns the number of samples queued. */
    template <typename SampleReader>
    int writeFrames (int numFrames, int numChannels, SampleReader&& sampleAt) noexcept
    {
        if (numFrames <= 0 || numChannels <= 0)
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

    /** Stamps a datagram whose `frames` (already queued by writeFrames) arrived at `ns`, with its
        declared rate (0 when it counts for nothing). */
    void stampArrival (int64_t ns, int frames, int numChannels, int rate) noexcept
    {
        framesWritten += frames;
        samplesWritten += (int64_t) frames * numChannels;
        stamps.push ({ ns, framesWritten, frames, rate, numChannels, samplesWritten });
    }

    //==============================================================================
    // Consumer side (audio callback)

    /** Number of samples queued. */
    int getNumQueued() const noexcept
    {
        return queuedBetween (readIndex.load (std::memory_order_relaxed), writeIndex.load (std::memory_order_acquire));
    }

    /** Copies up to `count` queued samples into `dest` and removes them; returns how many. */
    int readSamples (float* dest, int count) noexcept;

    /** Removes up to `count` of the oldest queued samples; returns how many. */
    int discardSamples (int count) noexcept;

    /** Copies `numFrames` queued frames, starting `firstFrame` frames after the oldest, into one
        plane per channel (which must all be queued). */
    void copyFrames (int firstFrame, int numFrames, int numChannels, float* const* planes) const noexcept;

    /** Copies `count` queued samples, starting `first` samples after the oldest (which must all
        be queued). */
    void copySamples (int first, int count, float* dest) const noexcept;

    /** The consumer's view of the ring, for the clock. */
    tapclock::RingView getRingView (int numChannels) const noexcept
    {
        return { samplesRead, std::max (1, numChannels) };
    }

    /** Empties the ring and forgets the delay line's history, in constant time. */
    void clearAudio() noexcept;

    /** Forgets the delay line's history (a new frame layout), in constant time. */
    void forgetHistory() noexcept
    {
        delayWritePos = 0;
        validHistory = 0;
    }

    /** Moves `count` queued samples (which must be there) into the delay line at its write
        position and advances it. */
    void moveToDelayLine (int count) noexcept;

    /** Appends `count` samples to the delay line at its write position and advances it. */
    void appendToDelayLine (const float* samples, int count) noexcept;

    /** Makes the `count` samples behind the delay line's write position readable: whatever part
        of them holds no history yet is zeroed now. */
    void prepareHistory (int count) noexcept;

    /** The delay line, delayLineLength samples. */
    float* getDelayLine() const noexcept { return delay.get(); }

    int getDelayWritePos() const noexcept { return delayWritePos; }

    /** Samples behind the write position that hold history (written or zeroed). */
    int getValidHistory() const noexcept { return validHistory; }

    /** Frame layout of the history in the delay line (0 = none yet); owned by the audio callback. */
    int channelsSeen = 0;

    /** The rate the tap declared last (0: none that counts; -1: no datagram yet); receive thread. */
    int lastDeclaredRate = -1;

    /** The reset request this storage has carried out; owned by the audio callback. */
    uint32_t resetGeneration = 0;

    /** The record whose audio this holds, as the audio callback sees it; nullptr while free or
        being handed over. */
    std::atomic<ChannelState*> owner { nullptr };

    /** Arrival stamps, receive thread → audio callback. */
    tapclock::StampQueue stamps;

    /** How the tap is paced onto the output's clock; owned by the audio callback. */
    tapclock::TapClock clock;

private:
    friend class ChannelRegistry;

    static int queuedBetween (int read, int write) noexcept
    {
        const int n = write - read;
        return n >= 0 ? n : n + ringCapacity;
    }

    /** A fresh start for a new owner; only while no other thread can reach the storage. */
    void rewind() noexcept;

    std::unique_ptr<float[]> ring, delay;
    int slotIndex = -1;
    std::atomic<int> readIndex { 0 };
    std::atomic<int> writeIndex { 0 };
    int64_t framesWritten = 0, samplesWritten = 0; // receive thread: what was stamped
    int64_t samplesRead = 0;                       // audio callback: all samples taken out
    int delayWritePos = 0;
    int validHistory = 0;

    JUCE_DECLARE_NON_COPYABLE (AudioStorage)
};

/** One tap, as the mixer knows it.

    Scalar fields are single atomics that any thread may read or write. The name has a lock of
    its own. A record is small: its audio storage (ring and delay line) is lent by the registry
    while the tap sends samples, and may go back to the pool after a long silence. The registry
    may recycle a record for another id; it frees it only once no ChannelRef holds it and no
    audio block can still be reading it.
*/
class ChannelState
{
public:
    static constexpr int ringCapacity = AudioStorage::ringCapacity;
    static constexpr int maxDelaySamples = AudioStorage::maxDelaySamples;
    static constexpr int delayLineLength = AudioStorage::delayLineLength;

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

    /** The tap has announced itself (NAME or ROLE) at least once. */
    std::atomic<bool> announced { false };

    /** The tap's host block from its HOSTBLOCK (0 until one of 64 frames or more arrives). */
    std::atomic<int> hostBlock { 0 };

    /** Audio datagrams with samples received (receive thread); the pacing log names the taps
        whose count moved. */
    std::atomic<uint32_t> audioDatagrams { 0 };
    uint32_t audioDatagramsLogged = 0; // message thread

    /** Marks the channel as gone: not live, no control port, no recent contact. */
    void retire() noexcept;

    //==============================================================================
    /** Unique for the life of the registry: a record made anew for an id that was recycled has
        another serial, so that the pages can tell it from the one they knew. */
    uint64_t getSerial() const noexcept { return serial; }

    /** True once the registry has recycled the record: it is out of every index and is freed as
        soon as nobody holds it (see ChannelRef). */
    bool isRecycled() const noexcept { return recycled.load (std::memory_order_acquire); }

    /** Strips that show this record (message thread). A shown record is never recycled. */
    std::atomic<int> stripPins { 0 };

    /** The tap has sent samples that found storage at least once (receive thread writes). */
    std::atomic<bool> everStreamed { false };

    //==============================================================================
    /** The storage lent to this record, or nullptr. Set by the registry's receive-thread side;
        the audio callback reaches storage through the registry's slots instead. */
    AudioStorage* getStorage() const noexcept { return storage.load (std::memory_order_acquire); }

    /** Queues samples into the lent storage; nothing without storage. */
    template <typename SampleReader>
    int writeFrames (int numFrames, int numChannels, SampleReader&& sampleAt) noexcept
    {
        auto* s = getStorage();
        return s != nullptr ? s->writeFrames (numFrames, numChannels, std::forward<SampleReader> (sampleAt)) : 0;
    }

    int getNumQueued() const noexcept;
    int readSamples (float* dest, int count) noexcept;
    int discardSamples (int count) noexcept;
    void clearAudio() noexcept;

    /** The delay line of the lent storage, or nullptr. */
    float* getDelayLine() const noexcept;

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
    };

    MixState mixState;

private:
    friend class ChannelRegistry;

    mutable std::mutex nameLock;
    juce::String name; // empty until a NAME or the demo seeding: the id's first 8 digits

    std::atomic<AudioStorage*> storage { nullptr };

    // The registry's bookkeeping of this record's life (under its lock, except `holds`).
    friend class ChannelRef;
    std::atomic<int> holds { 0 };
    std::atomic<bool> recycled { false };
    uint64_t serial = 0;
    bool inKnownQueue = false;
    std::list<ChannelState*>::iterator queuePos; // the record's place in the registry's recycling queues

    // The registry's bookkeeping of this record's requests for storage (receive thread only).
    uint32_t storageAskedMs = 0;
    bool storageRefusalLogged = false;  // named in the audio log
    bool storageRefusalCounted = false; // counted among the refusals not written

    JUCE_DECLARE_NON_COPYABLE (ChannelState)
};

/** Keeps a record's memory alive while it is held: the registry frees a recycled record only
    once no ChannelRef holds it. A ChannelRef is made by the registry, which holds its lock, or
    copied from one that is held; a record that is not in a registry may be held freely. */
class ChannelRef
{
public:
    ChannelRef() noexcept = default;
    explicit ChannelRef (ChannelState* c) noexcept : channel (c) { hold(); }
    ChannelRef (const ChannelRef& other) noexcept : channel (other.channel) { hold(); }
    ChannelRef (ChannelRef&& other) noexcept : channel (other.channel) { other.channel = nullptr; }
    ~ChannelRef() { release(); }

    ChannelRef& operator= (const ChannelRef& other) noexcept
    {
        if (this != &other)
        {
            release();
            channel = other.channel;
            hold();
        }

        return *this;
    }

    ChannelRef& operator= (ChannelRef&& other) noexcept
    {
        if (this != &other)
        {
            release();
            channel = other.channel;
            other.channel = nullptr;
        }

        return *this;
    }

    ChannelState* get() const noexcept { return channel; }
    ChannelState* operator->() const noexcept { return channel; }
    ChannelState& operator*() const noexcept { return *channel; }
    explicit operator bool() const noexcept { return channel != nullptr; }
    bool operator== (std::nullptr_t) const noexcept { return channel == nullptr; }
    bool operator!= (std::nullptr_t) const noexcept { return channel != nullptr; }

private:
    void hold() noexcept
    {
        if (channel != nullptr)
            channel->holds.fetch_add (1, std::memory_order_acq_rel);
    }

    void release() noexcept
    {
        if (channel != nullptr)
            channel->holds.fetch_sub (1, std::memory_order_acq_rel);

        channel = nullptr;
    }

    ChannelState* channel = nullptr;
};

/** Records as a list of pointers that stay valid while the list lives: it holds each of them. */
class ChannelSnapshot : public std::vector<ChannelState*>
{
public:
    ChannelSnapshot() = default;

    void add (ChannelState* channel)
    {
        push_back (channel);
        refs.emplace_back (channel);
    }

private:
    std::vector<ChannelRef> refs;
};
