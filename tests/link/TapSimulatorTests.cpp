#include "engine/MixerEngine.h"
#include "link/TapSimulator.h"
#include "support/TestTap.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
    const double toneFrequencies[] = { 440.0, 660.0, 880.0, 220.0 };
    const float toneAmplitudes[] = { 0.30f, 0.16f, 0.10f, 0.34f };
    constexpr float centre = 0.70710677f; // a mono tap at pan 0

    /** A socket standing in for the mixer's port, recording raw datagrams. */
    struct Capture : private juce::Thread
    {
        Capture() : juce::Thread ("Capture")
        {
            socket.bindToPort (0, wire::loopbackAddress);
            startThread();
        }

        ~Capture() override { stopThread (2000); }

        void run() override
        {
            std::vector<uint8_t> buffer (70000);

            while (! threadShouldExit())
                if (socket.waitUntilReady (true, 10) == 1)
                    if (const int n = socket.read (buffer.data(), (int) buffer.size(), false); n > 0)
                    {
                        std::lock_guard<std::mutex> l (lock);
                        datagrams.emplace_back (buffer.begin(), buffer.begin() + n);
                    }
        }

        std::vector<std::vector<uint8_t>> get()
        {
            std::lock_guard<std::mutex> l (lock);
            return datagrams;
        }

        juce::DatagramSocket socket { false };
        std::mutex lock;
        std::vector<std::vector<uint8_t>> datagrams;
    };

    /** Frames per pulled block. */
    constexpr int blockFrames = 1024;

    /** Pulls blocks from the engine on a clock of its own, as a device would: one block every
        blockFrames at 48 kHz, catching up after a wake-up a block or two late. The engine paces
        the simulator's taps onto it. */
    struct PacedOutput
    {
        explicit PacedOutput (MixerEngine& e) : engine (e) {}

        std::vector<float> render (double seconds)
        {
            std::vector<float> left;
            juce::AudioBuffer<float> buffer (2, blockFrames);

            while (left.size() < (size_t) (seconds * 48000.0))
            {
                const double blockMs = blockFrames / 48.0;
                const double now = juce::Time::getMillisecondCounterHiRes();

                // Held up by the test itself (the analysis between renders) for more than a
                // couple of blocks, it goes on from now, as a device does after a missed cycle,
                // instead of pulling the lost time in one burst.
                if (now - (startMs + (double) blocks * blockMs) > 2.0 * blockMs)
                    startMs = now - (double) blocks * blockMs;

                if (const double wait = startMs + (double) blocks * blockMs - now; wait > 0.0)
                    juce::Thread::sleep ((int) std::ceil (wait));

                engine.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, blockFrames));
                left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockFrames);
                ++blocks;
            }

            return left;
        }

        MixerEngine& engine;
        double startMs = juce::Time::getMillisecondCounterHiRes();
        int64_t blocks = 0;
    };

    /** The underruns and trims of the taps so far: what a machine too busy to keep up with the
        output's clock cost them. */
    uint32_t disturbances (const std::vector<ChannelState*>& channels)
    {
        uint32_t sum = 0;

        for (auto* c : channels)
            if (auto* storage = c->getStorage())
                sum += storage->clock.report.underruns.load() + storage->clock.report.trims.load();

        return sum;
    }

    /** Renders windows of `seconds` until one plays every tap through without an underrun or a
        trim, so that levels are read from intact audio even where the machine stalled the test's
        threads; gives up after `tries`. */
    std::vector<float> renderIntact (PacedOutput& output, const std::vector<ChannelState*>& channels, double seconds, int tries = 10)
    {
        std::vector<float> rendered;

        for (int i = 0; i < tries; ++i)
        {
            const auto before = disturbances (channels);
            rendered = output.render (seconds);

            if (disturbances (channels) == before)
                return rendered;
        }

        ADD_FAILURE() << "every window of " << seconds << " s had an underrun or a trim";
        return rendered;
    }
} // namespace

