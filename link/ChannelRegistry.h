#pragma once

#include "link/ChannelState.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

/** The channel records, keyed by id text, and the pool of audio storage they borrow from.

    Records
    - Created on first contact and never deleted while the registry exists, so a pointer to one
      stays valid. `registryLock` guards the id index only; creating a record holds it for one
      lookup and one insertion, never for work that grows with the number of records.
    - Every record is also appended to a chunked array that is never reallocated, with an atomic
      count: any thread may walk it without a lock (forEachRecord, getRecord).

    Storage
    - At most maxStorageSlots records hold a ring and a delay line at once. A record gets its
      storage with its first datagram that carries samples (provideStorage, receive thread only).
    - When every slot is held, a new tap takes the slot of the record that has been silent longest,
      provided that silence has lasted storageReclaimMs. A tap that keeps sending never loses
      its slot; when no slot qualifies, the new tap's audio is refused until one does.
    - A slot changes owner through a hand-over that the audio thread acknowledges: the receive
      thread takes the slot out of the audio thread's view, and reuses it only once no audio
      block that could have seen the old owner is still running (beginAudioBlock/endAudioBlock
      bracket every block). When no audio block runs, the hand-over completes at once.

    Audio thread
    - Reads the slots (getNumSlots, getSlot), never the records' index, and takes no lock.
    - A buffer reset is a generation number: each slot compares it when the callback visits it,
      and forgets its ring and history in constant time.
*/
class ChannelRegistry
{
public:
    static constexpr int maxStorageSlots = 256;
    static constexpr uint32_t storageReclaimMs = 1500;

    ChannelRegistry();
    ~ChannelRegistry();

    //==============================================================================
    /** Finds the record for an id text, or creates it (with `createdMs` = nowMs). Returns nullptr
        only when the registry is full (millions of records). */
    ChannelState* getOrCreate (const juce::String& idText, int numChannels, double rate, uint32_t nowMs);

    /** The record for an id text, or nullptr. */
    ChannelState* find (const juce::String& idText) const;

    /** All records in id order (byte-wise), copied under a lock of the readers' own, which the
        threads that create records never take. */
    std::vector<ChannelState*> copyInIdOrder() const;

    /** Number of records; lock-free. */
    int getNumRecords() const noexcept { return numRecords.load (std::memory_order_acquire); }

    /** Record `index` in order of creation (index < getNumRecords()); lock-free. */
    ChannelState* getRecord (int index) const noexcept
    {
        return chunks[(size_t) (index / chunkSize)].load (std::memory_order_acquire)[index % chunkSize];
    }

    /** Calls fn for every record, in order of creation, without a lock. */
    template <typename Fn>
    void forEachRecord (Fn&& fn) const
    {
        const int n = getNumRecords();

        for (int i = 0; i < n; ++i)
            fn (*getRecord (i));
    }

    //==============================================================================
    /** Receive thread: the storage for a datagram with samples for `channel`, acquiring a slot
        if the record holds none; nullptr when its audio must be dropped for now. Notes the
        moment as the slot's latest audio. */
    AudioStorage* provideStorage (ChannelState& channel, uint32_t nowMs);

    /** Receive thread: since when the record has held its storage (valid after provideStorage
        returned it). */
    uint32_t getStorageHeldSinceMs (const ChannelState& channel) const noexcept;

    /** Number of records that hold storage. */
    int getNumStorageHolders() const noexcept { return numHolders.load (std::memory_order_relaxed); }

    //==============================================================================
    /** Where refusals of storage are reported; the audio log unless replaced (before use). */
    std::function<void (const juce::String& line)> log;

    //==============================================================================
    /** Audio thread: brackets one block; storage is only touched between the two calls. */
    void beginAudioBlock() noexcept;
    void endAudioBlock() noexcept;

    /** Audio thread: the slots allocated so far, and one of them. */
    int getNumSlots() const noexcept { return numSlots.load (std::memory_order_acquire); }
    AudioStorage& getSlot (int index) const noexcept { return *slots[(size_t) index]; }

    /** Audio thread: carries out a pending reset on a slot it is about to use; constant time. */
    void applyResetTo (AudioStorage& slot) const noexcept
    {
        if (slot.resetGeneration != blockResetGeneration)
        {
            slot.resetGeneration = blockResetGeneration;
            slot.clearAudio();
        }
    }

    /** Any thread: every ring is to be empty and every delay line silent from the next block on. */
    void requestReset() noexcept { resetGeneration.fetch_add (1, std::memory_order_acq_rel); }

    /** True when a reset was requested since the last block began. */
    bool isResetPending() const noexcept { return resetGeneration.load (std::memory_order_acquire) != lastBlockResetGeneration.load (std::memory_order_acquire); }

private:
    static constexpr int chunkSize = 1024;
    static constexpr int maxChunks = 16384;

    static constexpr uint32_t reservationMs = 500;

    struct SlotBook // receive thread only
    {
        ChannelState* holder = nullptr;
        uint32_t heldSinceMs = 0, lastFedMs = 0;

        // Taken from its holder, waiting for the audio thread to let go of it.
        bool releasing = false;
        uint64_t releaseEpoch = 0;

        // Kept for the tap whose request freed it, until reservedUntilMs.
        ChannelState* reservedFor = nullptr;
        uint32_t reservedUntilMs = 0;
    };

    AudioStorage* acquireSlot (ChannelState& channel, uint32_t nowMs);
    void completeReleases (uint32_t nowMs) noexcept;
    bool isFreeFor (int slot, const ChannelState& channel, uint32_t nowMs) const noexcept;
    void give (int slot, ChannelState& channel, uint32_t nowMs) noexcept;
    void refuse (ChannelState& channel, uint32_t nowMs);

    // Records: the id index (under registryLock) and the append-only array.
    mutable std::mutex registryLock;
    std::map<juce::String, std::unique_ptr<ChannelState>> recordsById;
    std::unique_ptr<std::atomic<ChannelState**>[]> chunks;
    std::vector<std::unique_ptr<ChannelState*[]>> chunkStorage; // under registryLock
    std::atomic<int> numRecords { 0 };

    // The readers' ordered copy, extended as records are added.
    mutable std::mutex orderLock;
    mutable std::vector<ChannelState*> ordered;

    // Storage.
    std::array<std::unique_ptr<AudioStorage>, maxStorageSlots> slots;
    std::array<SlotBook, maxStorageSlots> books;
    std::atomic<int> numSlots { 0 }, numHolders { 0 };
    int numReleasing = 0; // receive thread only
    uint32_t lastRefusalLogMs = 0;
    int refusalsNotLogged = 0;

    // Hand-over: odd while an audio block runs.
    std::atomic<uint64_t> audioEpoch { 0 };

    std::atomic<uint32_t> resetGeneration { 0 }, lastBlockResetGeneration { 0 };
    uint32_t blockResetGeneration = 0; // audio thread

    JUCE_DECLARE_NON_COPYABLE (ChannelRegistry)
};
