// A local program that sprays ids at the mixer's ports: memory stays bounded and a real tap
// streaming meanwhile loses nothing. Real loopback sockets, the real receiver.

#include "link/UdpReceiver.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

#include <fstream>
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

    auto sprayOne = [&] (int i)
    {
        const auto id = sprayId (i);

        for (int frames : { 0, 128 })
        {
            const auto size = wire::writeAudioDatagram (datagram.data(), datagram.size(), id, 1, 48000, 0, samples.data(), frames);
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
            for (int wait = 0; wait < 5000 && registry.getNumRecords() < i - 1024; ++wait)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));

            peakGrowth = std::max (peakGrowth, residentBytes() - before);

#if ! TIDELARK_SANITIZED
            if (peakGrowth > memoryLimit)
                break;
#endif
        }
    }

    // UDP may drop datagrams on a busy machine, as it may for any tap: the ids whose datagrams were
    // all lost are sent again, so that every id of the spray reaches the receiver.
    for (int round = 0; round < 5 && peakGrowth <= memoryLimit; ++round)
    {
        if (pumpUntil ([&] { return registry.getNumRecords() >= numIds + 1; }, 10000))
            break;

        for (int i = 0; i < numIds; ++i)
            if (registry.find (wire::idToText (sprayId (i))) == nullptr)
                sprayOne (i);
    }

    ASSERT_TRUE (pumpUntil ([&] { return registry.getNumRecords() >= numIds + 1 || peakGrowth > memoryLimit; }, 20000))
        << registry.getNumRecords() << " records";
    peakGrowth = std::max (peakGrowth, residentBytes() - before);

    const int target = framesSent + 128;
    pumpUntil ([&] { return framesReceived >= target; }, 3000);

    stop.fn();

    ::testing::Test::RecordProperty ("residentGrowthMB", (int) (peakGrowth >> 20));

#if ! TIDELARK_SANITIZED
    EXPECT_LT (peakGrowth, memoryLimit) << "resident memory grew by " << peakGrowth / (1 << 20) << " MB";
#endif
    EXPECT_EQ (registry.getNumRecords(), numIds + 1) << "every id has its record";
    EXPECT_LE (registry.getNumStorageHolders(), ChannelRegistry::maxStorageSlots);
    EXPECT_EQ (jumps.load(), 0) << "the real tap lost samples";
    EXPECT_EQ (storageChanges.load(), 0) << "the real tap kept its storage";
    EXPECT_GE (framesReceived.load(), target - 128);

    // Neither empty datagrams nor one-off blocks nor levels make a tap that gets a strip.
    const auto listed = collectLiveChannelIds (receiver, juce::Time::getMillisecondCounter(), [] (int) { return true; }, false);
    EXPECT_EQ (listed, (std::set<juce::String> { real.idText }));
}