//==============================================================================
TEST (TapSimulator, SpeaksTheProtocol)
{
    Capture audio, control;
    const int simPort = findFreeUdpPort();
    TapSimulator sim ({ audio.socket.getBoundPort(), control.socket.getBoundPort(), simPort });
    sim.startThread();

    ASSERT_TRUE (pumpUntil ([&] { return audio.get().size() >= 10; }, 3000));

    std::vector<juce::String> messages;
    for (auto& d : control.get())
        messages.push_back (juce::String::fromUTF8 ((const char*) d.data(), (int) d.size()));

    ASSERT_EQ (messages.size(), 11u);
    const auto port = " " + juce::String (simPort);
    EXPECT_EQ (messages[0], "NAME " + sim.getTap (0).idText + juce::String::fromUTF8 (u8" 人声成品") + port);
    EXPECT_EQ (messages[1], "ROLE " + sim.getTap (0).idText + " 1");
    EXPECT_EQ (messages[8], "NAME " + sim.getTap (4).idText + juce::String::fromUTF8 (u8" 直播总线") + port);
    EXPECT_EQ (messages[9], "BROADCAST " + sim.getTap (4).idText);
    EXPECT_EQ (messages[10], "ROLE " + sim.getTap (4).idText + " 6");

    const auto datagrams = audio.get();

    for (int i = 0; i < 10; ++i)
    {
        const auto& d = datagrams[(size_t) i];
        ASSERT_EQ (d.size(), 1064u);
        const auto parsed = wire::parseAudioDatagram (d.data(), d.size());
        ASSERT_TRUE (parsed.has_value());
        EXPECT_EQ (parsed->id, sim.getTap (i % 5).id);
        EXPECT_EQ (parsed->channels, 1);
        EXPECT_EQ (parsed->sampleRate, 48000u);
        EXPECT_EQ (parsed->frames, 256);
        EXPECT_EQ (parsed->sequence, (uint64_t) (i / 5));
    }

    // The first tone starts at phase 0: sample 1 is sin (2π·440/48000)·0.3.
    const auto first = wire::parseAudioDatagram (datagrams[0].data(), datagrams[0].size());
    EXPECT_FLOAT_EQ (first->sample (1), (float) (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 / 48000.0) * 0.3f));

    // Stream gains: only exact lower-case ids match.
    TestTap mixer (juce::String::repeatedString ("0", 32));
    mixer.sendText (simPort, "SET_STREAM_GAIN " + sim.getTap (1).idText + " -6.5");
    mixer.sendText (simPort, "SET_STREAM_GAIN " + sim.getTap (2).idText.toUpperCase() + " -20");
    EXPECT_TRUE (pumpUntil ([&] { return sim.getTap (1).level == -6.5f; }, 2000));
    EXPECT_EQ (sim.getTap (2).level.load(), 0.0f);
}

TEST (TapSimulator, StreamGainsStayInATapsRangeAndNonNumbersChangeNothing)
{
    Capture audio, control;
    const int simPort = findFreeUdpPort();
    TapSimulator sim ({ audio.socket.getBoundPort(), control.socket.getBoundPort(), simPort });
    TestTap mixer (juce::String::repeatedString ("0", 32));
    const auto& tap = sim.getTap (1);
    const auto& marker = sim.getTap (3);

    const std::pair<const char*, float> cases[] = {
        { "-6.5", -6.5f }, { "300", 12.0f }, { "nan", 12.0f }, { "-1e999", 12.0f }, { "-300", -60.0f },
        { "inf", -60.0f }, { "dB", -60.0f }, { "-", -60.0f },  { "1e999", -60.0f }, { "3", 3.0f },
    };

    int sent = 0;

    for (auto [token, expected] : cases)
    {
        // One thread takes the messages in order: once the marker's gain is in, the one before it was handled.
        const auto mark = (float) -(++sent);
        mixer.sendText (simPort, "SET_STREAM_GAIN " + tap.idText + " " + token);
        mixer.sendText (simPort, "SET_STREAM_GAIN " + marker.idText + " " + juce::String (mark));
        ASSERT_TRUE (pumpUntil ([&] { return marker.level.load() == mark; }, 2000)) << token;
        EXPECT_EQ (tap.level.load(), expected) << token;
    }

    // At the top of the range the tone stays at its amplitude raised by 12 dB, not at the output's ceiling.
    mixer.sendText (simPort, "SET_STREAM_GAIN " + tap.idText + " 300");
    ASSERT_TRUE (pumpUntil ([&] { return tap.level.load() == 12.0f; }, 2000));
    float block[TapSimulator::framesPerDatagram];
    sim.renderTap (1, 0.0, block);
    const auto peak = *std::max_element (block, block + TapSimulator::framesPerDatagram);
    EXPECT_NEAR (peak, toneAmplitudes[1] * std::pow (10.0f, 12.0f / 20.0f), 0.01f);
}

