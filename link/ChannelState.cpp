#include "link/ChannelState.h"

#include <algorithm>

//==============================================================================
AudioStorage::AudioStorage()
    : ring (new float[(size_t) ringCapacity]), // not zeroed: untouched pages cost no memory
      delay (new float[(size_t) delayLineLength])
{
}

int AudioStorage::readSamples (float* dest, int count) noexcept
{
    const int read = readIndex.load (std::memory_order_relaxed);
    const int n = std::min (std::max (count, 0), getNumQueued());

    if (n == 0)
        return 0;

    const int first = std::min (n, ringCapacity - read);
    std::copy (ring.get() + read, ring.get() + read + first, dest);
    std::copy (ring.get(), ring.get() + (n - first), dest + first);

    readIndex.store ((read + n) % ringCapacity, std::memory_order_release);
    return n;
}

int AudioStorage::discardSamples (int count) noexcept
{
    const int read = readIndex.load (std::memory_order_relaxed);
    const int n = std::min (std::max (count, 0), getNumQueued());
    readIndex.store ((read + n) % ringCapacity, std::memory_order_release);
    return n;
}

void AudioStorage::clearAudio() noexcept
{
    readIndex.store (writeIndex.load (std::memory_order_acquire), std::memory_order_release);
    delayWritePos = 0;
    validHistory = 0;
}

void AudioStorage::moveToDelayLine (int count) noexcept
{
    const int first = std::min (count, delayLineLength - delayWritePos);
    readSamples (delay.get() + delayWritePos, first);
    readSamples (delay.get(), count - first);
    delayWritePos = (delayWritePos + count) % delayLineLength;
    validHistory = std::min (delayLineLength, validHistory + count);
}

void AudioStorage::prepareHistory (int count) noexcept
{
    count = std::min (count, delayLineLength);

    if (count <= validHistory)
        return;

    // Zero [pos - count, pos - validHistory), wrapping at the start of the line.
    int from = delayWritePos - count;
    int to = delayWritePos - validHistory;

    if (from < 0)
        from += delayLineLength, to += delayLineLength;

    auto* line = delay.get();

    if (to <= delayLineLength)
    {
        std::fill (line + from, line + to, 0.0f);
    }
    else
    {
        std::fill (line + from, line + delayLineLength, 0.0f);
        std::fill (line, line + (to - delayLineLength), 0.0f);
    }

    validHistory = count;
}

void AudioStorage::rewind() noexcept
{
    readIndex.store (0, std::memory_order_relaxed);
    writeIndex.store (0, std::memory_order_relaxed);
    delayWritePos = 0;
    validHistory = 0;
    channelsSeen = 0;
}

//==============================================================================
ChannelState::ChannelState (juce::String idText, int numChannels, double rate, uint32_t nowMs)
    : id (std::move (idText)),
      channels (numChannels),
      sampleRate (rate),
      createdMs (nowMs)
{
}

juce::String ChannelState::getName() const
{
    std::lock_guard<std::mutex> lock (nameLock);
    return name.isNotEmpty() ? name : id.substring (0, 8);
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

int ChannelState::getNumQueued() const noexcept
{
    auto* s = getStorage();
    return s != nullptr ? s->getNumQueued() : 0;
}

int ChannelState::readSamples (float* dest, int count) noexcept
{
    auto* s = getStorage();
    return s != nullptr ? s->readSamples (dest, count) : 0;
}

int ChannelState::discardSamples (int count) noexcept
{
    auto* s = getStorage();
    return s != nullptr ? s->discardSamples (count) : 0;
}

void ChannelState::clearAudio() noexcept
{
    if (auto* s = getStorage())
        s->clearAudio();
}

float* ChannelState::getDelayLine() const noexcept
{
    auto* s = getStorage();
    return s != nullptr ? s->getDelayLine() : nullptr;
}
