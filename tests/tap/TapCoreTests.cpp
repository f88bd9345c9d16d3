// The tap plug-in's core: what its audio callback queues, how its gain glides, what its saved
// state keeps, and how it talks to the real receiver over loopback sockets.

#include "link/UdpReceiver.h"
#include "support/ReceiverFixture.h"
#include "support/TestTap.h"
#include "tap/TapCore.h"
#include "tap/TapIdClaim.h"
#include "tap/TapLink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
    struct Received
    {
        std::vector<uint8_t> bytes;
        wire::AudioDatagram datagram;
    };

    std::vector<Received> drain (tap::DatagramQueue& queue)
    {
        std::vector<Received> out;
        queue.popAll ([&] (const uint8_t* data, size_t size) { out.push_back ({ std::vector<uint8_t> (data, data + size), {} }); });

        for (auto& r : out)
            r.datagram = *wire::parseAudioDatagram (r.bytes.data(), r.bytes.size());

        return out;
    }

    /** Planar test audio: channel c, frame i holds a value that names both. */
    struct Block
    {
        Block (int channels, int frames) : data ((size_t) channels, std::vector<float> ((size_t) frames))
        {
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < frames; ++i)
                    data[(size_t) c][(size_t) i] = (float) (c == 0 ? 1 : -1) * (float) (i + 1) / 4096.0f;

            for (auto& d : data)
                pointers.push_back (d.data());
        }

        std::vector<std::vector<float>> data;
        std::vector<float*> pointers;
    };

    float toDb (float gain) { return 20.0f * std::log10 (gain); }
} // namespace

//==============================================================================
TEST (TapEngine, HostBlocksBecomeDatagramsOfAtMost1024FramesInTheProtocolsLayout)
{
    struct Case
    {
        int channels, frames;
        std::vector<int> datagramFrames;
    };

    const Case cases[] = { { 2, 2048, { 1024, 1024 } }, { 1, 1, { 1 } }, { 2, 3, { 3 } }, { 1, 1500, { 1024, 476 } }, { 2, 128, { 128 } } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, " + juce::String (c.frames) + " frames");
        tap::DatagramQueue queue;
        tap::TapEngine engine (queue);
        engine.prepare (44100.0, c.frames);

        Block block (c.channels, c.frames);
        const auto original = block.data;
        engine.process (block.pointers.data(), c.channels, c.frames);
        EXPECT_EQ (block.data, original) << "0 dB passes the audio on untouched";

        const auto datagrams = drain (queue);
        ASSERT_EQ (datagrams.size(), c.datagramFrames.size());
        int frame = 0;

        for (size_t k = 0; k < datagrams.size(); ++k)
        {
            const auto& d = datagrams[k].datagram;
            const auto& bytes = datagrams[k].bytes;
            EXPECT_EQ (bytes.size(), 40u + 4u * (size_t) (c.datagramFrames[k] * c.channels));
            EXPECT_EQ (std::memcmp (bytes.data(), "CRVN", 4), 0);
            EXPECT_EQ (bytes[4], 1);
            EXPECT_EQ (bytes[5], 0);
            EXPECT_EQ (bytes[23], 0);
            EXPECT_EQ (d.channels, c.channels);
            EXPECT_EQ (d.sampleRate, 44100u);
            EXPECT_EQ (d.sequence, (uint64_t) k);
            ASSERT_EQ (d.frames, c.datagramFrames[k]);

            for (int i = 0; i < d.frames; ++i, ++frame)
                for (int ch = 0; ch < c.channels; ++ch)
                    ASSERT_EQ (d.sample (i * c.channels + ch), original[(size_t) ch][(size_t) frame]) << "interleaved by frame";
        }

        EXPECT_EQ (frame, c.frames);
        EXPECT_EQ (engine.getHostBlockSize(), c.frames);
    }
}