TEST (TapSimulator, FeedsTheMixerInBothModes)
{
    const UdpReceiver::Ports ports { findFreeUdpPort(), findFreeUdpPort() };
    UdpReceiver receiver (ports);
    receiver.startThread();
    receiver.seedDemoChannels();

    MixerEngine engine (receiver);
    TapSimulator sim ({ ports.audio, ports.control, findFreeUdpPort() });
    sim.startThread();

    std::vector<ChannelState*> channels;

    for (int i = 0; i < TapSimulator::numTaps; ++i)
        channels.push_back (receiver.findChannel (sim.getTap (i).idText));

    ASSERT_TRUE (pumpUntil ([&]
                            {
                                for (auto* c : channels)
                                    if (c->channels != 1 || c->getNumQueued() == 0)
                                        return false;
                                return channels[4]->role == 6;
                            },
                            3000))
        << "the simulator's datagrams turn the seeded stereo channels into mono ones";

    EXPECT_GT (channels[4]->controlPort.load(), 0) << "the bus announced last and keeps the port";
    EXPECT_EQ (channels[0]->controlPort.load(), 0) << "the others were retired by the later announcements";
    // B mode with the first-run levels (tracks at 0 dB, the bus at -60 dB), released as the pages do.
    // The bus was seeded with its role, so ROLE 6 left its monitor level alone.
    EXPECT_EQ (channels[4]->monitorDb.load(), 0.0f);
    channels[4]->monitorDb = -60.0f;
    engine.releaseStartupHold();
    PacedOutput output (engine);
    output.render (2.5); // past the fade-in (0.05 a block) and the taps' settling (2 s at most)
    auto mix = renderIntact (output, channels, 0.5);
    ASSERT_EQ (mix.size(), (size_t) (24 * blockFrames)) << "whole blocks covering half a second";

    // Each tone where the output's clock put it: the blocks are pulled on a clock of their own,
    // which a busy machine holds back by a few hundred ppm against the simulator's.
    auto level = [] (const std::vector<float>& x, double frequency)
    { return toneAmplitude (x, toneFrequencyNear (x, frequency, 48000.0, 0.005, 0.0001), 48000.0); };

    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR (level (mix, toneFrequencies[i]) / (toneAmplitudes[i] * centre), 1.0, 0.01) << toneFrequencies[i];

    EXPECT_LT (toneAmplitude (mix, 330.0, 48000.0), 1e-3);

    // A mode: the bus alone, a mix of the four tones at 0.45.
    engine.liveMode = true;
    receiver.resetAllBuffers();
    output.render (0.5); // the emptied rings fill to their depth again
    auto live = renderIntact (output, channels, 0.5);

    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR (level (live, toneFrequencies[i]) / (0.45 * toneAmplitudes[i] * centre), 1.0, 0.01) << toneFrequencies[i];

    // A stream gain reaches the bus's stored level but not its audio; the other taps have no port.
    receiver.sendStreamGain (*channels[4], -6.0);
    receiver.sendStreamGain (*channels[0], -6.0);
    ASSERT_TRUE (pumpUntil ([&] { return sim.getTap (4).level == -6.0f; }, 2000));
    EXPECT_EQ (sim.getTap (0).level.load(), 0.0f);

    // The output stood still while the gain went out, and the rings filled meanwhile: the taps
    // are brought back to their depth first.
    output.render (0.5);
    live = renderIntact (output, channels, 0.5);
    EXPECT_NEAR (level (live, 440.0) / (0.45 * 0.30 * centre), 1.0, 0.01);
}
