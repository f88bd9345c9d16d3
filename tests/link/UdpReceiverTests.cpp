/*
 * Drives a UdpReceiver with control messages and audio datagrams sent by TestTap objects, then
 * reads the resulting channel records directly. A datagram takes effect some time after it is
 * sent, so a test sends, polls with pumpUntil or waitFor until one chosen effect shows, and checks
 * the other fields afterwards. The chosen effect matters: if it already holds before the send, the
 * wait ends at once and proves nothing. Where a message should have no effect, a later message
 * with a visible one marks the point by which it has been read. The last two tests build their own
 * receiver and fill its records by direct calls, without sending anything.
 */
#include "link/UdpReceiver.h"
#include "support/ReceiverFixture.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

namespace
{
    // Left-pads the lower-case hex digits to the 32 characters of a full id, so hexId (0xa7) is
    // thirty zeros followed by "a7". For numbers from zero up, text order therefore matches
    // numeric order, which the ordering test relies on.
    juce::String hexId (int n)
    {
        return juce::String::toHexString (n).paddedLeft ('0', 32);
    }

    bool startsWith (const juce::String& text, const juce::String& prefix) { return text.startsWith (prefix); }

    class ReceiverTest : public ReceiverFixture
    {
    protected:
        /** Sends a control message and waits until the receiver has created or updated `id`. */
        ChannelState* control (TestTap& tap, const juce::String& text, const juce::String& id, std::function<bool (ChannelState&)> until)
        {
            tap.sendText (ports.control, text);
            ChannelState* channel = nullptr;
            // The outcome of the wait is not asserted. After two seconds the caller gets whatever
            // was found last: null if no record exists, or a record for which `until` never held.
            // Callers have to check the pointer or the fields that matter to them. The null test
            // comes first, so `until` can dereference its argument freely.
            pumpUntil ([&] { channel = receiver->findChannel (id); return channel != nullptr && until (*channel); }, 2000);
            return channel;
        }

        ChannelState* announce (TestTap& tap, const juce::String& name = "Tap")
        {
            // The last token is the tap's own port, which is where the receiver sends its answers.
            // A test that waits for replies has to announce the tap first.
            return control (tap, "NAME " + tap.idText + " " + name + " " + juce::String (tap.getPort()), tap.idText,
                            // The port is claimed before the contact is stamped, so wait for the stamp too.
                            [&] (ChannelState& c) { return c.controlPort == tap.getPort() && c.lastSeenMs.load() != 0; });
        }
    };
} // namespace

//==============================================================================
TEST_F (ReceiverTest, NameIsAnsweredWithSetBlockAndHeartbeats)
{
    TestTap tap (hexId (1));
    auto* channel = announce (tap, "Lead Vocal");
    ASSERT_NE (channel, nullptr);

    EXPECT_EQ (channel->getName(), "Lead Vocal");
    EXPECT_TRUE (channel->active);
    EXPECT_NE (channel->lastSeenMs.load(), 0u);
    // 128 is the block size in force before anything has changed it, and it goes out in answer to
    // the NAME.
    ASSERT_TRUE (tap.waitFor ([] (auto& m) { return m == "SET_BLOCK 128"; }, 1, 2000));

    // Two heartbeats are needed to measure an interval. At one per second, 3500 ms leaves room for
    // the second even if the first comes late.
    ASSERT_TRUE (tap.waitFor ([] (auto& m) { return m == "APPALIVE"; }, 2, 3500));
    std::vector<uint32_t> beats;

    for (auto& m : tap.getMessages())
    {
        EXPECT_EQ (m.senderPort, ports.control) << "every message leaves from the control port";

        if (m.text == "APPALIVE")
            beats.push_back (m.receivedMs);
    }

    ASSERT_GE (beats.size(), 2u);
    // The times are unsigned, so the subtraction is done before the cast and stays right across a
    // counter wrap. The 300 ms tolerance absorbs scheduling delays.
    EXPECT_NEAR ((double) (beats[1] - beats[0]), 1000.0, 300.0);

    // The request is limited to 1024, which is also the largest frame count a datagram may carry.
    // The tap is told the limited value, not the 2000 that was asked for.
    receiver->setBlockSize (2000);
    EXPECT_EQ (receiver->blockSize.load(), 1024);
    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m == "SET_BLOCK 1024"; }, 1, 2000));
}

