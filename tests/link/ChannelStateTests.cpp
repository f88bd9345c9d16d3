#include "link/ChannelRegistry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    int writeAll (ChannelState& channel, const std::vector<float>& samples, int numChannels)
    {
        return channel.writeFrames ((int) samples.size() / numChannels, numChannels,
                                    [&] (int i) { return samples[(size_t) i]; });
    }

    /** A record with storage from a registry of its own. */
    struct StoredChannel
    {
        explicit StoredChannel (int numChannels)
            : channel (*registry.getOrCreate ("00", numChannels, 48000.0, 0))
        {
            registry.provideStorage (channel, 1);
        }

        ChannelRegistry registry;
        ChannelState& channel;
    };
} // namespace

TEST (ChannelState, StartsSmallAndNamedAfterItsId)
{
    ChannelState channel ("0123456789abcdef0123456789abcdef", 1, 48000.0, 5);

    EXPECT_EQ (channel.getName(), "01234567");
    EXPECT_EQ (channel.createdMs, 5u);
    EXPECT_EQ (channel.getDelayLine(), nullptr);
    EXPECT_EQ (writeAll (channel, { 1.0f, 2.0f }, 1), 0) << "no ring before the first audio datagram";
    EXPECT_EQ (channel.getNumQueued(), 0);
}

TEST (ChannelState, RingQueuesReadsAndDiscardsInOrder)
{
    StoredChannel stored (1);
    auto& channel = stored.channel;

    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ (writeAll (channel, { 1.0f, nan, 3.0f, -inf, 5.0f, 6.0f }, 2), 6);
    EXPECT_EQ (channel.getNumQueued(), 6);

    EXPECT_EQ (channel.discardSamples (2), 2);

    float out[8] = {};
    EXPECT_EQ (channel.readSamples (out, 8), 4);
    EXPECT_EQ (std::vector<float> (out, out + 4), (std::vector<float> { 3.0f, 0.0f, 5.0f, 6.0f })) << "non-finite samples are queued as 0";
    EXPECT_EQ (channel.readSamples (out, 8), 0);
    EXPECT_EQ (channel.discardSamples (5), 0);
}

TEST (ChannelState, FullRingKeepsWholeFramesOnlyAndWraps)
{
    StoredChannel stored (2);
    auto& channel = stored.channel;

    // 31 blocks of 2048 samples leave 2047 slots free (one slot always stays empty).
    std::vector<float> block (2048);
    int queued = 0;

    for (int i = 0; i < 31; ++i)
        queued += writeAll (channel, block, 2);

    ASSERT_EQ (queued, 31 * 2048);

    // 2047 samples are free: 1023 stereo frames fit, the odd slot stays empty.
    std::vector<float> frames;

    for (int f = 0; f < 1024; ++f)
        frames.insert (frames.end(), { -1.0f, 1.0f });

    EXPECT_EQ (writeAll (channel, frames, 2), 2046);
    EXPECT_EQ (channel.getNumQueued(), ChannelState::ringCapacity - 2);
    EXPECT_EQ (writeAll (channel, frames, 2), 0) << "a full ring overwrites nothing";

    // Read past the end of the ring; left and right must not swap after wrapping.
    std::vector<float> out (2048);
    for (int i = 0; i < 31; ++i)
        channel.readSamples (out.data(), 2048);

    // The next block is written across the end of the ring.
    EXPECT_EQ (writeAll (channel, frames, 2), 2048);
    out.resize (4094);
    ASSERT_EQ (channel.readSamples (out.data(), 4094), 4094);

    for (int i = 0; i < 4094; i += 2)
        ASSERT_TRUE (out[(size_t) i] == -1.0f && out[(size_t) i + 1] == 1.0f) << i;
}

TEST (ChannelState, ClearAudioEmptiesRingAndSilencesDelayLine)
{
    StoredChannel stored (1);
    auto& channel = stored.channel;
    auto& storage = *channel.getStorage();
    writeAll (channel, std::vector<float> (1000, 0.5f), 1);

    auto* line = channel.getDelayLine();
    ASSERT_NE (line, nullptr);
    storage.moveToDelayLine (900);
    ASSERT_EQ (storage.getDelayWritePos(), 900);
    ASSERT_EQ (storage.getValidHistory(), 900);

    channel.clearAudio();

    EXPECT_EQ (channel.getNumQueued(), 0);
    EXPECT_EQ (storage.getDelayWritePos(), 0);
    EXPECT_EQ (storage.getValidHistory(), 0) << "the history is forgotten at once";
    EXPECT_EQ (line[0], 0.5f) << "without touching the line";

    // Only what a read reaches is zeroed, when it is read: here the 300 samples before the
    // write position, wrapping to the end of the line.
    std::fill (line, line + ChannelState::delayLineLength, 0.75f);
    storage.prepareHistory (300);
    EXPECT_EQ (storage.getValidHistory(), 300);

    for (int i = 0; i < ChannelState::delayLineLength; ++i)
        ASSERT_EQ (line[i], i >= ChannelState::delayLineLength - 300 ? 0.0f : 0.75f) << i;

    // The ring keeps working after a clear.
    EXPECT_EQ (writeAll (channel, { 0.1f, 0.2f }, 1), 2);
    EXPECT_EQ (channel.getNumQueued(), 2);
}
