#include "link/ChannelState.h"

#include <algorithm>

ChannelState::ChannelState (juce::String idText, int numChannels, double rate, uint32_t nowMs)
    : id (std::move (idText)),
      channels (numChannels),
      sampleRate (rate),
      createdMs (nowMs),
      name (id.substring (0, 8))
{
}

juce::String ChannelState::getName() const
{
    std::lock_guard<std::mutex> lock (nameLock);
    return name;
}

void ChannelState::setName (const juce::String& newName)
{
    std::lock_guard<std::mutex> lock (nameLock);
    name = newName;
}

void ChannelState::retire() noexcept
{
    lastSeenMs = 0;
    active = false;
    controlPort = 0;
}

//==============================================================================
void ChannelState::allocateAudioStorage()
{
    if (ringData.load (std::memory_order_relaxed) != nullptr)
        return;

    // Both buffers exist before the ring pointer is published: the callback only touches
    // the delay line for channels whose ring delivered samples.
    delayStorage.reset (new float[(size_t) delayLineLength]());
    delayData.store (delayStorage.get(), std::memory_order_release);
    ringStorage.reset (new float[(size_t) ringCapacity]());
    ringData.store (ringStorage.get(), std::memory_order_release);
}

int ChannelState::getNumQueued() const noexcept
{
    return queuedBetween (readIndex.load (std::memory_order_relaxed), writeIndex.load (std::memory_order_acquire));
}

int ChannelState::readSamples (float* dest, int count) noexcept
{
    auto* ring = ringData.load (std::memory_order_acquire);
    const int read = readIndex.load (std::memory_order_relaxed);
    const int n = std::min (std::max (count, 0), getNumQueued());

    if (ring == nullptr || n == 0)
        return 0;

    const int first = std::min (n, ringCapacity - read);
    std::copy (ring + read, ring + read + first, dest);
    std::copy (ring, ring + (n - first), dest + first);

    readIndex.store ((read + n) % ringCapacity, std::memory_order_release);
    return n;
}

int ChannelState::discardSamples (int count) noexcept
{
    const int read = readIndex.load (std::memory_order_relaxed);
    const int n = std::min (std::max (count, 0), getNumQueued());
    readIndex.store ((read + n) % ringCapacity, std::memory_order_release);
    return n;
}

void ChannelState::clearAudio() noexcept
{
    readIndex.store (writeIndex.load (std::memory_order_acquire), std::memory_order_release);

    if (auto* line = getDelayLine())
        std::fill (line, line + delayLineLength, 0.0f);

    delayWritePos = 0;
}
