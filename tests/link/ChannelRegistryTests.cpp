#include "engine/MixerEngine.h"
#include "link/ChannelRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace
{
    juce::String hexId (int n) { return juce::String::toHexString (n).paddedLeft ('0', 32); }

    struct StoragePool : public ::testing::Test
    {
        StoragePool()
        {
            registry.log = [this] (const juce::String& line) { logLines.push_back (line); };
        }

        ChannelState& record (int n) { return *registry.getOrCreate (hexId (n), 1, 48000.0, 0); }

        /** What the receive thread does with a datagram that carries samples. */
        bool feed (ChannelState& channel, uint32_t nowMs) { return registry.provideStorage (channel, nowMs) != nullptr; }

        void fillPool (uint32_t nowMs)
        {
            for (int i = 0; i < ChannelRegistry::maxStorageSlots; ++i)
                ASSERT_TRUE (feed (record (i), nowMs + (uint32_t) i)) << i; // record 0 is silent longest
        }

        ChannelRegistry registry;
        std::vector<juce::String> logLines;
    };
} // namespace

//==============================================================================
TEST (ChannelRegistryRecords, BoundedAndInIdOrder)
{
    ChannelRegistry registry;

    // Ids created out of order, five times as many as the registry holds.
    for (int i = 0; i < 5000; ++i)
        ASSERT_NE (registry.getOrCreate (hexId ((i * 7919) % 5000), 1, 48000.0, (uint32_t) i), nullptr) << i;

    const auto last = hexId ((4999 * 7919) % 5000);
    EXPECT_EQ (registry.getOrCreate (last, 2, 44100.0, 1), registry.find (last)) << "found, not created again";
    EXPECT_EQ (registry.getNumRecords(), ChannelRegistry::maxRecords);
    EXPECT_EQ (registry.getNumCreated(), 5000u);

    // The newest ids are those kept; the snapshot is in id order.
    EXPECT_EQ (registry.find (hexId ((3975 * 7919) % 5000)), nullptr);
    EXPECT_NE (registry.find (hexId ((3976 * 7919) % 5000)), nullptr);

    auto ordered = registry.copyInIdOrder();
    ASSERT_EQ (ordered.size(), (size_t) ChannelRegistry::maxRecords);
    EXPECT_TRUE (std::is_sorted (ordered.begin(), ordered.end(), [] (auto* a, auto* b) { return a->id < b->id; }));

    registry.getOrCreate (hexId (0x100).substring (0, 31) + "g", 1, 48000.0, 0);
    ordered = registry.copyInIdOrder();
    ASSERT_EQ (ordered.size(), (size_t) ChannelRegistry::maxRecords);
    EXPECT_TRUE (std::is_sorted (ordered.begin(), ordered.end(), [] (auto* a, auto* b) { return a->id < b->id; }));

    // Recycled records nobody holds are freed.
    registry.freeRecycled();
    EXPECT_EQ (registry.getNumRecycledWaiting(), 0);
}

//==============================================================================
TEST_F (StoragePool, StorageComesWithSamplesAndIsBounded)
{
    for (int i = 0; i < 1000; ++i)
        record (i);

    EXPECT_EQ (registry.getNumSlots(), 0) << "records alone hold no storage";
    EXPECT_EQ (record (5).getStorage(), nullptr);

    fillPool (1000);
    EXPECT_EQ (registry.getNumSlots(), ChannelRegistry::maxStorageSlots);
    EXPECT_EQ (registry.getNumStorageHolders(), ChannelRegistry::maxStorageSlots);
    EXPECT_TRUE (feed (record (0), 1300)) << "a holder keeps its storage";

    // Every holder was heard within 1.5 s: a newcomer is refused however often it asks, and the
    // log says so once.
    auto& late = record (5000);

    for (uint32_t t = 2000; t < 2100; t += 3)
        EXPECT_FALSE (feed (late, t));

    ASSERT_EQ (logLines.size(), 1u);
    EXPECT_TRUE (logLines[0].contains (late.id)) << logLines[0];
    EXPECT_EQ (late.getStorage(), nullptr);

    // A second tap refused within the same second is not named yet; if it keeps asking, it is
    // named once the second is over, and only once.
    auto& later = record (5001);
    EXPECT_FALSE (feed (later, 2200));
    EXPECT_EQ (logLines.size(), 1u) << "at most one line a second";

    for (uint32_t t = 2300; t < 4000; t += 100)
    {
        for (int i = 0; i < ChannelRegistry::maxStorageSlots; ++i)
            feed (record (i), t); // the holders play on

        EXPECT_FALSE (feed (later, t));
    }

    ASSERT_EQ (logLines.size(), 2u);
    EXPECT_TRUE (logLines[1].contains (later.id)) << logLines[1];
}

