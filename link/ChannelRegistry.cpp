#include "link/ChannelRegistry.h"

#include "files/DiagnosticLog.h"

#include <algorithm>

ChannelRegistry::ChannelRegistry()
    : log ([] (const juce::String& line) { diagnostics::append (diagnostics::audioLogName, line); })
{
}

ChannelRegistry::~ChannelRegistry() = default;

//==============================================================================
ChannelRef ChannelRegistry::getOrCreateRef (const juce::String& idText, int numChannels, double rate, uint32_t nowMs)
{
    {
        std::lock_guard<std::mutex> lock (registryLock);

        if (auto it = recordsById.find (idText); it != recordsById.end())
            return ChannelRef (it->second.get());
    }

    // Built outside the lock; a record made by another thread in between wins.
    auto record = std::make_unique<ChannelState> (idText, numChannels, rate, nowMs);

    std::lock_guard<std::mutex> lock (registryLock);

    if (auto it = recordsById.find (idText); it != recordsById.end())
        return ChannelRef (it->second.get());

    if ((int) recordsById.size() >= maxRecords)
    {
        // Amortised: the waiting list is swept once it has grown by a good part of its bound.
        if ((int) recycledWaiting.size() >= maxRecycledWaiting / 4)
            freeRecycledLocked();

        if ((int) recycledWaiting.size() >= maxRecycledWaiting)
            return {};

        auto* victim = pickRecordToRecycle();

        if (victim == nullptr)
            return {};

        recycle (*victim);
    }

    auto* channel = record.get();
    channel->serial = numCreated.fetch_add (1, std::memory_order_acq_rel) + 1;
    bareQueue.push_back (channel);
    channel->queuePos = std::prev (bareQueue.end());
    recordsById.emplace (idText, std::move (record));
    numRecords.store ((int) recordsById.size(), std::memory_order_release);
    noteChange();
    return ChannelRef (channel);
}

ChannelRef ChannelRegistry::findRef (const juce::String& idText) const
{
    std::lock_guard<std::mutex> lock (registryLock);
    auto it = recordsById.find (idText);
    return it != recordsById.end() ? ChannelRef (it->second.get()) : ChannelRef();
}

ChannelSnapshot ChannelRegistry::copyInIdOrder() const
{
    ChannelSnapshot snapshot;
    std::lock_guard<std::mutex> lock (registryLock);
    snapshot.reserve (recordsById.size());

    for (auto& entry : recordsById)
        snapshot.add (entry.second.get());

    return snapshot;
}

int ChannelRegistry::getNumRecycledWaiting() const
{
    std::lock_guard<std::mutex> lock (registryLock);
    return (int) recycledWaiting.size();
}

//==============================================================================
void ChannelRegistry::noteAnnounced (ChannelState& channel)
{
    channel.announced = true;

    {
        std::lock_guard<std::mutex> lock (registryLock);

        if (! channel.isRecycled())
            moveToKnown (channel);
    }

    noteChange();
}

void ChannelRegistry::noteContact (ChannelState& channel, uint32_t nowMs) noexcept
{
    const auto before = channel.lastSeenMs.exchange (nowMs);

    if (before == 0 || nowMs - before >= channelListedMs)
        noteChange();
}

bool ChannelRegistry::pinForStrip (ChannelState& channel)
{
    // Under the lock that recycling takes, so a record is either pinned before the choice of what
    // to recycle, or seen recycled here.
    std::lock_guard<std::mutex> lock (registryLock);

    if (channel.isRecycled())
        return false;

    channel.stripPins.fetch_add (1);
    return true;
}

void ChannelRegistry::claimPort (ChannelState& channel, int port)
{
    std::lock_guard<std::mutex> lock (registryLock);

    if (channel.isRecycled())
        return;

    // A tap that restarted under a new id replaces whoever held its port before.
    if (auto it = recordsByPort.find (port); it != recordsByPort.end() && it->second != &channel)
        if (it->second->controlPort == port)
            retireLocked (*it->second);

    if (const int old = channel.controlPort; old != port)
        if (auto it = recordsByPort.find (old); it != recordsByPort.end() && it->second == &channel)
            recordsByPort.erase (it);

    recordsByPort[port] = &channel;
    channel.controlPort = port;
}

