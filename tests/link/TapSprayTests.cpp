// A local program that sprays ids at the mixer's ports: memory stays bounded and a real tap
// streaming meanwhile loses nothing. Real loopback sockets, the real receiver.

#include "link/UdpReceiver.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define TIDELARK_SANITIZED 1
#endif

namespace
{
    /** Resident memory of this process, from /proc/self/statm. */
    int64_t residentBytes()
    {
        std::ifstream statm ("/proc/self/statm");
        int64_t size = 0, resident = 0;
        statm >> size >> resident;
        return resident * (int64_t) sysconf (_SC_PAGESIZE);
    }

    wire::TapId sprayId (int n)
    {
        wire::TapId id {};
        id[0] = 0x5a;

        for (int b = 0; b < 4; ++b)
            id[(size_t) (1 + b)] = (uint8_t) (n >> (8 * b));

        return id;
    }
} // namespace

TEST (TapSpray, AHundredThousandIdsCostLittleMemoryAndNoRealTapAudio)
{
#if TIDELARK_SANITIZED
    constexpr int numIds = 20000; // sanitizers make memory figures meaningless and everything slow
#else
    constexpr int numIds = 100000;
#endif
    constexpr int64_t memoryLimit = 100 << 20;

    const UdpReceiver::Ports ports { findFreeUdpPort(), findFreeUdpPort() };
    UdpReceiver receiver (ports);
    auto& registry = receiver.getRegistry();
    registry.log = nullptr; // the refusals of the spray are not this test's business
    receiver.startThread();

    // The real tap announces itself, then streams mono blocks of 128 frames whose samples count
    // up, so that a lost sample shows as a jump.
    TestTap real ("ee" + juce::String::repeatedString ("0", 30));
    real.sendText (ports.control, "NAME " + real.idText + " Vocal " + juce::String (real.getPort()));
    ASSERT_TRUE (pumpUntil ([&] { return receiver.findChannel (real.idText) != nullptr; }, 2000));
    auto* realChannel = receiver.findChannel (real.idText);

    std::atomic<bool> streaming { true };
    std::atomic<int> framesSent { 0 };
    std::thread sender ([&]
                        {
                            std::vector<float> block (128);

                            while (streaming)
                            {
                                for (auto& s : block)
                                    s = (float) framesSent++;

                                real.sendAudio (ports.audio, block, 1);
                                std::this_thread::sleep_for (std::chrono::microseconds (2000));
                            }
                        });

    // The consumer drains the real tap's ring as an audio callback would.
    std::atomic<bool> consuming { true };
    std::atomic<int> framesReceived { 0 }, jumps { 0 }, storageChanges { 0 };
    std::thread consumer ([&]
                          {
                              std::vector<float> out (4096);
                              AudioStorage* first = nullptr;

                              while (consuming)
                              {
                                  registry.beginAudioBlock();

                                  if (auto* storage = realChannel->getStorage())
                                  {
                                      first = first != nullptr ? first : storage;
                                      storageChanges += storage != first ? 1 : 0;

                                      for (int i = 0, n = storage->readSamples (out.data(), 4096); i < n; ++i)
                                          if (out[(size_t) i] != (float) framesReceived++)
                                              ++jumps, framesReceived = (int) out[(size_t) i] + 1;
                                  }

                                  registry.endAudioBlock();
                                  std::this_thread::sleep_for (std::chrono::milliseconds (1));
                              }
                          });

    struct Stop
    {
        std::function<void()> fn;
        ~Stop() { fn(); }
    } stop { [&]
             {
                 streaming = false;
                 consuming = false;

                 if (sender.joinable())
                     sender.join();

                 if (consumer.joinable())
                     consumer.join();
             } };

    ASSERT_TRUE (pumpUntil ([&] { return framesReceived > 1280; }, 3000)) << "the real tap plays";
    const auto before = residentBytes();

    // The spray: for every id an empty audio datagram, one with 128 frames, and a level message.
    // It waits for the receiver now and then, so that the kernel's socket buffer does not
    // overflow and drop the real tap's datagrams.
    juce::DatagramSocket spray (false);
    spray.bindToPort (0, wire::loopbackAddress);
    std::vector<uint8_t> datagram ((size_t) wire::audioHeaderSize + 128 * 4);
    const std::vector<float> samples (128, 0.0f);
    int64_t peakGrowth = 0;

    // The receive thread marks a spray id's record with the spray's rate (a level message makes
    // records at 48 kHz): the receive thread has reached that id.
    constexpr uint32_t sprayRate = 44100;
    auto audioReached = [&] (int i)
    {
        const auto channel = registry.findRef (wire::idToText (sprayId (i)));
        return channel != nullptr && channel->sampleRate.load() == (double) sprayRate;
    };

    auto sprayOne = [&] (int i)
    {
        const auto id = sprayId (i);

        for (int frames : { 0, 128 })
        {
            const auto size = wire::writeAudioDatagram (datagram.data(), datagram.size(), id, 1, sprayRate, 0, samples.data(), frames);
            spray.write (wire::loopbackAddress, ports.audio, datagram.data(), (int) size);
        }

        const auto level = "LVL " + wire::idToText (id) + " -20.0 -20.0";
        spray.write (wire::loopbackAddress, ports.control, level.toRawUTF8(), (int) level.getNumBytesAsUTF8());
    };

    for (int i = 0; i < numIds; ++i)
    {
        sprayOne (i);

        if (i % 256 == 255)
        {
            // Records are recycled oldest first, so that of an id sent 256 ids ago is there once
            // the receive thread has reached it.
            for (int wait = 0; wait < 5000 && i >= 256 && ! audioReached (i - 256); ++wait)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));

            peakGrowth = std::max (peakGrowth, residentBytes() - before);

#if ! TIDELARK_SANITIZED
            if (peakGrowth > memoryLimit)
                break;
#endif
        }
    }

    // The last ids are sent until they are heard, so that the whole spray has reached the
    // receiver (UDP may drop datagrams on a busy machine, as it may for any tap).
    const auto lastId = wire::idToText (sprayId (numIds - 1));

    for (int round = 0; round < 20 && peakGrowth <= memoryLimit && registry.find (lastId) == nullptr; ++round)
        if (! pumpUntil ([&] { return registry.find (lastId) != nullptr; }, 1000))
            sprayOne (numIds - 1);

    ASSERT_TRUE (registry.find (lastId) != nullptr || peakGrowth > memoryLimit);
    ASSERT_TRUE (pumpUntil ([&] { return registry.getNumCreated() >= (uint64_t) numIds * 99 / 100 || peakGrowth > memoryLimit; }, 20000))
        << registry.getNumCreated() << " records created";
    peakGrowth = std::max (peakGrowth, residentBytes() - before);

    const int target = framesSent + 128;
    pumpUntil ([&] { return framesReceived >= target; }, 3000);

    stop.fn();

    ::testing::Test::RecordProperty ("residentGrowthMB", (int) (peakGrowth >> 20));