TEST (TapEngine, AFullQueueDropsWholeDatagrams)
{
    tap::DatagramQueue queue (4);
    tap::TapEngine engine (queue);
    engine.prepare (48000.0, 2048);

    Block block (2, 2048);

    for (int i = 0; i < 3; ++i) // six datagrams offered, four slots
        engine.process (block.pointers.data(), 2, 2048);

    EXPECT_EQ (queue.getNumDropped(), 2u);
    const auto datagrams = drain (queue);
    ASSERT_EQ (datagrams.size(), 4u);

    for (size_t k = 0; k < datagrams.size(); ++k)
    {
        EXPECT_EQ (datagrams[k].datagram.frames, 1024) << "every kept datagram is whole";
        EXPECT_EQ (datagrams[k].datagram.sequence, (uint64_t) k);
    }

    engine.process (block.pointers.data(), 2, 2048);
    const auto after = drain (queue);
    ASSERT_EQ (after.size(), 2u) << "room again once the sender caught up";
    EXPECT_EQ (after[0].datagram.sequence, 6u) << "the dropped ones leave a gap in the numbering";
}

TEST (TapEngine, TheGainGlidesWithoutStepsAndTheMixerHearsTheRightSideOfIt)
{
    // Ordinary taps send what the stream gets; a monitor-only tap sends what it receives.
    for (const int role : { 1, 6, 7 })
    {
        SCOPED_TRACE ("role " + juce::String (role));
        tap::DatagramQueue queue (512);
        tap::TapEngine engine (queue);
        engine.setRole (role);
        engine.prepare (48000.0, 128);

        std::vector<float> output, sent;
        std::vector<float> ones (128);

        for (int b = 0; b < 40; ++b) // 40 blocks of 128 frames: about 107 ms
        {
            if (b == 2)
                engine.setTargetGainDb (-6.0f);

            std::fill (ones.begin(), ones.end(), 1.0f);
            float* channels[] = { ones.data() };
            engine.process (channels, 1, 128);
            output.insert (output.end(), ones.begin(), ones.end());

            for (auto& r : drain (queue))
                for (int i = 0; i < r.datagram.frames; ++i)
                    sent.push_back (r.datagram.sample (i));
        }

        const int glideStart = 2 * 128, glideFrames = (int) std::lround (tap::TapEngine::glideSeconds * 48000.0);
        EXPECT_EQ (output[(size_t) glideStart - 1], 1.0f);
        EXPECT_NEAR (toDb (output[(size_t) (glideStart + glideFrames)]), -6.0f, 0.001f) << "there after 30 ms";
        EXPECT_NEAR (toDb (output.back()), -6.0f, 0.001f);

        const float largestStep = (1.0f - std::pow (10.0f, -6.0f / 20.0f)) / (float) glideFrames;

        for (size_t i = 1; i < output.size(); ++i)
        {
            ASSERT_LE (output[i], output[i - 1]) << i;
            ASSERT_LE (output[i - 1] - output[i], largestStep * 1.01f) << "no zipper step at " << i;
        }

        ASSERT_EQ (sent.size(), output.size());
        EXPECT_EQ (sent, role == tap::monitorOnlyRole ? std::vector<float> (output.size(), 1.0f) : output);
    }
}

TEST (TapEngine, GainsOutsideTheFaderRangeAreClampedAndNonFiniteOnesIgnored)
{
    tap::DatagramQueue queue;
    tap::TapEngine engine (queue);

    // In turn, with the gain each leaves. A non-finite gain comes after one inside the range, so
    // that ignoring it and clamping it to an end of the range give different answers.
    const std::pair<float, float> cases[] = { { -6.5f, -6.5f }, { INFINITY, -6.5f }, { -INFINITY, -6.5f }, { NAN, -6.5f },
                                              { -200.0f, -60.0f }, { 40.0f, 12.0f }, { NAN, 12.0f } };

    for (auto [sent, held] : cases)
    {
        engine.setTargetGainDb (sent);
        EXPECT_EQ (engine.getTargetGainDb(), held) << sent;
    }
}

