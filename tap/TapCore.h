#pragma once

#include "link/WireProtocol.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <optional>
#include <vector>

/** The audio side of the TideLark Tap: what the plug-in does in its audio callback.

    Aims:
    - The callback applies the stream gain (a per-sample glide) to what it passes on to the host,
      measures the levels of that output, and hands copies of the audio to the sender thread as
      finished datagrams of at most 1024 frames.
    - It never allocates, locks or makes a system call: the datagrams go through a single-producer,
      single-consumer queue of slots allocated in advance, and a full queue drops whole datagrams.
    - Ordinary taps send what the stream gets (after the gain); a monitor-only tap (role 7) sends
      what it receives (before the gain), so the streamer hears it while the stream holds it low.

    Only atomics cross from other threads into the callback: the target gain, the role and the
    level readings. The tap id is not one of them: the sender thread writes it into each datagram.
*/
namespace tap
{
    constexpr int maxChannels = 2;
    constexpr int monitorOnlyRole = 7;
    constexpr int broadcastRole = 6;
    constexpr float minGainDb = wire::minStreamGainDb, maxGainDb = wire::maxStreamGainDb;
    constexpr float silentDb = -120.0f;

    //==============================================================================
    /** What a tap instance keeps in its host's saved session. */
    struct TapSettings
    {
        wire::TapId id {};
        juce::String name; // empty: the host's track name, or a default made from the id
        int role = 1;

        /** A fresh random id. */
        static wire::TapId makeRandomId();

        /** The plug-in's saved state (UTF-8 XML). */
        juce::MemoryBlock toState() const;

        /** Reads a saved state; nothing when it is not one of ours or its id is unreadable. */
        static std::optional<TapSettings> fromState (const void* data, size_t size);

        /** A name that survives the protocol's tokenising: no quotes or line breaks, at most 64 characters. */
        static juce::String cleanName (const juce::String& name);
    };

    //==============================================================================
    /** Finished audio datagrams on their way from the audio callback to the sender thread. */
    class DatagramQueue
    {
    public:
        static constexpr size_t slotCapacity = (size_t) wire::audioHeaderSize + 4u * wire::maxFramesPerDatagram * maxChannels;

        explicit DatagramQueue (int numSlots = 64);

        /** Producer: writes one datagram into a free slot; false (and nothing written) when the queue is full. */
        bool push (int channels, uint32_t sampleRate, uint64_t sequence, const float* interleaved, int frames) noexcept;

        /** Consumer: hands each waiting datagram to `use` (data, size), oldest first. */
        template <typename Use>
        int popAll (Use&& use)
        {
            int start1, size1, start2, size2;
            fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);

            for (int i = 0; i < size1; ++i)
                use (slot (start1 + i), sizes[(size_t) (start1 + i)]);

            for (int i = 0; i < size2; ++i)
                use (slot (start2 + i), sizes[(size_t) (start2 + i)]);

            fifo.finishedRead (size1 + size2);
            return size1 + size2;
        }

        int getNumReady() const noexcept { return fifo.getNumReady(); }
        uint64_t getNumDropped() const noexcept { return dropped.load (std::memory_order_relaxed); }

    private:
        uint8_t* slot (int index) noexcept { return storage.data() + (size_t) index * slotCapacity; }

        juce::AbstractFifo fifo;
        std::vector<uint8_t> storage;
        std::vector<size_t> sizes;
        std::atomic<uint64_t> dropped { 0 };
    };

    //==============================================================================
    /** The callback's work on one block, with its state prepared in advance. */
    class TapEngine
    {
    public:
        explicit TapEngine (DatagramQueue& queue);

        /** Sets the sample rate and the largest block; not while process() runs. */
        void prepare (double sampleRate, int maxBlockFrames) noexcept;

        /** Applies the stream gain to `channels` in place and queues the audio as datagrams. */
        void process (float* const* channels, int numChannels, int numFrames) noexcept;

        /** The stream gain to glide to, from any thread; clamped to -60 … +12 dB, non-finite values ignored. */
        void setTargetGainDb (float db) noexcept;
        float getTargetGainDb() const noexcept { return targetGainDb.load(); }

        /** The role decides whether the mixer hears the audio before or after the gain. */
        void setRole (int role) noexcept { currentRole.store (role); }

        /** The levels (dB) of what went on to the stream, over the last window of about 33 ms. */
        float getLevelDb (int channel) const noexcept { return levelDb[channel & 1].load(); }

        /** The host's block size as last seen by process(), 0 before any block. */
        int getHostBlockSize() const noexcept { return hostBlock.load(); }

        static constexpr double glideSeconds = 0.03;

    private:
        DatagramQueue& queue;
        std::atomic<float> targetGainDb { 0.0f };
        std::atomic<int> currentRole { 1 };
        std::atomic<float> levelDb[maxChannels] { { silentDb }, { silentDb } };
        std::atomic<int> hostBlock { 0 };

        // The callback's own state.
        double sampleRate = 48000.0;
        int glideFrames = 1440, levelWindowFrames = 1600;
        float appliedTargetDb = 0.0f;
        float gain = 1.0f, gainStep = 0.0f;
        int glideRemaining = 0;
        double levelSum[maxChannels] {};
        int levelFrames = 0;
        uint64_t sequence = 0;
        float interleaved[wire::maxFramesPerDatagram * maxChannels] {};
    };
} // namespace tap