TEST_F (ReceiverTest, NameRules)
{
    TestTap tap (hexId (2));
    const auto id = tap.idText;

    // The port is read from the last token and the name starts at the third, so a message of only
    // three tokens uses "50000" for both.
    auto* channel = control (tap, "NAME " + id + " 50000", id, [] (ChannelState& c) { return c.controlPort == 50000; });
    ASSERT_NE (channel, nullptr);
    EXPECT_EQ (channel->getName(), "50000") << "with three tokens the name and the port are the same token";

    // This splits into NAME, the id, "Lead", "", "Vocal", "50001" and a final "" after the line
    // break. That last empty token takes the port's place, and the ones between the id and it are
    // joined with single spaces. The double space survives through its empty token, while the tab
    // turns into a space.
    control (tap, "NAME " + id + " Lead  Vocal\t50001\n", id, [] (ChannelState& c) { return c.getName().endsWith ("50001"); });
    EXPECT_EQ (channel->getName(), "Lead  Vocal 50001") << "a trailing line break leaves an empty port token";
    EXPECT_EQ (channel->controlPort.load(), 50000) << "and no port is stored";

    // The name is still updated although the port is refused, so the wait looks at the name. The
    // port from the first message has to remain.
    control (tap, "NAME " + id + " Big 70000", id, [] (ChannelState& c) { return c.getName() == "Big"; });
    EXPECT_EQ (channel->controlPort.load(), 50000) << "ports beyond 65535 count as none";

    // Quotes keep the two words in one token and are stored as part of the name.
    control (tap, "NAME " + id.toUpperCase() + " \"Quoted Name\" 50002", id, [] (ChannelState& c) { return c.controlPort == 50002; });
    EXPECT_EQ (channel->getName(), "\"Quoted Name\"");
    EXPECT_EQ (receiver->snapshotChannels().size(), 1u) << "an upper-case id finds the same record";
}

TEST_F (ReceiverTest, AnotherTapOnTheSamePortRetiresTheOldChannel)
{
    // Both taps keep their own sockets. The clash comes from the port number written in the second
    // NAME, not from the port the datagram leaves from.
    TestTap oldTap (hexId (3)), newTap (hexId (4));
    auto* old = announce (oldTap);
    ASSERT_NE (old, nullptr);

    control (newTap, "NAME " + newTap.idText + " Restarted " + juce::String (oldTap.getPort()), newTap.idText,
             [&] (ChannelState& c) { return c.controlPort == oldTap.getPort(); });

    // The old record stays in the registry, so the pointer can still be read. Only its contact
    // state is cleared: port 0, last contact 0 and not active.
    EXPECT_EQ (old->controlPort.load(), 0);
    EXPECT_EQ (old->lastSeenMs.load(), 0u);
    EXPECT_FALSE (old->active);
    EXPECT_EQ (old->getName(), "Tap") << "a retired channel keeps its settings";
}