TEST_F (StoragePool, ASilentHolderGivesWayToATapThatKeepsAsking)
{
    fillPool (1000);

    for (uint32_t t = 1000; t <= 4000; t += 100)
        feed (record (7), t); // streams all along

    // A one-off id displaces nobody; a tap that asks again takes the storage of the holder
    // silent longest, and that holder is left without.
    auto* longestSilent = record (0).getStorage();
    EXPECT_FALSE (feed (record (9000), 4000));
    EXPECT_NE (record (0).getStorage(), nullptr);

    auto& newcomer = record (9001);
    EXPECT_FALSE (feed (newcomer, 4000));
    EXPECT_TRUE (feed (newcomer, 4003));
    EXPECT_EQ (newcomer.getStorage(), longestSilent);
    EXPECT_EQ (longestSilent->owner.load(), &newcomer);
    EXPECT_EQ (record (0).getStorage(), nullptr);

    // 300 more taps: every silent holder gives way, the streaming one and the newcomer do not.
    int granted = 0;

    for (int i = 0; i < 300; ++i)
    {
        auto& tap = record (10000 + i);
        feed (tap, 4100);
        granted += feed (tap, 4101) ? 1 : 0;
        feed (record (7), 4101);
    }

    EXPECT_EQ (granted, ChannelRegistry::maxStorageSlots - 2);
    EXPECT_NE (record (7).getStorage(), nullptr);
    EXPECT_EQ (newcomer.getStorage(), longestSilent);
}

TEST_F (StoragePool, AHandOverWaitsForTheAudioBlockThatMayUseTheSlot)
{
    fillPool (1000);
    auto& old = record (0);
    auto& slot = *old.getStorage();
    auto& newcomer = record (9001);
    feed (newcomer, 3000);

    registry.beginAudioBlock(); // a block runs, and may be reading the slot
    ASSERT_EQ (slot.owner.load(), &old);
    EXPECT_FALSE (feed (newcomer, 3001)) << "not while a block may be reading it";
    EXPECT_EQ (slot.owner.load(), nullptr) << "but out of the audio thread's view at once";
    EXPECT_EQ (old.getStorage(), nullptr);
    EXPECT_FALSE (feed (newcomer, 3002));
    EXPECT_FALSE (feed (record (9002), 3002));
    EXPECT_FALSE (feed (record (9002), 3003)) << "the slot on its way is kept for the tap that freed it";
    registry.endAudioBlock();

    EXPECT_TRUE (feed (newcomer, 3004)) << "the block has ended: the slot is free";
    EXPECT_EQ (newcomer.getStorage(), &slot);
    EXPECT_EQ (slot.owner.load(), &newcomer);
    EXPECT_EQ (slot.getNumQueued(), 0) << "and starts empty";
}

