/*
 * Moves samples through the ring and delay line lent to a tap, and lets the tap's record reach
 * them. Samples leave the ring at its read index, either to a caller's buffer or into the delay
 * line, and samplesRead counts them whether they were copied, discarded or cleared. The write
 * position and validHistory of the delay line change together, so old contents can stay in memory;
 * prepareHistory must run before a read goes further back than validHistory. The record's audio
 * methods forward to its storage and yield zero or nullptr without one.
 */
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
    // A negative count becomes 0, and a count beyond what is queued is cut to it. The acquire load
    // of the write index inside getNumQueued makes the producer's samples visible before they are
    // copied.
    const int n = std::min (std::max (count, 0), getNumQueued());

    if (n == 0)
        return 0;

    // With read at 65000 and n = 1000, 536 samples come from the end of the ring and 464 from its
    // start.
    const int first = std::min (n, ringCapacity - read);
    std::copy (ring.get() + read, ring.get() + read + first, dest);
    std::copy (ring.get(), ring.get() + (n - first), dest + first);

    // Published only after the copy: the producer may overwrite these positions as soon as it sees
    // the new index.
    readIndex.store ((read + n) % ringCapacity, std::memory_order_release);
    samplesRead += n;
    return n;
}

int AudioStorage::discardSamples (int count) noexcept
{
    const int read = readIndex.load (std::memory_order_relaxed);
    const int n = std::min (std::max (count, 0), getNumQueued());
    readIndex.store ((read + n) % ringCapacity, std::memory_order_release);
    samplesRead += n;
    return n;
}

// Leaves the read index alone, so the samples stay queued. Nothing is clamped here.
void AudioStorage::copySamples (int first, int count, float* dest) const noexcept
{
    int pos = (readIndex.load (std::memory_order_relaxed) + first) % ringCapacity;
    const int part = std::min (count, ringCapacity - pos);
    std::copy (ring.get() + pos, ring.get() + pos + part, dest);
    std::copy (ring.get(), ring.get() + (count - part), dest + part);
}

void AudioStorage::copyFrames (int firstFrame, int numFrames, int numChannels, float* const* planes) const noexcept
{
    const float* data = ring.get();
    int pos = (readIndex.load (std::memory_order_relaxed) + firstFrame * numChannels) % ringCapacity;

    // The ring holds whole frames and its capacity is even, so a frame never straddles the wrap.
    if (numChannels == 1)
    {
        const int part = std::min (numFrames, ringCapacity - pos);
        std::copy (data + pos, data + pos + part, planes[0]);
        std::copy (data, data + (numFrames - part), planes[0] + part);
        return;
    }

    // Any layout but mono is read as interleaved pairs, so planes must hold two pointers.
    float* left = planes[0];
    float* right = planes[1];

    for (int i = 0; i < numFrames; ++i)
    {
        left[i] = data[pos];
        right[i] = data[pos + 1];
        pos += 2;

        if (pos == ringCapacity)
            pos = 0;
    }
}

void AudioStorage::appendToDelayLine (const float* samples, int count) noexcept
{
    // Only one wrap is handled, so count must not exceed delayLineLength.
    const int first = std::min (count, delayLineLength - delayWritePos);
    std::copy (samples, samples + first, delay.get() + delayWritePos);
    std::copy (samples + first, samples + count, delay.get());
    delayWritePos = (delayWritePos + count) % delayLineLength;
    validHistory = std::min (delayLineLength, validHistory + count);
}

void AudioStorage::clearAudio() noexcept
{
    // The write index is read once and only the read index moves, so samples the producer queues
    // meanwhile survive.
    const int write = writeIndex.load (std::memory_order_acquire);
    samplesRead += queuedBetween (readIndex.load (std::memory_order_relaxed), write);
    readIndex.store (write, std::memory_order_release);
    delayWritePos = 0;
    validHistory = 0;
    clock.restart();
}

void AudioStorage::moveToDelayLine (int count) noexcept
{
    const int first = std::min (count, delayLineLength - delayWritePos);
    // The first read advances the ring, so the second continues where it stopped; without a wrap
    // it asks for 0 samples and does nothing.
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
    // With the write position at 100, 50 valid samples and count = 300, the range -200 to 50
    // becomes 18296 to 18546, which clears 200 samples at the end and 50 at the start.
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

// Unlike clearAudio, this also resets the producer's index and counters, hence the need for
// exclusive access.
void AudioStorage::rewind() noexcept
{
    readIndex.store (0, std::memory_order_relaxed);
    writeIndex.store (0, std::memory_order_relaxed);
    delayWritePos = 0;
    validHistory = 0;
    channelsSeen = 0;
    framesWritten = 0;
    samplesWritten = 0;
    samplesRead = 0;
    lastDeclaredRate = -1;
    stamps.reset();
    clock.reset();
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
    // An empty name falls back to the start of the id, so setName with an empty string restores
    // that default.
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
    // The pointer is loaded once, so the null check and the call see the same value even if the
    // storage is withdrawn in between.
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