TEST_F (ReceiverTest, MonitorOnlyTapsAreHeldFromTheStart)
{
    TestTap held (hexId (5)), normal (hexId (6));
    announce (held);
    announce (normal);
    normal.sendText (ports.control, "ROLE " + normal.idText + " 1");
    held.sendText (ports.control, "ROLE " + held.idText + " 7");

    // Gains are sent with two decimals, so the whole message can be compared as text.
    const auto hold = "SET_STREAM_GAIN " + held.idText + " -60.00";
    ASSERT_TRUE (held.waitFor ([&] (auto& m) { return m == hold; }, 1, 500)) << "answered at once, before any heartbeat";
    EXPECT_TRUE (held.waitFor ([&] (auto& m) { return m == hold; }, 2, 2500)) << "and again with every heartbeat";
    EXPECT_TRUE (receiver->monitorOnlyHeld);

    // Release opens the ordinary taps to 0 dB but must pass over the one with role 7.
    receiver->releaseStreamGains();
    EXPECT_TRUE (normal.waitFor ([&] (auto& m) { return m == "SET_STREAM_GAIN " + normal.idText + " 0.00"; }, 1, 2000));
    // The condition is never true, so this pumps for the full 200 ms. It gives a wrongly sent
    // message time to arrive before the loops look for one that should be absent.
    pumpUntil ([] { return false; }, 200);

    for (auto& m : held.getTexts())
        EXPECT_FALSE (m.endsWith (" 0.00")) << "a monitor-only tap never opens into the stream";

    for (auto& m : normal.getTexts())
        EXPECT_FALSE (startsWith (m, "SET_STREAM_GAIN") && m.endsWith ("-60.00"));
}

TEST_F (ReceiverTest, RoleByeBroadcastAndLevelMessages)
{
    // These ids contain letters, so their upper-case form is a different text. The BYE check
    // further down depends on that.
    TestTap a (hexId (0xa7)), b (hexId (0xb8));
    auto* chA = announce (a);
    auto* chB = announce (b);
    ASSERT_TRUE (chA != nullptr && chB != nullptr);

    // ROLE 6 mutes the bus in the monitor mix once; a level chosen in between survives a repeat.
    control (a, "ROLE " + a.idText + " 6", a.idText, [] (ChannelState& c) { return c.role == 6; });
    EXPECT_EQ (chA->monitorDb.load(), -60.0f);
    EXPECT_TRUE (chA->isBroadcast);
    chA->monitorDb = -10.0f;
    control (a, "ROLE " + a.idText + " 1", a.idText, [] (ChannelState& c) { return c.role == 1; });
    EXPECT_FALSE (chA->isBroadcast);
    // With this flag set, going back to role 6 leaves the -10 dB in place instead of writing -60
    // dB over it.
    chA->monitorDbSet = true;
    control (a, "ROLE " + a.idText + " 6", a.idText, [] (ChannelState& c) { return c.role == 6; });
    EXPECT_EQ (chA->monitorDb.load(), -10.0f);

    // BROADCAST names one tap; a later ROLE 6 from another makes two.
    control (b, "BROADCAST " + b.idText, b.idText, [] (ChannelState& c) { return c.isBroadcast.load(); });
    EXPECT_FALSE (chA->isBroadcast);
    // The role of `a` is already 6 here, so waiting on the role would end at once. Its broadcast
    // flag was just cleared by the other tap's BROADCAST, and only the repeated ROLE brings it
    // back.
    control (a, "ROLE " + a.idText + " 6", a.idText, [] (ChannelState& c) { return c.isBroadcast.load(); });
    EXPECT_TRUE (chA->isBroadcast && chB->isBroadcast);

    // BYE compares the id as sent: upper case does nothing.
    chB->streamDb = -4.0f;
    b.sendText (ports.control, "BYE " + b.idText.toUpperCase());
    control (b, "HOSTBLOCK " + b.idText + " 32", b.idText, [] (ChannelState&) { return true; });
    EXPECT_EQ (chB->hostBlock.load(), 0) << "below 64 frames: ignored";
    // The upper-case BYE went out earlier from the same socket to the same port. Once 512 has been
    // stored, that BYE has been read as well, so the port check below can show that it did
    // nothing.
    control (b, "HOSTBLOCK " + b.idText + " 512", b.idText, [] (ChannelState& c) { return c.hostBlock == 512; });
    EXPECT_EQ (chA->hostBlock.load(), 0) << "each tap has its own host block";
    EXPECT_EQ (chB->controlPort.load(), b.getPort());

    // The same message with the id in its original case does end the contact. The stream level set
    // above has to survive, so a returning tap finds its settings again.
    control (b, "BYE " + b.idText, b.idText, [] (ChannelState& c) { return c.controlPort == 0; });
    EXPECT_FALSE (chB->active);
    EXPECT_EQ (chB->lastSeenMs.load(), 0u);
    EXPECT_EQ (chB->streamDb.load(), -4.0f);

    // LVL creates a channel that is not live.
    const auto unknown = hexId (99);
    // The record is chosen by the id in the text, not by the sender: tap `a` reports levels for an
    // id that no tap here uses. The first number goes to tapLevelDb and the second to tapLevel2Db.
    auto* lvl = control (a, "LVL " + unknown + " -12.5 -3", unknown, [] (ChannelState& c) { return c.tapLevel2Db == -3.0f; });
    ASSERT_NE (lvl, nullptr);
    EXPECT_EQ (lvl->tapLevelDb.load(), -12.5f);
    EXPECT_FALSE (lvl->active);
    EXPECT_EQ (lvl->lastSeenMs.load(), 0u);
    // The filter accepts every role and the last argument leaves role 7 in, so the missing contact
    // is what keeps this id off the list.
    EXPECT_EQ (collectLiveChannelIds (*receiver, juce::Time::getMillisecondCounter(), [] (int) { return true; }, false).count (unknown), 0u);
}

