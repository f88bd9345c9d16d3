/*
 * Drives wire::TapClient with no socket and no real clock. A callback collects each text the
 * client sends, the times are plain millisecond arguments, and the mixer's side is played by
 * passing parsed messages to receive(). The tests therefore check exact timing limits and exact
 * message texts without waiting.
 */
#include "link/TapClient.h"
#include "link/WireProtocol.h"

#include <gtest/gtest.h>

namespace
{
    const std::string idText = "00112233445566778899aabbccddeeff";

    struct RecordingClient
    {
        std::vector<std::string> sent;
        // The callback captures this, so a RecordingClient must stay where it was built: a copy
        // would still write to the first one's list.
        wire::TapClient client { [this] (const std::string& text) { sent.push_back (text); } };

        int count (const std::string& keyword) const
        {
            int n = 0;

            // rfind from position 0 matches only at the start of the text, and the added space
            // stops a keyword from counting longer ones that begin with it.
            for (auto& text : sent)
                n += text.rfind (keyword + " ", 0) == 0 ? 1 : 0;

            return n;
        }
    };
} // namespace

TEST (TapClient, AnnouncesAgainEverySecondOnlyWhileTheMixerIsSilent)
{
    RecordingClient r;
    r.client.setIdentity ({ idText, "Bus", 6, true, 40000 });

    // 4096 ms before the 32-bit wrap, so t0 + 4500 is 404: the silence from the beat at t0 + 1500
    // is measured across the wrap.
    const uint32_t t0 = 0xfffff000u; // the counter wraps on the way
    ASSERT_TRUE (r.client.announceIfDue (t0));
    EXPECT_EQ (r.sent, (std::vector<std::string> { "NAME " + idText + " Bus 40000", "BROADCAST " + idText, "ROLE " + idText + " 6" }));

    // No mixer yet: once a second.
    EXPECT_FALSE (r.client.announceIfDue (t0 + 999));
    EXPECT_TRUE (r.client.announceIfDue (t0 + 1000));
    EXPECT_EQ (r.count ("NAME"), 2);

    // A mixer that beats keeps it quiet, until it has been silent for more than 3 s.
    r.client.receive (wire::readMixerMessage ("APPALIVE"), t0 + 1500);
    EXPECT_TRUE (r.client.isMixerAlive (t0 + 1500));

    // At 4500 the last beat is exactly 3000 ms old and still counts; at 4501 it no longer does.
    for (uint32_t dt = 2000; dt <= 4500; dt += 100)
        EXPECT_FALSE (r.client.announceIfDue (t0 + dt)) << dt;

    EXPECT_FALSE (r.client.isMixerAlive (t0 + 4501));
    EXPECT_TRUE (r.client.announceIfDue (t0 + 4501));
    EXPECT_EQ (r.count ("NAME"), 3);

    // A new identity is announced at once.
    r.client.receive (wire::readMixerMessage ("APPALIVE"), t0 + 4600);
    r.client.setIdentity ({ idText, "Renamed", 1, false, 40000 });
    EXPECT_TRUE (r.client.announceIfDue (t0 + 4700));
    EXPECT_EQ (r.sent.back(), "ROLE " + idText + " 1");
    // Four announcements went out, but the renamed identity has its broadcast flag off and adds no
    // BROADCAST.
    EXPECT_EQ (r.count ("BROADCAST"), 3);
}

TEST (TapClient, HostBlockFollowsEachAnnouncementAndLevelsEvery33Ms)
{
    RecordingClient r;
    r.client.setIdentity ({ idText, "Vocal", 1, false, 40000 });
    r.client.announce (1000);
    // Neither the 0 nor the repeated 256 sends anything, hence a count of 1.
    r.client.sendHostBlockIfChanged (0);
    r.client.sendHostBlockIfChanged (256);
    r.client.sendHostBlockIfChanged (256);
    EXPECT_EQ (r.sent.back(), "HOSTBLOCK " + idText + " 256");
    EXPECT_EQ (r.count ("HOSTBLOCK"), 1);

    // Announcing forgets the last block size sent, so an unchanged 256 goes out again.
    r.client.announce (2000);
    r.client.sendHostBlockIfChanged (256);
    EXPECT_EQ (r.count ("HOSTBLOCK"), 2);

    ASSERT_TRUE (r.client.levelsDue (2000));
    r.client.sendLevels (-6.04, -120.0, 2000);
    EXPECT_EQ (r.sent.back(), "LVL " + idText + " -6.0 -120.0");
    EXPECT_FALSE (r.client.levelsDue (2032));
    EXPECT_TRUE (r.client.levelsDue (2033));

    r.client.sendBye();
    EXPECT_EQ (r.sent.back(), "BYE " + idText);
}

TEST (TapClient, TakesTheStreamGainForItsOwnIdAndReadsSetBlock)
{
    RecordingClient r;
    r.client.setIdentity ({ idText, "Vocal", 1, false, 40000 });

    EXPECT_EQ (r.client.receive (wire::readMixerMessage ("SET_STREAM_GAIN " + juce::String (idText) + " -6.5"), 0), -6.5f);
    EXPECT_EQ (r.client.receive (wire::readMixerMessage ("SET_STREAM_GAIN " + juce::String (idText) + " 300"), 0), wire::maxStreamGainDb);
    EXPECT_FALSE (r.client.receive (wire::readMixerMessage ("SET_STREAM_GAIN " + juce::String (idText) + " nan"), 0));
    EXPECT_FALSE (r.client.receive (wire::readMixerMessage ("SET_STREAM_GAIN ffffffffffffffffffffffffffffffff -6"), 0));
    // Gain messages, even an accepted one, do not count as a sign of life from the mixer.
    EXPECT_FALSE (r.client.isMixerAlive (0));

    const auto block = wire::readMixerMessage (wire::makeSetBlockMessage (512));
    EXPECT_EQ (block.kind, wire::MixerMessage::Kind::setBlock);
    EXPECT_EQ (block.frames, 512);
    EXPECT_EQ (wire::readMixerMessage ("SET_BLOCK").kind, wire::MixerMessage::Kind::other);
}