TEST_F (StoragePool, SquattersGiveWayToATapThatAnnouncedItself)
{
    // 256 ids that never announced themselves each send a sample every 100 ms: none of them is
    // ever silent long enough to give way to a tap that merely asks.
    fillPool (1000);

    for (uint32_t t = 1100; t <= 1700; t += 100)
        for (int i = 0; i < ChannelRegistry::maxStorageSlots; ++i)
            feed (record (i), t + (uint32_t) i);

    auto& stranger = record (9000);
    EXPECT_FALSE (feed (stranger, 2000));
    EXPECT_FALSE (feed (stranger, 2001)) << "an id that never announced itself displaces nobody";

    // A tap that sent NAME and ROLE takes the storage of the squatter silent longest at its second
    // datagram, and keeps it while the squatters go on.
    auto& real = record (9001);
    registry.noteAnnounced (real);
    EXPECT_FALSE (feed (real, 2002));
    EXPECT_TRUE (feed (real, 2003));
    EXPECT_EQ (record (0).getStorage(), nullptr) << "record 0 was fed first in each round";

    for (uint32_t t = 2100; t <= 4000; t += 100)
    {
        for (int i = 1; i < ChannelRegistry::maxStorageSlots; ++i)
            feed (record (i), t);

        EXPECT_TRUE (feed (real, t));
    }

    for (auto& line : logLines)
        EXPECT_FALSE (line.contains (real.id)) << line;

    // Announced holders are not squatters: a second real tap waits for a silent one.
    for (int i = 1; i < ChannelRegistry::maxStorageSlots; ++i)
        registry.noteAnnounced (record (i));

    auto& second = record (9002);
    registry.noteAnnounced (second);
    EXPECT_FALSE (feed (second, 4001));
    EXPECT_FALSE (feed (second, 4002));
}

TEST_F (StoragePool, RecyclingSparesWhatMattersAndWaitsForItsHolders)
{
    auto& streaming = record (1);
    ASSERT_TRUE (feed (streaming, 10));
    auto& shown = record (2);
    shown.stripPins = 1;
    auto& demo = record (3);
    demo.simulated = true;
    registry.noteAnnounced (record (4));
    auto held = registry.findRef (record (5).id);

    // Bare ids (never announced, never streamed) make way for each other, oldest first.
    for (int n = 100; n < 100 + 2 * ChannelRegistry::maxRecords; ++n)
        ASSERT_NE (registry.getOrCreate (hexId (n), 1, 48000.0, 0), nullptr);

    EXPECT_EQ (registry.getNumRecords(), ChannelRegistry::maxRecords);

    for (int n : { 1, 2, 3, 4 })
        EXPECT_NE (registry.find (hexId (n)), nullptr) << n;

    EXPECT_EQ (registry.find (hexId (5)), nullptr);
    EXPECT_EQ (registry.find (hexId (100)), nullptr);
    ASSERT_TRUE (held->isRecycled());
    EXPECT_EQ (held->lastSeenMs.load(), 0u) << "a recycled record reads as gone to whoever still holds it";

    // Its memory waits for its holder.
    registry.freeRecycled();
    EXPECT_EQ (registry.getNumRecycledWaiting(), 1);
    held = {};
    registry.freeRecycled();
    EXPECT_EQ (registry.getNumRecycledWaiting(), 0);

    // Once only announced records are left, the one announced longest ago goes first.
    for (int n = 100000; n < 100000 + ChannelRegistry::maxRecords - 3; ++n)
        registry.noteAnnounced (*registry.getOrCreate (hexId (n), 1, 48000.0, 0));

    EXPECT_EQ (registry.find (hexId (4)), nullptr);
    EXPECT_NE (registry.find (hexId (100000)), nullptr);

    for (int n : { 1, 2, 3 })
        EXPECT_NE (registry.find (hexId (n)), nullptr) << n;

    // A record that could be recycled is not created anew by a lookup of its storage.
    EXPECT_EQ (streaming.getStorage(), record (1).getStorage());
}