//==============================================================================
TEST_F (ReceiverTest, AudioDatagramsFillTheRing)
{
    // The id starts with "ab" so that the fallback name can be recognised. Without a NAME message
    // the channel is called by the first eight characters of its id.
    TestTap tap ("ab" + hexId (0).substring (2));
    tap.sendAudio (ports.audio, { 0.5f, std::numeric_limits<float>::quiet_NaN(), -0.5f, 0.25f }, 2, 44100);

    ChannelState* channel = nullptr;
    // The queue is counted in samples, not frames: two stereo frames give 4.
    ASSERT_TRUE (pumpUntil ([&] { channel = receiver->findChannel (tap.idText); return channel != nullptr && channel->getNumQueued() == 4; }, 2000));

    EXPECT_EQ (channel->getName(), "ab000000");
    EXPECT_EQ (channel->channels.load(), 2);
    EXPECT_EQ (channel->sampleRate.load(), 44100.0);
    EXPECT_TRUE (channel->active);
    EXPECT_NE (channel->getDelayLine(), nullptr);

    float out[4];
    ASSERT_EQ (channel->readSamples (out, 4), 4);
    // The NaN comes out as 0.0, so it cannot spread through later mixing, and its neighbours keep
    // their positions.
    EXPECT_EQ (std::vector<float> (out, out + 4), (std::vector<float> { 0.5f, 0.0f, -0.5f, 0.25f }));

    // A datagram one byte short is dropped without creating anything.
    std::vector<uint8_t> bytes (48);
    const float two[] = { 1.0f, 1.0f };
    wire::writeAudioDatagram (bytes.data(), bytes.size(), wire::textToId (hexId (77)), 1, 48000, 0, two, 2);
    tap.sendBytes (ports.audio, bytes.data(), 47);
    // A valid datagram follows from the same socket. When its two samples are queued, the short
    // one has been read too, so a missing record means it was rejected rather than still on its
    // way.
    tap.sendAudio (ports.audio, { 0.1f, 0.1f }, 2);
    ASSERT_TRUE (pumpUntil ([&] { return channel->getNumQueued() == 2; }, 2000));
    EXPECT_EQ (receiver->findChannel (hexId (77)), nullptr);
}