void ChannelRegistry::retire (ChannelState& channel)
{
    std::lock_guard<std::mutex> lock (registryLock);
    retireLocked (channel);
}

void ChannelRegistry::retireLocked (ChannelState& channel)
{
    if (auto it = recordsByPort.find (channel.controlPort); it != recordsByPort.end() && it->second == &channel)
        recordsByPort.erase (it);

    channel.retire();
    noteChange();
}

void ChannelRegistry::moveToKnown (ChannelState& channel)
{
    // The most recently announced go last: they are recycled last.
    auto& from = channel.inKnownQueue ? knownQueue : bareQueue;
    knownQueue.splice (knownQueue.end(), from, channel.queuePos);
    channel.inKnownQueue = true;
}

ChannelState* ChannelRegistry::pickRecordToRecycle()
{
    auto recyclable = [] (const ChannelState& c)
    {
        return ! c.simulated && c.stripPins.load() == 0 && c.storage.load (std::memory_order_relaxed) == nullptr;
    };

    // Records that must stay go to the back of their queue, so that each is passed over once per
    // round of the queue, not once per new id.
    for (auto* queue : { &bareQueue, &knownQueue })
    {
        for (size_t n = queue->size(); n > 0; --n)
        {
            auto* candidate = queue->front();

            if (recyclable (*candidate))
                return candidate;

            queue->splice (queue->end(), *queue, queue->begin());
        }
    }

    return nullptr;
}

void ChannelRegistry::recycle (ChannelState& channel)
{
    auto it = recordsById.find (channel.id);
    jassert (it != recordsById.end() && it->second.get() == &channel);

    auto record = std::move (it->second);
    recordsById.erase (it);
    numRecords.store ((int) recordsById.size(), std::memory_order_release);
    (channel.inKnownQueue ? knownQueue : bareQueue).erase (channel.queuePos);
    retireLocked (channel);
    channel.active = false;
    channel.recycled.store (true, std::memory_order_release);

    // A slot kept for this record is free for anybody.
    for (auto& book : books)
        if (book.reservedFor == &channel)
            book.reservedFor = nullptr;

    // An audio block running now may have read this record as a slot's owner before the slot was
    // taken from it: it is freed only once that block has ended.
    recycledWaiting.push_back ({ std::move (record), audioEpoch.load (std::memory_order_seq_cst) });
}

void ChannelRegistry::freeRecycled()
{
    std::lock_guard<std::mutex> lock (registryLock);
    freeRecycledLocked();
}

void ChannelRegistry::freeRecycledLocked()
{
    const auto epoch = audioEpoch.load (std::memory_order_seq_cst);

    auto unused = [epoch] (const Recycled& r)
    {
        const bool blockDone = (r.audioEpochThen & 1) == 0 || epoch != r.audioEpochThen;
        return blockDone && r.record->holds.load (std::memory_order_acquire) == 0;
    };

    recycledWaiting.erase (std::remove_if (recycledWaiting.begin(), recycledWaiting.end(), unused), recycledWaiting.end());
}

//==============================================================================
AudioStorage* ChannelRegistry::provideStorage (ChannelState& channel, uint32_t nowMs)
{
    auto* storage = channel.storage.load (std::memory_order_relaxed);

    if (storage == nullptr)
    {
        juce::String logLine;
        {
            std::lock_guard<std::mutex> lock (registryLock);
            storage = acquireSlot (channel, nowMs, logLine);
        }

        if (logLine.isNotEmpty() && log != nullptr)
            log (logLine);
    }

    if (storage != nullptr)
        books[(size_t) storage->slotIndex].lastFedMs = nowMs;

    return storage;
}