#if ! TIDELARK_SANITIZED
    EXPECT_LT (peakGrowth, memoryLimit) << "resident memory grew by " << peakGrowth / (1 << 20) << " MB";
#endif
    EXPECT_LE (registry.getNumRecords(), ChannelRegistry::maxRecords) << "the records are bounded";
    EXPECT_NE (registry.find (real.idText), nullptr) << "and the real tap keeps its own";
    registry.freeRecycled();
    EXPECT_LE (registry.getNumRecycledWaiting(), 1) << "recycled records are freed (the one in hand aside)";
    EXPECT_LE (registry.getNumStorageHolders(), ChannelRegistry::maxStorageSlots);
    EXPECT_EQ (jumps.load(), 0) << "the real tap lost samples";
    EXPECT_EQ (storageChanges.load(), 0) << "the real tap kept its storage";
    EXPECT_GE (framesReceived.load(), target - 128);

    // Neither empty datagrams nor one-off blocks nor levels make a tap that gets a strip.
    const auto listed = collectLiveChannelIds (receiver, juce::Time::getMillisecondCounter(), [] (int) { return true; }, false);
    EXPECT_EQ (listed, (std::set<juce::String> { real.idText }));
}

//==============================================================================
namespace
{
    /** A local program that speaks the protocol from one socket, under ids of its choosing. */
    struct Sprayer
    {
        Sprayer() { socket.bindToPort (0, wire::loopbackAddress); }

        void text (int port, const juce::String& message)
        {
            socket.write (wire::loopbackAddress, port, message.toRawUTF8(), (int) message.getNumBytesAsUTF8());
        }

        void audio (int port, const wire::TapId& id, int frames)
        {
            const std::vector<float> samples ((size_t) frames, 0.0f);
            std::vector<uint8_t> datagram ((size_t) wire::audioHeaderSize + (size_t) frames * 4);
            const auto size = wire::writeAudioDatagram (datagram.data(), datagram.size(), id, 1, 48000, 0, samples.data(), frames);
            socket.write (wire::loopbackAddress, port, datagram.data(), (int) size);
        }

