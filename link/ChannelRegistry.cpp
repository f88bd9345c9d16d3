#include "link/ChannelRegistry.h"

#include "files/DiagnosticLog.h"

#include <algorithm>

ChannelRegistry::ChannelRegistry()
    : log ([] (const juce::String& line) { diagnostics::append (diagnostics::audioLogName, line); }),
      chunks (new std::atomic<ChannelState**>[(size_t) maxChunks])
{
    for (int i = 0; i < maxChunks; ++i)
        chunks[(size_t) i].store (nullptr, std::memory_order_relaxed);

    chunkStorage.reserve ((size_t) maxChunks);
}

ChannelRegistry::~ChannelRegistry() = default;

//==============================================================================
ChannelState* ChannelRegistry::getOrCreate (const juce::String& idText, int numChannels, double rate, uint32_t nowMs)
{
    {
        std::lock_guard<std::mutex> lock (registryLock);

        if (auto it = recordsById.find (idText); it != recordsById.end())
            return it->second.get();
    }

    // Built outside the lock; a record made by another thread in between wins.
    auto record = std::make_unique<ChannelState> (idText, numChannels, rate, nowMs);
    std::unique_ptr<ChannelState*[]> newChunk;

    if (numRecords.load (std::memory_order_relaxed) % chunkSize == 0)
        newChunk.reset (new ChannelState*[(size_t) chunkSize]);

    std::lock_guard<std::mutex> lock (registryLock);

    if (auto it = recordsById.find (idText); it != recordsById.end())
        return it->second.get();

    const int n = numRecords.load (std::memory_order_relaxed);
    const int chunk = n / chunkSize;

    if (chunk >= maxChunks)
        return nullptr;

    if (n % chunkSize == 0)
    {
        if (newChunk == nullptr) // another thread took the chunk this one prepared for
            newChunk.reset (new ChannelState*[(size_t) chunkSize]);

        chunks[(size_t) chunk].store (newChunk.get(), std::memory_order_release);
        chunkStorage.push_back (std::move (newChunk)); // amortised: one in chunkSize insertions
    }

    auto* channel = record.get();
    recordsById.emplace (idText, std::move (record));
    chunks[(size_t) chunk].load (std::memory_order_relaxed)[n % chunkSize] = channel;
    numRecords.store (n + 1, std::memory_order_release);
    return channel;
}

ChannelState* ChannelRegistry::find (const juce::String& idText) const
{
    std::lock_guard<std::mutex> lock (registryLock);
    auto it = recordsById.find (idText);
    return it != recordsById.end() ? it->second.get() : nullptr;
}

std::vector<ChannelState*> ChannelRegistry::copyInIdOrder() const
{
    std::lock_guard<std::mutex> lock (orderLock);
    const auto known = ordered.size();
    const auto n = (size_t) getNumRecords();

    if (n > known)
    {
        for (auto i = known; i < n; ++i)
            ordered.push_back (getRecord ((int) i));

        auto byId = [] (const ChannelState* a, const ChannelState* b) { return a->id < b->id; };
        std::sort (ordered.begin() + (std::ptrdiff_t) known, ordered.end(), byId);
        std::inplace_merge (ordered.begin(), ordered.begin() + (std::ptrdiff_t) known, ordered.end(), byId);
    }

    return ordered;
}

//==============================================================================
AudioStorage* ChannelRegistry::provideStorage (ChannelState& channel, uint32_t nowMs)
{
    auto* storage = channel.storage.load (std::memory_order_relaxed);

    if (storage == nullptr)
        storage = acquireSlot (channel, nowMs);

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

AudioStorage* ChannelRegistry::acquireSlot (ChannelState& channel, uint32_t nowMs)
{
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

    // Every slot is held. Only a tap that asks again may take one from a silent holder: a
    // stream of one-off ids never displaces anybody.
    const bool askedBefore = channel.storageAskedMs != 0;
    channel.storageAskedMs = nowMs | 1u;

    if (! askedBefore)
        return nullptr;

    for (int i = 0; i < allocated; ++i)
        if (books[(size_t) i].releasing && books[(size_t) i].reservedFor == &channel)
            return nullptr; // already on its way to this tap

    int victim = -1;
    uint32_t longest = 0;

    for (int i = 0; i < allocated; ++i)
    {
        auto& book = books[(size_t) i];

        if (book.holder == nullptr)
            continue;

        if (const uint32_t silence = nowMs - book.lastFedMs; silence >= storageReclaimMs && silence >= longest)
            victim = i, longest = silence;
    }

    if (victim < 0)
    {
        refuse (channel, nowMs);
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
}

void ChannelRegistry::refuse (ChannelState& channel, uint32_t nowMs)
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

    if (log != nullptr)
        log (line + "\n");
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