uint32_t ChannelRegistry::getStorageHeldSinceMs (const ChannelState& channel) const noexcept
{
    auto* storage = channel.storage.load (std::memory_order_relaxed);
    return storage != nullptr ? books[(size_t) storage->slotIndex].heldSinceMs : 0;
}

bool ChannelRegistry::isFreeFor (int slot, const ChannelState& channel, uint32_t nowMs) const noexcept
{
    auto& book = books[(size_t) slot];

    if (book.holder != nullptr || book.releasing)
        return false;

    return book.reservedFor == nullptr || book.reservedFor == &channel || (int32_t) (nowMs - book.reservedUntilMs) >= 0;
}

AudioStorage* ChannelRegistry::acquireSlot (ChannelState& channel, uint32_t nowMs, juce::String& logLine)
{
    // A recycled record gets nothing: the audio thread must never see it again.
    if (channel.isRecycled())
        return nullptr;

    if (numReleasing > 0)
        completeReleases (nowMs);

    const int allocated = numSlots.load (std::memory_order_relaxed);

    // A slot that was freed for this tap, then any free one.
    for (int i = 0; i < allocated; ++i)
        if (books[(size_t) i].reservedFor == &channel && isFreeFor (i, channel, nowMs))
            return give (i, channel, nowMs), slots[(size_t) i].get();

    for (int i = 0; i < allocated; ++i)
        if (isFreeFor (i, channel, nowMs))
            return give (i, channel, nowMs), slots[(size_t) i].get();

    if (allocated < maxStorageSlots)
    {
        slots[(size_t) allocated] = std::make_unique<AudioStorage>();
        slots[(size_t) allocated]->slotIndex = allocated;
        numSlots.store (allocated + 1, std::memory_order_release);
        give (allocated, channel, nowMs);
        return slots[(size_t) allocated].get();
    }

    // Every slot is held. Only a tap that asks again may take one from another holder: a
    // stream of one-off ids never displaces anybody.
    const bool askedBefore = channel.storageAskedMs != 0;
    channel.storageAskedMs = nowMs | 1u;

    if (! askedBefore)
        return nullptr;

    for (int i = 0; i < allocated; ++i)
        if (books[(size_t) i].releasing && books[(size_t) i].reservedFor == &channel)
            return nullptr; // already on its way to this tap

    const int victim = pickStorageVictim (channel, nowMs);

    if (victim < 0)
    {
        refuse (channel, nowMs, logLine);
        return nullptr;
    }

    // Out of the audio thread's view first; reusable once no block that may have seen the old
    // holder is still running.
    auto& book = books[(size_t) victim];
    auto& slot = *slots[(size_t) victim];
    book.holder->storage.store (nullptr, std::memory_order_release);
    book.holder = nullptr;
    numHolders.fetch_sub (1, std::memory_order_relaxed);
    slot.owner.store (nullptr, std::memory_order_seq_cst);
    book.reservedFor = &channel;
    book.reservedUntilMs = nowMs + reservationMs;
    noteChange();

    if (const auto epoch = audioEpoch.load (std::memory_order_seq_cst); (epoch & 1) == 0)
    {
        give (victim, channel, nowMs); // no block is running, and the next one sees no owner
        return &slot;
    }
    else
    {
        book.releasing = true;
        book.releaseEpoch = epoch;
        ++numReleasing;
        return nullptr;
    }
}