//==============================================================================
TEST (TapSettings, TheSavedStateKeepsIdNameAndRole)
{
    tap::TapSettings settings;
    settings.id = tap::TapSettings::makeRandomId();
    settings.name = juce::String::fromUTF8 (u8"人声 <主唱> & \"伴\"");
    settings.role = 7;

    const auto state = settings.toState();
    const auto restored = tap::TapSettings::fromState (state.getData(), state.getSize());
    ASSERT_TRUE (restored.has_value());
    EXPECT_EQ (restored->id, settings.id);
    EXPECT_EQ (restored->name, juce::String::fromUTF8 (u8"人声 <主唱> & 伴")) << "quotes would break the NAME message";
    EXPECT_EQ (restored->role, 7);
    EXPECT_NE (tap::TapSettings::makeRandomId(), settings.id);

    // Anything that is not our state, or whose id cannot be read back, leaves the instance as it is.
    const char* refused[] = { "", "garbage", "<Other id=\"00000000000000000000000000000000\"/>",
                              "<TideLarkTap id=\"0123\" role=\"1\"/>", "<TideLarkTap id=\"0123456789ABCDEF0123456789abcdef\"/>" };

    for (auto* text : refused)
        EXPECT_FALSE (tap::TapSettings::fromState (text, std::strlen (text)).has_value()) << text;
}

//==============================================================================
namespace
{
    struct LinkedTap : public ReceiverFixture
    {
        std::unique_ptr<TapLink> makeLink (const juce::String& name, int role, std::optional<wire::TapId> id = {})
        {
            tap::TapSettings settings;
            settings.id = id.value_or (tap::TapSettings::makeRandomId());
            settings.name = name;
            settings.role = role;
            auto link = std::make_unique<TapLink> (settings, TapLink::Ports { ports.audio, ports.control });
            link->getEngine().prepare (48000.0, 128);
            link->start();
            return link;
        }

        /** Plays `blocks` stereo blocks of a constant through the link's engine, as a host would. */
        static void play (TapLink& link, float value, int blocks)
        {
            std::vector<float> left (128), right (128);

            for (int b = 0; b < blocks; ++b)
            {
                std::fill (left.begin(), left.end(), value);
                std::fill (right.begin(), right.end(), value / 2);
                float* channels[] = { left.data(), right.data() };
                link.getEngine().process (channels, 2, 128);
                juce::Thread::sleep (2);
            }
        }

        ChannelState* channelOf (TapLink& link, const std::function<bool (ChannelState&)>& until)
        {
            const auto idText = wire::idToText (link.getSettings().id);
            ChannelState* channel = nullptr;
            pumpUntil ([&] { channel = receiver->findChannel (idText); return channel != nullptr && until (*channel); }, 3000);
            return channel;
        }
    };
} // namespace

TEST_F (LinkedTap, TwoTapsAnnounceThemselvesStreamAndFollowTheirStreamGains)
{
    auto vocal = makeLink ("Lead Vocal", 1);
    auto bus = makeLink ("Bus", 6);
    EXPECT_NE (vocal->getControlPort(), bus->getControlPort());
    EXPECT_GT (vocal->getControlPort(), 0);

    play (*vocal, 0.5f, 20);
    play (*bus, 0.25f, 20);

    auto* v = channelOf (*vocal, [] (auto& c) { return c.role == 1 && c.getNumQueued() > 0 && c.tapLevelDb > -10.0f; });
    auto* b = channelOf (*bus, [] (auto& c) { return c.role == 6 && c.isBroadcast && c.getNumQueued() > 0; });
    ASSERT_NE (v, nullptr);
    ASSERT_NE (b, nullptr);
    EXPECT_EQ (v->getName(), "Lead Vocal");
    EXPECT_EQ (v->controlPort, vocal->getControlPort());
    EXPECT_EQ (b->controlPort, bus->getControlPort());
    EXPECT_EQ (v->channels, 2);
    EXPECT_EQ (v->hostBlock, 128);
    EXPECT_EQ (b->hostBlock, 128);
    EXPECT_NEAR (v->tapLevelDb, toDb (0.5f), 0.1f) << "LVL carries the levels of the stream";
    EXPECT_NEAR (v->tapLevel2Db, toDb (0.25f), 0.1f);

    // The mixer's heartbeat lights the lamp; its stream gain reaches only the tap it names.
    EXPECT_TRUE (pumpUntil ([&] { return vocal->isMixerAlive() && bus->isMixerAlive(); }, 3000));
    receiver->sendStreamGain (*v, -6.0);
    EXPECT_TRUE (pumpUntil ([&] { return vocal->getEngine().getTargetGainDb() == -6.0f; }, 2000));
    EXPECT_EQ (bus->getEngine().getTargetGainDb(), 0.0f);

    play (*vocal, 0.5f, 30);
    EXPECT_TRUE (pumpUntil ([&] { return std::abs (v->tapLevelDb - toDb (0.25f)) < 0.1f; }, 2000)) << v->tapLevelDb.load();

    // A renamed tap announces its new name; a tap that goes says BYE.
    auto settings = vocal->getSettings();
    settings.name = "Dry";
    vocal->setSettings (settings);
    EXPECT_NE (channelOf (*vocal, [] (auto& c) { return c.getName() == "Dry"; }), nullptr);

    bus.reset();
    EXPECT_TRUE (pumpUntil ([&] { return b->controlPort == 0 && ! b->active; }, 2000)) << "retired";
}