TEST_F (ReceiverTest, WhatMakesATapLive)
{
    // Accepts any role, role 7 included, so the answer depends on contact alone.
    auto listed = [&] (const juce::String& id)
    {
        return collectLiveChannelIds (*receiver, juce::Time::getMillisecondCounter(), [] (int) { return true; }, false).count (id) > 0;
    };

    // An empty datagram makes a record, and nothing more.
    TestTap empty (hexId (0x31));
    // A header with no samples is a valid datagram, so the id gets a record. No sample storage is
    // set up for it.
    empty.sendAudio (ports.audio, {}, 1);
    ASSERT_TRUE (pumpUntil ([&] { return receiver->findChannel (empty.idText) != nullptr; }, 2000));
    EXPECT_FALSE (receiver->findChannel (empty.idText)->active);
    EXPECT_EQ (receiver->findChannel (empty.idText)->getStorage(), nullptr);
    EXPECT_FALSE (listed (empty.idText));

    // A tap that has announced itself is live again with its first samples after a BYE.
    TestTap known (hexId (0x32));
    auto* channel = announce (known);
    ASSERT_NE (channel, nullptr);
    control (known, "BYE " + known.idText, known.idText, [] (ChannelState& c) { return c.lastSeenMs == 0; });
    EXPECT_FALSE (listed (known.idText));
    known.sendAudio (ports.audio, { 0.1f, 0.1f }, 1);
    // BYE set the contact time to zero, so a non-zero value can only come from the audio just
    // sent.
    ASSERT_TRUE (pumpUntil ([&] { return channel->lastSeenMs != 0; }, 2000));
    EXPECT_TRUE (channel->active && listed (known.idText));

    // One that never announces itself is mixed from its first samples, and listed once it has
    // streamed for a second: a flood of one-off ids makes no strips.
    TestTap unknown (hexId (0x33));
    // Taken before the first datagram leaves, so the time measured at the end cannot be shorter
    // than the receiver's own count.
    const auto start = juce::Time::getMillisecondCounter();
    unknown.sendAudio (ports.audio, std::vector<float> (128, 0.1f), 1);
    ASSERT_TRUE (pumpUntil ([&] { auto* c = receiver->findChannel (unknown.idText); return c != nullptr && c->active; }, 2000));
    EXPECT_NE (receiver->findChannel (unknown.idText)->getStorage(), nullptr);
    EXPECT_FALSE (listed (unknown.idText));
    // The condition itself sends another block on each poll. That keeps the stream going until the
    // id is listed, where a single datagram would not be enough.
    EXPECT_TRUE (pumpUntil ([&] { unknown.sendAudio (ports.audio, std::vector<float> (128, 0.1f), 1); return listed (unknown.idText); }, 5000));
    EXPECT_GE (juce::Time::getMillisecondCounter() - start, UdpReceiver::audioOnlyListingMs);
}

TEST_F (ReceiverTest, ADatagramLargerThanTheFreeSpaceKeepsOnlyWholeFramesThatFit)
{
    TestTap tap (hexId (9));
    // 2048 samples are 1024 stereo frames, the most one datagram may carry.
    std::vector<float> block (2048);

    ChannelState* channel = nullptr;

    // Nothing reads the queue, so it grows to 31 * 2048 = 63488 samples. Each round waits for its
    // block before the next is sent, which keeps the count exact and avoids a burst that the
    // socket might drop.
    for (int i = 1; i <= 31; ++i)
    {
        std::fill (block.begin(), block.end(), (float) i);
        tap.sendAudio (ports.audio, block, 2);
        ASSERT_TRUE (pumpUntil ([&] { channel = receiver->findChannel (tap.idText); return channel != nullptr && channel->getNumQueued() == i * 2048; }, 2000));
    }

    // Left and right get opposite signs, so a frame cut in half would show at the end of the
    // queue.
    for (size_t s = 0; s < block.size(); s += 2)
        block[s] = -1.0f, block[s + 1] = 1.0f;

    tap.sendAudio (ports.audio, block, 2);
    // The block does not fit completely. Its tail is dropped in whole frames, which leaves the
    // count two samples below the capacity.
    ASSERT_TRUE (pumpUntil ([&] { return channel->getNumQueued() == ChannelState::ringCapacity - 2; }, 2000));

    std::vector<float> out ((size_t) ChannelState::ringCapacity);
    ASSERT_EQ (channel->readSamples (out.data(), ChannelState::ringCapacity), ChannelState::ringCapacity - 2);
    // Index 63487 is the last sample of block 31 and 63488 the first left sample of the partial
    // block. With ringCapacity - 2 samples read, ringCapacity - 3 is the last index and must hold
    // a right sample.
    EXPECT_EQ (out[31 * 2048 - 1], 31.0f) << "nothing queued before was overwritten";
    EXPECT_EQ (out[31 * 2048], -1.0f);
    EXPECT_EQ (out[ChannelState::ringCapacity - 3], 1.0f) << "the last kept frame is whole";
}

