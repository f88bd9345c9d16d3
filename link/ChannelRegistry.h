#pragma once

#include "link/ChannelState.h"

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

/** How long a channel counts as live, and how long it keeps its strip, after its last contact. */
constexpr uint32_t channelLiveMs = 1500;
constexpr uint32_t channelListedMs = 15000;

/** The channel records, keyed by id text, and the pool of audio storage they borrow from.

    Records
    - Created on first contact. At most maxRecords exist at once: whatever a datagram can name,
      the registry stays small. `registryLock` guards the indexes; no work under it grows with
      anything but maxRecords.
    - When the registry is full, a new id takes the place of the record that matters least:
      one that never announced itself (NAME, ROLE) and never streamed, the oldest first; then
      the announced one announced longest ago. A record that holds storage, is simulated, or is
      shown by a strip is never recycled.
    - A recycled record leaves every index at once, and is freed once no thread can still be
      using it: no ChannelRef holds it, and no audio block that began while it might have been
      an owner of storage is still running (the same acknowledgement as for storage). Threads
      other than the audio thread hold the records they work on with a ChannelRef (snapshots,
      strips, the receive and control threads); a raw pointer from getOrCreate or find stays
      valid until the record is recycled, which a registry with room never does.

    Storage
    - At most maxStorageSlots records hold a ring and a delay line at once. A record gets its
      storage with its first datagram that carries samples (provideStorage, receive thread only).
    - When every slot is held, a tap that asks again takes the slot of a holder that never
      announced itself, the one silent longest, provided the newcomer has announced itself;
      otherwise the slot of the record that has been silent longest, provided that silence has
      lasted storageReclaimMs. A tap that keeps sending never loses its slot to a tap that
      has not announced itself; when no slot qualifies, the new tap's audio is refused until
      one does.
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

    /** Records at once. Far above any rig (a few dozen taps), and above what the registry must
        keep whatever happens: the storage holders, the strips of both pages and the demo taps. */
    static constexpr int maxRecords = 1024;

    /** Recycled records waiting for their last holder; more recycling waits until one is freed. */
    static constexpr int maxRecycledWaiting = 256;

    ChannelRegistry();
    ~ChannelRegistry();

    //==============================================================================
    /** Finds the record for an id text, or creates it (with `createdMs` = nowMs), recycling the
        least useful record when the registry is full. nullptr only when nothing can be
        recycled now. */
    ChannelRef getOrCreateRef (const juce::String& idText, int numChannels, double rate, uint32_t nowMs);

    /** As getOrCreateRef, for a thread that no recycling can race with (the record is not held). */
    ChannelState* getOrCreate (const juce::String& idText, int numChannels, double rate, uint32_t nowMs)
    {
        return getOrCreateRef (idText, numChannels, rate, nowMs).get();
    }

    /** The record for an id text, or nullptr. */
    ChannelRef findRef (const juce::String& idText) const;
    ChannelState* find (const juce::String& idText) const { return findRef (idText).get(); }

    /** All records in id order (byte-wise), each held while the snapshot lives. */
    ChannelSnapshot copyInIdOrder() const;

    /** Number of records now (at most maxRecords). */
    int getNumRecords() const noexcept { return numRecords.load (std::memory_order_acquire); }

    /** Number of records ever created, recycled ones included. */
    uint64_t getNumCreated() const noexcept { return numCreated.load (std::memory_order_acquire); }

    /** Recycled records whose memory is not freed yet. */
    int getNumRecycledWaiting() const;

    /** Calls fn for every record, in id order, on a snapshot. */
    template <typename Fn>
    void forEachRecord (Fn&& fn) const
    {
        for (auto* channel : copyInIdOrder())
            fn (*channel);
    }

    //==============================================================================
    /** The tap announced itself (NAME or ROLE): it now counts among the records kept longest. */
    void noteAnnounced (ChannelState& channel);

    /** A strip is about to show the record: pins it, so that it is not recycled while shown.
        False for a record already recycled, which no strip may show. The strip unpins it by
        decrementing stripPins. */
    bool pinForStrip (ChannelState& channel);

    /** Contact from the tap at nowMs (lastSeenMs); a tap back from silence counts as a change. */
    void noteContact (ChannelState& channel, uint32_t nowMs) noexcept;

    /** The control port announced by a NAME: any other record that holds it is retired. Looks
        up the port; never walks the records. */
    void claimPort (ChannelState& channel, int port);

    /** BYE, or the port taken by another tap: not live, no port, no recent contact. */
    void retire (ChannelState& channel);

    /** Counts a change that may alter which records the pages list (a role, say). */
    void noteChange() noexcept { changes.fetch_add (1, std::memory_order_acq_rel); }

    /** Moves on whenever a record is created or recycled, announces itself, gets or loses its
        storage, comes back from silence, is retired, or noteChange is called. A page whose
        count has not moved need only look at what it shows. */
    uint32_t getChangeCount() const noexcept { return changes.load (std::memory_order_acquire); }

    /** Frees the recycled records that nobody may still be using. */
    void freeRecycled();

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
    static constexpr uint32_t reservationMs = 500;

    struct SlotBook // under registryLock, except lastFedMs (receive thread)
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

    struct Recycled
    {
        std::unique_ptr<ChannelState> record;
        uint64_t audioEpochThen = 0;
    };

    AudioStorage* acquireSlot (ChannelState& channel, uint32_t nowMs, juce::String& logLine);
    void completeReleases (uint32_t nowMs) noexcept;
    bool isFreeFor (int slot, const ChannelState& channel, uint32_t nowMs) const noexcept;
    void give (int slot, ChannelState& channel, uint32_t nowMs) noexcept;
    void refuse (ChannelState& channel, uint32_t nowMs, juce::String& logLine);
    int pickStorageVictim (const ChannelState& channel, uint32_t nowMs) const noexcept;

    ChannelState* pickRecordToRecycle();
    void recycle (ChannelState& channel);
    void freeRecycledLocked();
    void moveToKnown (ChannelState& channel);
    void retireLocked (ChannelState& channel);

    // Records: the indexes and the recycling queues, under registryLock.
    mutable std::mutex registryLock;
    std::map<juce::String, std::unique_ptr<ChannelState>> recordsById;
    std::map<int, ChannelState*> recordsByPort;
    std::list<ChannelState*> bareQueue;  // never announced, never streamed: oldest first
    std::list<ChannelState*> knownQueue; // the others: announced or streamed longest ago first
    std::vector<Recycled> recycledWaiting;
    std::atomic<int> numRecords { 0 };
    std::atomic<uint64_t> numCreated { 0 };
    std::atomic<uint32_t> changes { 0 };

    // Storage.
    std::array<std::unique_ptr<AudioStorage>, maxStorageSlots> slots;
    std::array<SlotBook, maxStorageSlots> books;
    std::atomic<int> numSlots { 0 }, numHolders { 0 };
    int numReleasing = 0; // under registryLock
    uint32_t lastRefusalLogMs = 0;
    int refusalsNotLogged = 0;

    // Hand-over: odd while an audio block runs.
    std::atomic<uint64_t> audioEpoch { 0 };

    std::atomic<uint32_t> resetGeneration { 0 }, lastBlockResetGeneration { 0 };
    uint32_t blockResetGeneration = 0; // audio thread

    JUCE_DECLARE_NON_COPYABLE (ChannelRegistry)
};