TEST_F (LinkedTap, AMixerThatComesLaterFindsTheTapAndAMonitorOnlyTapIsHeldLow)
{
    // The tap starts while nothing listens; then a mixer appears on the ports it announces to.
    const auto later = ports;
    receiver.reset();
    auto monitor = makeLink ("Click", 7);
    EXPECT_EQ (monitor->getEngine().getTargetGainDb(), -60.0f) << "held low before any mixer speaks";
    juce::Thread::sleep (1200);

    receiver = std::make_unique<UdpReceiver> (later);
    receiver->startThread();
    const auto start = juce::Time::getMillisecondCounter();
    auto* channel = channelOf (*monitor, [] (auto& c) { return c.role == 7 && c.controlPort > 0; });
    ASSERT_NE (channel, nullptr);
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 2000u);
    EXPECT_EQ (channel->getName(), "Click");

    // It follows what the mixer sends, and the mixer's heartbeat holds it at -60 dB.
    receiver->sendStreamGain (*channel, -20.0);
    EXPECT_TRUE (pumpUntil ([&] { return monitor->getEngine().getTargetGainDb() == -20.0f; }, 2000));
    EXPECT_TRUE (pumpUntil ([&] { return monitor->getEngine().getTargetGainDb() == -60.0f; }, 3000));
}

TEST_F (LinkedTap, AGainThatIsNoFiniteNumberLeavesTheGainWhereItIs)
{
    // No mixer: only the messages sent here reach the tap, which starts held at -60 dB.
    receiver.reset();
    auto monitor = makeLink ("Click", tap::monitorOnlyRole);
    const auto idText = wire::idToText (monitor->getSettings().id);
    const auto gain = [&] { return monitor->getEngine().getTargetGainDb(); };
    TestTap mixer (juce::String::repeatedString ("0", 32));

    // Each token in turn, with the gain it leaves: a valid one is applied (and held to the tap's
    // range), any other must not move the gain during the time given to it.
    const std::pair<const char*, float> cases[] = {
        { "nan", -60.0f }, { "NaN", -60.0f }, { "inf", -60.0f }, { "-infinity", -60.0f }, { "dB", -60.0f },
        { "-", -60.0f },   { "1e999", -60.0f }, { "-20", -20.0f }, { "nan", -20.0f }, { "-1e999", -20.0f },
        { "-7.5dB", -7.5f }, { "300", 12.0f }, { "inf", 12.0f },
    };

    float held = gain();
    ASSERT_EQ (held, -60.0f);

    for (auto [token, expected] : cases)
    {
        mixer.sendText (monitor->getControlPort(), "SET_STREAM_GAIN " + idText + " " + token);

        if (expected != held)
            EXPECT_TRUE (pumpUntil ([&] { return gain() == expected; }, 2000)) << token << ": " << gain();
        else
            EXPECT_FALSE (pumpUntil ([&] { return gain() != expected; }, 200)) << token << " moved the gain to " << gain();

        held = gain();
    }
}