TEST_F (ReceiverTest, ResetIsCarriedOutByTheAudioCallback)
{
    TestTap tap (hexId (10));
    tap.sendAudio (ports.audio, std::vector<float> (256, 0.5f), 1);

    ChannelState* channel = nullptr;
    ASSERT_TRUE (pumpUntil ([&] { channel = receiver->findChannel (tap.idText); return channel != nullptr && channel->getNumQueued() == 256; }, 2000));
    auto& registry = receiver->getRegistry();
    auto& storage = *channel->getStorage();
    // Moves half of the 256 samples out of the queue, so that the queue and the delay line both
    // hold something for the reset to clear.
    storage.moveToDelayLine (128);

    EXPECT_FALSE (registry.isResetPending());
    receiver->resetAllBuffers();
    EXPECT_TRUE (registry.isResetPending());
    EXPECT_EQ (channel->getNumQueued(), 128) << "the caller only posts the request";

    // What the audio callback does: the next block takes the request, and a slot carries it
    // out when the block reaches it.
    registry.beginAudioBlock();
    // Taking the request clears the pending mark before any slot has been emptied. The clearing
    // itself happens in applyResetTo, between the begin and end of the block.
    EXPECT_FALSE (registry.isResetPending());
    registry.applyResetTo (storage);
    registry.endAudioBlock();

    EXPECT_EQ (channel->getNumQueued(), 0);
    EXPECT_EQ (storage.getValidHistory(), 0) << "the delay line's history is gone";
}

TEST_F (ReceiverTest, SnapshotsFollowRegistryOrder)
{
    // Created in the order 0x30, 0x10, 0x20, so a list in order of creation would fail the checks
    // below. The expected order is by id.
    TestTap a (hexId (0x30)), b (hexId (0x10)), c (hexId (0x20));

    for (auto* tap : { &a, &b, &c })
        control (*tap, "LVL " + tap->idText + " 1 1", tap->idText, [] (ChannelState&) { return true; });

    const auto locked = receiver->snapshotChannels();
    ASSERT_EQ (locked.size(), 3u);
    EXPECT_EQ (locked[0]->id, hexId (0x10));
    EXPECT_EQ (locked[1]->id, hexId (0x20));
    EXPECT_EQ (locked[2]->id, hexId (0x30));

    // Every walk over the records goes the same way.
    auto& registry = receiver->getRegistry();
    ASSERT_EQ (registry.getNumRecords(), 3);
    juce::StringArray walked;
    registry.forEachRecord ([&] (ChannelState& c) { walked.add (c.id); });
    EXPECT_EQ (walked, juce::StringArray (hexId (0x10), hexId (0x20), hexId (0x30)));
}

TEST_F (ReceiverTest, NoOtherSocketCanBindItsPorts)
{
    // The framework's own socket asks for address reuse. On the loopback address it would take
    // the taps' datagrams; on any address it could still send with the mixer's port as source.
    for (const char* address : { "127.0.0.1", "0.0.0.0" })
        for (const int port : { ports.audio, ports.control })
        {
            SCOPED_TRACE (juce::String (address) + ":" + juce::String (port));
            // A new socket for each attempt, so no earlier bind can influence the result. The
            // trace above names the address and port if one succeeds.
            juce::DatagramSocket other (false);
            EXPECT_FALSE (other.bindToPort (port, address));
        }
}