        juce::DatagramSocket socket { false };
    };
} // namespace

TEST (TapSpray, SquattersHoldingEveryStorageSlotGiveWayToARealTap)
{
    const UdpReceiver::Ports ports { findFreeUdpPort(), findFreeUdpPort() };
    UdpReceiver receiver (ports);
    auto& registry = receiver.getRegistry();
    std::vector<juce::String> logLines;
    std::mutex logLock;
    registry.log = [&] (const juce::String& line) { std::lock_guard<std::mutex> l (logLock); logLines.push_back (line); };
    receiver.startThread();

    // 256 ids that never announce themselves, each sending one frame every 250 ms: none is ever
    // silent for long.
    Sprayer squatters;
    std::atomic<bool> squatting { true };
    std::thread squatter ([&]
                          {
                              while (squatting)
                              {
                                  for (int i = 0; i < ChannelRegistry::maxStorageSlots; ++i)
                                      squatters.audio (ports.audio, sprayId (i), 1);

                                  std::this_thread::sleep_for (std::chrono::milliseconds (250));
                              }
                          });

    struct Stop
    {
        std::function<void()> fn;
        ~Stop() { fn(); }
    } stop { [&]
             {
                 squatting = false;

                 if (squatter.joinable())
                     squatter.join();
             } };

    ASSERT_TRUE (pumpUntil ([&] { return registry.getNumStorageHolders() == ChannelRegistry::maxStorageSlots; }, 3000));

    // A real tap announces itself and streams: it is heard, and nobody logs it as refused.
    TestTap real ("ee" + juce::String::repeatedString ("0", 30));
    real.sendText (ports.control, "NAME " + real.idText + " Vocal " + juce::String (real.getPort()));
    real.sendText (ports.control, "ROLE " + real.idText + " 1");
    ASSERT_TRUE (pumpUntil ([&] { auto* c = receiver.findChannel (real.idText); return c != nullptr && c->announced; }, 2000));

    const bool heard = pumpUntil ([&]
                                  {
                                      real.sendAudio (ports.audio, std::vector<float> (128, 0.1f), 1);
                                      auto* c = receiver.findChannel (real.idText);
                                      return c != nullptr && c->getStorage() != nullptr;
                                  },
                                  2000);
    EXPECT_TRUE (heard) << "the real tap got storage";

    // It keeps it while the squatters go on.
    for (int i = 0; i < 50; ++i)
    {
        real.sendAudio (ports.audio, std::vector<float> (128, 0.1f), 1);
        pumpUntil ([] { return false; }, 10);
    }

    EXPECT_NE (receiver.findChannel (real.idText)->getStorage(), nullptr);
    std::lock_guard<std::mutex> l (logLock);

    for (auto& line : logLines)
        EXPECT_FALSE (line.contains (real.idText)) << line;
}