int ChannelRegistry::pickStorageVictim (const ChannelState& channel, uint32_t nowMs) const noexcept
{
    const int allocated = numSlots.load (std::memory_order_relaxed);

    auto silentLongest = [&] (auto&& eligible)
    {
        int victim = -1;
        uint32_t longest = 0;

        for (int i = 0; i < allocated; ++i)
        {
            auto& book = books[(size_t) i];

            if (book.holder == nullptr || ! eligible (*book.holder))
                continue;

            if (const uint32_t silence = nowMs - book.lastFedMs; victim < 0 || silence >= longest)
                victim = i, longest = silence;
        }

        return std::make_pair (victim, longest);
    };

    // A tap that announced itself comes before any holder that never did, however lately that
    // one sent its last samples: a crowd of squatters cannot lock a real tap out.
    if (channel.announced)
    {
        const auto squatter = silentLongest ([] (const ChannelState& holder) { return ! holder.announced && ! holder.simulated; });

        if (squatter.first >= 0)
            return squatter.first;
    }

    // Otherwise only a holder silent for a while gives way.
    const auto silent = silentLongest ([] (const ChannelState&) { return true; });
    return silent.first >= 0 && silent.second >= storageReclaimMs ? silent.first : -1;
}

void ChannelRegistry::completeReleases (uint32_t nowMs) noexcept
{
    const auto epoch = audioEpoch.load (std::memory_order_seq_cst);
    const int allocated = numSlots.load (std::memory_order_relaxed);

    for (int i = 0; i < allocated && numReleasing > 0; ++i)
    {
        auto& book = books[(size_t) i];

        if (book.releasing && epoch != book.releaseEpoch)
        {
            book.releasing = false;
            book.reservedUntilMs = nowMs + reservationMs;
            --numReleasing;
        }
    }
}

void ChannelRegistry::give (int slotIndex, ChannelState& channel, uint32_t nowMs) noexcept
{
    auto& book = books[(size_t) slotIndex];
    auto& slot = *slots[(size_t) slotIndex];

    book.holder = &channel;
    book.heldSinceMs = nowMs;
    book.lastFedMs = nowMs;
    book.reservedFor = nullptr;
    channel.storageAskedMs = 0;
    channel.storageRefusalLogged = false;
    channel.storageRefusalCounted = false;

    // The audio thread has let go of this slot (or never had it), so its side may be reset here.
    slot.rewind();
    slot.resetGeneration = resetGeneration.load (std::memory_order_acquire);

    numHolders.fetch_add (1, std::memory_order_relaxed);
    channel.storage.store (&slot, std::memory_order_release);
    slot.owner.store (&channel, std::memory_order_seq_cst);

    // A tap that streams is kept over one that only spoke.
    channel.everStreamed = true;

    if (! channel.inKnownQueue)
        moveToKnown (channel);

    noteChange();
}

void ChannelRegistry::refuse (ChannelState& channel, uint32_t nowMs, juce::String& logLine)
{
    if (channel.storageRefusalLogged)
        return;

    // One line per tap, and at most one a second, however many taps a flood brings. A tap
    // refused within that second is counted once, and named on a later refusal.
    if (lastRefusalLogMs != 0 && nowMs - lastRefusalLogMs < 1000)
    {
        if (! channel.storageRefusalCounted)
        {
            channel.storageRefusalCounted = true;
            ++refusalsNotLogged;
        }

        return;
    }

    channel.storageRefusalLogged = true;

    juce::String line;
    line << "TAP_REFUSED id=" << channel.id << " reason=no free audio storage (" << maxStorageSlots
         << " taps hold one, none silent for " << (int) storageReclaimMs << " ms); its audio is dropped";

    if (refusalsNotLogged > 0)
        line << " (" << refusalsNotLogged << " more taps refused before)";

    lastRefusalLogMs = nowMs | 1u;
    refusalsNotLogged = 0;

    logLine = line + "\n";
}

//==============================================================================
void ChannelRegistry::beginAudioBlock() noexcept
{
    audioEpoch.fetch_add (1, std::memory_order_seq_cst);
    blockResetGeneration = resetGeneration.load (std::memory_order_acquire);
    lastBlockResetGeneration.store (blockResetGeneration, std::memory_order_release);
}

void ChannelRegistry::endAudioBlock() noexcept
{
    audioEpoch.fetch_add (1, std::memory_order_seq_cst);
}