//==============================================================================
TEST (ReceiverDemoChannels, SeedsTheFiveSimulatorTaps)
{
    // Free ports are looked up so the test can run beside another receiver on the same machine.
    UdpReceiver receiver ({ findFreeUdpPort(), findFreeUdpPort() });
    receiver.seedDemoChannels();

    struct Expected
    {
        const char* name;
        const char* id;
        int role;
        float levelDb;
    };

    // The ids are written out because they are computed from the names: a change to a name or to
    // demoTapId gives a different record. The last eight bytes of each id are zero.
    const Expected expected[] = {
        { u8"人声成品", "3a0fe67719a05c7c0000000000000000", 1, -6.0f },
        { u8"干声", "7fb94618bb209e120000000000000000", 2, -12.0f },
        { u8"混响", "047e67b225b4be460000000000000000", 4, -18.0f },
        { u8"伴奏", "089411e47f3758130000000000000000", 5, -10.0f },
        { u8"直播总线", "cdf26d340bd75a640000000000000000", 6, -8.0f },
    };

    for (auto& e : expected)
    {
        const auto name = juce::String::fromUTF8 (e.name);
        EXPECT_EQ (wire::idToText (UdpReceiver::demoTapId (name)), e.id);

        auto* channel = receiver.findChannel (e.id);
        ASSERT_NE (channel, nullptr) << e.id;
        EXPECT_EQ (channel->getName(), name);
        EXPECT_EQ (channel->role.load(), e.role);
        // Of the five, only the bus with role 6 carries the broadcast mark.
        EXPECT_EQ (channel->isBroadcast.load(), e.role == 6);
        EXPECT_EQ (channel->channels.load(), 2);
        EXPECT_EQ (channel->meterDb.load(), e.levelDb);
        EXPECT_EQ (channel->meterRightDb.load(), e.levelDb);
        EXPECT_TRUE (channel->simulated && channel->active);
    }

    // Simulated channels are listed however long ago they were seen.
    const auto later = juce::Time::getMillisecondCounter() + 60000;
    // One minute ahead is well past the fifteen seconds after which an ordinary tap drops off the
    // list. The filter for roles 1 to 3 matches the first two entries.
    const auto vocals = collectLiveChannelIds (receiver, later, [] (int role) { return role >= 1 && role <= 3; }, true);
    EXPECT_EQ (vocals, (std::set<juce::String> { "3a0fe67719a05c7c0000000000000000", "7fb94618bb209e120000000000000000" }));

    // Seeding again finds the same records.
    receiver.seedDemoChannels();
    EXPECT_EQ (receiver.snapshotChannels().size(), 5u);
}

TEST (ReceiverListing, ListedForFifteenSecondsAndRoleSevenExcludable)
{
    // This receiver is not connected, but records can still be created by direct calls. The
    // contact times can then be set to exact values without waiting.
    UdpReceiver receiver ({}, false);
    EXPECT_FALSE (receiver.isConnected());

    const auto now = juce::Time::getMillisecondCounter();
    auto* recent = receiver.getOrCreateChannel (wire::textToId (hexId (1)), 1, 48000.0);
    auto* stale = receiver.getOrCreateChannel (wire::textToId (hexId (2)), 1, 48000.0);
    auto* held = receiver.getOrCreateChannel (wire::textToId (hexId (3)), 1, 48000.0);
    // The limit is exclusive: 14999 ms of silence is still listed, 15000 ms is not.
    recent->lastSeenMs = now - 14999;
    stale->lastSeenMs = now - 15000;
    held->lastSeenMs = now;
    held->role = 7;

    auto any = [] (int) { return true; };
    EXPECT_EQ (collectLiveChannelIds (receiver, now, any, false), (std::set<juce::String> { hexId (1), hexId (3) }));
    // The last argument leaves out role 7 even though its contact is fresh.
    EXPECT_EQ (collectLiveChannelIds (receiver, now, any, true), (std::set<juce::String> { hexId (1) }));

    // The millisecond counter may wrap between contact and now.
    recent->lastSeenMs = 0xfffffff0u;
    // Unsigned subtraction gives 0x10 - 0xfffffff0 = 32 ms, so the tap counts as recent. A signed
    // or widened difference would not. The filter matches because this record's role was never
    // changed from 0.
    EXPECT_EQ (collectLiveChannelIds (receiver, 0x10u, [] (int role) { return role == 0; }, false).count (hexId (1)), 1u);
}