//==============================================================================
TEST (TapIdClaim, ASecondClaimerTakesAFreshIdAndAReleasedIdCanBeClaimedAgain)
{
    const auto id = tap::TapSettings::makeRandomId();
    tap::IdClaim first, second, third, idle;
    EXPECT_FALSE (tap::IdClaim::isHeldElsewhere (id));

    EXPECT_EQ (first.claim (id), id);
    EXPECT_TRUE (tap::IdClaim::isHeldElsewhere (id));
    EXPECT_TRUE (tap::IdClaim::isHeldElsewhere (id)) << "testing an id takes nothing";

    const auto fresh = second.claim (id);
    EXPECT_NE (fresh, id);
    EXPECT_TRUE (second.holdsAnId());
    EXPECT_TRUE (tap::IdClaim::isHeldElsewhere (fresh));

    first.release();
    EXPECT_FALSE (tap::IdClaim::isHeldElsewhere (id));
    EXPECT_EQ (third.claim (id), id);

    // A claimer that never claimed holds nothing; a new claim lets the old id go.
    EXPECT_FALSE (idle.holdsAnId());
    const auto other = tap::TapSettings::makeRandomId();
    EXPECT_EQ (third.claim (other), other);
    EXPECT_FALSE (tap::IdClaim::isHeldElsewhere (id));
}

TEST_F (LinkedTap, TwoLiveTapsWithOneIdBecomeTwoTapsAndOnlyAPlayingTapHoldsItsId)
{
    const auto shared = tap::TapSettings::makeRandomId();
    const auto sharedText = wire::idToText (shared);
    auto first = makeLink ("First", 1, shared);
    play (*first, 0.5f, 10);
    auto* one = channelOf (*first, [] (auto& c) { return c.getNumQueued() > 0; });
    ASSERT_NE (one, nullptr);

    // A copy of the first (a duplicated track): it plays under an id of its own, and neither
    // takes the first's channel over nor retires it.
    auto second = makeLink ("Second", 1, shared);
    play (*second, 0.25f, 10);
    EXPECT_TRUE (pumpUntil ([&] { return second->getSettings().id != shared; }, 2000));
    auto* two = channelOf (*second, [] (auto& c) { return c.getNumQueued() > 0 && c.getName() == "Second"; });
    ASSERT_NE (two, nullptr);
    EXPECT_NE (two, one);
    pumpUntil ([] { return false; }, 300);
    EXPECT_TRUE (one->active.load());
    EXPECT_EQ (one->controlPort, first->getControlPort());
    EXPECT_EQ (one->getName(), "First");
    EXPECT_EQ (receiver->findChannel (sharedText), one);

    // The fresh id is the tap's from now on, in what a host saves; a standalone keeps the given one.
    const auto saved = tap::TapSettings::fromState (second->getSettings().toState().getData(), second->getSettings().toState().getSize());
    EXPECT_EQ (saved->id, second->getSettings().id);
    EXPECT_EQ (second->getSettingsAsGiven().id, shared);
    EXPECT_EQ (second->getSettingsAsGiven().name, "Second");

    // A tap that is made and started but never plays (as a host makes one while it loads a
    // session) costs the playing tap of its id nothing, neither while it lives nor as it goes.
    const auto loaded = tap::TapSettings::makeRandomId();
    auto transient = makeLink ("Loaded", 1, loaded);
    juce::Thread::sleep (50);
    auto real = makeLink ("Loaded", 1, loaded);
    play (*real, 0.5f, 10);
    auto* channel = channelOf (*real, [&] (auto& c) { return c.getNumQueued() > 0 && c.controlPort == real->getControlPort(); });
    ASSERT_NE (channel, nullptr);
    EXPECT_EQ (real->getSettings().id, loaded);
    transient.reset();
    pumpUntil ([] { return false; }, 300);
    EXPECT_TRUE (channel->active.load()) << "the tap that never played said no BYE";
    EXPECT_EQ (channel->controlPort, real->getControlPort());

    // Once the first has gone, its id is free for the next tap that plays with it.
    first.reset();
    auto third = makeLink ("Third", 1, shared);
    play (*third, 0.5f, 10);
    EXPECT_NE (channelOf (*third, [] (auto& c) { return c.getNumQueued() > 0 && c.getName() == "Third"; }), nullptr);
    EXPECT_EQ (third->getSettings().id, shared);
}