TEST (TapSpray, AFloodOfNamesSendsAFewHeartbeatsAndStaysBounded)
{
    const UdpReceiver::Ports ports { findFreeUdpPort(), findFreeUdpPort() };
    UdpReceiver receiver (ports);
    receiver.getRegistry().log = nullptr;
    receiver.startThread();

    // A flood of NAMEs for ports nobody holds, then as many ids for ports this test holds: more
    // announced taps heard lately than the heartbeat may serve.
    Sprayer sprayer;
    constexpr int numFlood = 20000, numHeld = 300;
    const auto start = juce::Time::getMillisecondCounter();

    for (int i = 0; i < numFlood; ++i)
    {
        sprayer.text (ports.control, "NAME " + wire::idToText (sprayId (i)) + " x " + juce::String (20000 + i % 10000));

        if (i % 512 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (2)); // let the receiver keep up
    }

    const auto lastFlooded = wire::idToText (sprayId (numFlood - 1));
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                if (receiver.findChannel (lastFlooded) != nullptr)
                                    return true;

                                sprayer.text (ports.control, "NAME " + lastFlooded + " x 29999");
                                return false;
                            },
                            20000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 8000u) << "each NAME costs the same, however many records";
    EXPECT_LE (receiver.getRegistry().getNumRecords(), ChannelRegistry::maxRecords);

    std::vector<std::unique_ptr<juce::DatagramSocket>> held;
    auto nameHeld = [&] (int k) { sprayer.text (ports.control, "NAME " + wire::idToText (sprayId (numFlood + k)) + " x " + juce::String (held[(size_t) k]->getBoundPort())); };
    auto isHeard = [&] (int k) { auto* c = receiver.findChannel (wire::idToText (sprayId (numFlood + k))); return c != nullptr && c->controlPort == held[(size_t) k]->getBoundPort(); };

    // The framework's datagram sockets allow address reuse, so the system may hand two of them
    // the same port: a port already held is set aside.
    std::set<int> portsHeld;
    std::vector<std::unique_ptr<juce::DatagramSocket>> setAside;

    while ((int) held.size() < numHeld)
    {
        auto socket = std::make_unique<juce::DatagramSocket> (false);
        ASSERT_TRUE (socket->bindToPort (0, wire::loopbackAddress));

        if (! portsHeld.insert (socket->getBoundPort()).second)
        {
            setAside.push_back (std::move (socket));
            continue;
        }

        held.push_back (std::move (socket));
        nameHeld ((int) held.size() - 1);
    }

    // Every held port announced (a NAME lost on the way is sent again, now and then).
    uint32_t lastResend = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                const bool resend = juce::Time::getMillisecondCounter() - lastResend >= 250;
                                int missing = 0;

                                for (int k = 0; k < numHeld; ++k)
                                    if (! isHeard (k) && ++missing > 0 && resend)
                                        nameHeld (k);

                                lastResend = resend ? juce::Time::getMillisecondCounter() : lastResend;
                                return missing == 0;
                            },
                            20000));

    // Over the next 2.1 s, the held ports hear at most what the bound allows. The window holds
    // two heartbeats, or three when one falls at each end of it (a heartbeat late by a busy
    // machine's moment); unbounded, two alone would reach all 300 twice.
    for (auto& socket : held)
        while (socket->waitUntilReady (true, 0) == 1)
        {
            char buffer[256];
            socket->read (buffer, sizeof (buffer), false);
        }

    int beats = 0;
    const auto until = juce::Time::getMillisecondCounter() + 2100;

    while (juce::Time::getMillisecondCounter() < until)
    {
        pumpUntil ([] { return false; }, 20);

        for (auto& socket : held)
            while (socket->waitUntilReady (true, 0) == 1)
            {
                char buffer[256];
                const int n = socket->read (buffer, sizeof (buffer) - 1, false);
                beats += n > 0 && juce::String (buffer, (size_t) n) == "APPALIVE" ? 1 : 0;
            }
    }

    EXPECT_LE (beats, 3 * UdpReceiver::maxHeartbeatTargets);
}

TEST (ReceiverHeartbeat, OnlyAnnouncedTapsHeardLatelyAndStreamingOnesFirst)
{
    UdpReceiver receiver ({}, false);
    auto& registry = receiver.getRegistry();
    const auto now = juce::Time::getMillisecondCounter();

    auto make = [&] (int n, int port, bool announce, uint32_t ageMs)
    {
        auto* c = receiver.getOrCreateChannel (sprayId (n), 1, 48000.0);

        if (announce)
            registry.noteAnnounced (*c);

        registry.claimPort (*c, port);
        c->lastSeenMs = now - ageMs;
        return c;
    };

    make (1, 40001, true, 0);
    make (2, 40002, false, 0);                                  // never announced
    make (3, 40003, true, UdpReceiver::heartbeatTargetMs);      // silent too long
    make (4, 40004, true, UdpReceiver::heartbeatTargetMs - 10); // still within
    EXPECT_EQ (receiver.heartbeatTargets (now), (std::vector<int> { 40001, 40004 }));

    // Many announced taps: the bound holds, and a tap that streams is never the one left out.
    for (int n = 10; n < 10 + 2 * UdpReceiver::maxHeartbeatTargets; ++n)
        make (n, 41000 + n, true, 0);

    auto* streaming = make (5, 40005, true, 5000);
    ASSERT_NE (registry.provideStorage (*streaming, now), nullptr);

    const auto targets = receiver.heartbeatTargets (now);
    EXPECT_EQ ((int) targets.size(), UdpReceiver::maxHeartbeatTargets);
    EXPECT_EQ (targets.front(), 40005);

    // A NAME's port taken by another record retires the one that held it, found by its port.
    auto* newer = make (6, 40001, true, 0);
    EXPECT_EQ (receiver.findChannel (wire::idToText (sprayId (1)))->controlPort.load(), 0);
    EXPECT_EQ (newer->controlPort.load(), 40001);
}
