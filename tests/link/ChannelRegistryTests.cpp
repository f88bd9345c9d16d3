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
TEST (ChannelRegistryRecords, LockFreeArrayAndIdOrder)
{
    ChannelRegistry registry;
    std::vector<ChannelState*> created;

    // Ids created out of order, across several chunks of the array.
    for (int i = 0; i < 5000; ++i)
        created.push_back (registry.getOrCreate (hexId ((i * 7919) % 5000), 1, 48000.0, (uint32_t) i));

    EXPECT_EQ (registry.getOrCreate (hexId (42), 2, 44100.0, 1), registry.find (hexId (42))) << "found, not created again";
    ASSERT_EQ (registry.getNumRecords(), 5000);

    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ (registry.getRecord (i), created[(size_t) i]) << "the array keeps the order of creation";

    auto ordered = registry.copyInIdOrder();
    ASSERT_EQ (ordered.size(), 5000u);
    EXPECT_TRUE (std::is_sorted (ordered.begin(), ordered.end(), [] (auto* a, auto* b) { return a->id < b->id; }));

    // The readers' copy is extended, not rebuilt, and still in order.
    registry.getOrCreate (hexId (0x100).substring (0, 31) + "g", 1, 48000.0, 0);
    ordered = registry.copyInIdOrder();
    ASSERT_EQ (ordered.size(), 5001u);
    EXPECT_TRUE (std::is_sorted (ordered.begin(), ordered.end(), [] (auto* a, auto* b) { return a->id < b->id; }));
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

    auto make = [&] (int n)
    {
        auto* channel = receiver.getOrCreateChannel (wire::textToId (hexId (n)), 1, 48000.0);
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