TEST_F (StoragePool, ARecycledRecordIsFreedOnlyAfterTheAudioBlockThatMayHoldIt)
{
    fillPool (1000);

    auto& real = record (9000);
    registry.noteAnnounced (real);
    EXPECT_FALSE (feed (real, 1300));

    // The real tap takes the storage of squatter 0 while a block runs, which may be reading
    // squatter 0 as the owner of that slot.
    registry.beginAudioBlock();
    EXPECT_FALSE (feed (real, 1301));
    ASSERT_EQ (record (0).getStorage(), nullptr);

    // Announced newcomers fill the registry; then squatter 0, announced longest ago of those
    // without storage, is recycled.
    for (int n = 20000; registry.find (hexId (0)) != nullptr; ++n)
    {
        ASSERT_LT (n, 20000 + ChannelRegistry::maxRecords) << "squatter 0 was never recycled";
        registry.noteAnnounced (*registry.getOrCreate (hexId (n), 1, 48000.0, 0));
    }

    registry.freeRecycled();
    EXPECT_EQ (registry.getNumRecycledWaiting(), 1) << "not while the block runs";
    registry.endAudioBlock();
    registry.freeRecycled();
    EXPECT_EQ (registry.getNumRecycledWaiting(), 0);
    EXPECT_TRUE (feed (real, 1302)) << "and the slot went to the real tap";
}

//==============================================================================
TEST (ChannelRegistryThreads, HandOversWhileTheEngineRuns)
{
    // The engine on a thread of its own, as the device runs it; this thread plays the receive
    // thread with a clock of its own that runs fast, so that slots change hands all the time.
    UdpReceiver receiver ({}, false);
    MixerEngine engine (receiver);
    engine.startupHold = false;
    auto& registry = receiver.getRegistry();
    registry.log = nullptr;

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> buffer (2, 128);

                           while (running)
                           {
                               engine.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 128));
                               ++blocks;
                               std::this_thread::yield();
                           }
                       });

    // While every record is taken and the recycled ones still wait for an audio block to pass,
    // a new tap gets none and goes unheard, as the receiver drops its datagram.
    auto make = [&] (int n)
    {
        auto* channel = receiver.getOrCreateChannel (wire::textToId (hexId (n)), 1, 48000.0);

        if (channel == nullptr)
            return channel;

        channel->channels = n % 2 + 1;
        channel->delayMs = (float) (n % 7);
        channel->active = true;
        return channel;
    };

    auto* steady = make (1);
    auto* steadySlot = (AudioStorage*) nullptr;
    const std::vector<float> block (256, 0.25f);
    int handOvers = 0;
    uint32_t now = 1;

    for (int round = 0; round < 2000; ++round, now += 25)
    {
        auto send = [&] (ChannelState* channel)
        {
            if (auto* storage = registry.provideStorage (*channel, now))
                storage->writeFrames (128, channel->channels, [&] (int i) { return block[(size_t) i]; });
        };

        send (steady);
        steadySlot = steadySlot != nullptr ? steadySlot : steady->getStorage();

        if (steady->getStorage() != steadySlot)
        {
            ADD_FAILURE() << "a tap that keeps sending keeps its storage";
            break;
        }

        // Short-lived taps: each sends for a few rounds, then falls silent for good.
        for (int k = 0; k < 3; ++k)
        {
            auto* tap = make (2 + round / 4 * 3 + k);

            if (tap == nullptr)
                continue;

            auto* before = tap->getStorage();
            send (tap);
            handOvers += before == nullptr && tap->getStorage() != nullptr && registry.getNumSlots() == ChannelRegistry::maxStorageSlots ? 1 : 0;
        }

        if (round % 64 == 0)
            receiver.resetAllBuffers();

        if (round % 8 == 0)
            std::this_thread::yield();
    }

    running = false;
    audio.join();

    EXPECT_GT (blocks.load(), 0);
    EXPECT_GT (handOvers, 100) << "slots changed hands while blocks ran";
    EXPECT_EQ (registry.getNumSlots(), ChannelRegistry::maxStorageSlots);
}
