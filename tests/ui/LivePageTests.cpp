/*
 * Drives the live page with fake taps that talk to the receiver over loopback UDP, and checks what
 * the page restores, sends and saves. A saved layout is written first, then the page is made, then
 * taps announce themselves; the tests follow the gains back to the taps and the values into the
 * layout file. Some tests write to channel records or backdate timestamps instead, which avoids
 * long waits. The last two load the page with thousands of ids and check that the strip count,
 * refresh time and file size stay bounded.
 */
#include "ui/PageFixture.h"

using LivePage = PageFixture;

namespace
{
    /** A tap that announces its NAME (with its port) and ROLE. */
    void announce (TestTap& tap, int role, int receiverPort, bool withName = true)
    {
        if (withName)
            tap.sendText (receiverPort, "NAME " + tap.idText + " Tap " + juce::String (tap.getPort()));

        // Sent after the NAME, so by the time the role is handled the port is normally known.
        // Without the NAME, the receiver learns the role but has no port to send gains to.
        tap.sendText (receiverPort, "ROLE " + tap.idText + " " + juce::String (role));
    }

    // Counts the gain messages the tap still holds; call clear() on the tap first to count only
    // new ones.
    int countGains (const TestTap& tap)
    {
        int n = 0;

        for (auto& text : tap.getTexts())
            n += text.startsWith ("SET_STREAM_GAIN ") ? 1 : 0;

        return n;
    }
} // namespace

TEST_F (LivePage, SavedGainsReachTapsWhenTheyAppearEvenBeforeTheirPortIsKnown)
{
    // The two taps cover both orders of arrival: the vocal sends its NAME first, the effects tap
    // its ROLE first. The saved -99 dB lies below the fader's range and must come back as -60.
    TestTap vocal (idFor (1)), effects (idFor (2));
    writeSettings ("streamLayout.json", R"({ "masterDb": -10, "masterMuted": true, "channels": [
        { "id": ")" + vocal.idText + R"(", "streamDb": -6 },
        { "id": ")" + effects.idText + R"(", "streamDb": -99 },
        { "id": "" , "streamDb": 3 } ] })");

    auto& page = makeLivePage();
    const int control = receiver.getControlPort();
    announce (vocal, 1, control);
    ASSERT_TRUE (vocal.waitFor ([&] (auto& m) { return m == "SET_STREAM_GAIN " + vocal.idText + " -6.00"; }, 1, 2000));

    // The effects tap is still unheard, so the master stays at 0 dB although -10 is saved.
    EXPECT_EQ (engine.masterDbA, 0.0f) << "the master waits for every saved tap (or 5 s)";
    EXPECT_FALSE (page.isRestoreComplete());
    EXPECT_EQ ((double) readSettings ("streamLayout.json")["masterDb"], -10.0) << "while it waits, the file keeps the saved master";

    // Its ROLE comes first: the gain is restored in the record and sent once the NAME brings a port.
    announce (effects, 4, control, false);
    ASSERT_TRUE (pumpUntil ([&] { return receiver.findChannel (effects.idText) != nullptr && receiver.findChannel (effects.idText)->streamDb == -60.0f; }, 2000))
        << "restored, clamped to the fader's range";
    // The record already holds -60 dB, but with no port known nothing can have been sent.
    EXPECT_EQ (countGains (effects), 0);
    announce (effects, 4, control);
    EXPECT_TRUE (effects.waitFor ([&] (auto& m) { return m == "SET_STREAM_GAIN " + effects.idText + " -60.00"; }, 1, 2000));

    ASSERT_TRUE (pumpUntil ([&] { return page.isRestoreComplete(); }, 1000)) << "every saved tap seen: the master comes back at once";
    EXPECT_EQ (engine.masterDbA, -10.0f);
    EXPECT_TRUE (engine.masterMutedA);
    EXPECT_EQ (page.getNumStrips(), 2);
}

TEST_F (LivePage, ALateTapGetsItsGainAndItsEntryIsKeptMeanwhile)
{
    TestTap vocal (idFor (1)), late (idFor (5));
    writeSettings ("streamLayout.json", R"({ "masterDb": -4, "channels": [
        { "id": ")" + vocal.idText + R"(", "streamDb": -2 },
        { "id": ")" + late.idText + R"(", "streamDb": -9.5 } ] })");

    auto& page = makeLivePage();
    announce (vocal, 1, receiver.getControlPort());
    // The late tap stays silent, so only the 5 s limit can complete the restore; 7 s leaves some
    // margin.
    ASSERT_TRUE (pumpUntil ([&] { return page.isRestoreComplete(); }, 7000)) << "the master is restored 5 s after start";
    EXPECT_EQ (engine.masterDbA, -4.0f);

    // Drops the gain received during the restore, so that the count at the end covers only what
    // follows.
    vocal.clear();
    // Changes the record directly, not through the fader. The refresh must save the new value
    // without sending the tap a gain.
    receiver.findChannel (vocal.idText)->streamDb = -1.0f;
    page.refreshNow();
    EXPECT_EQ ((double) savedChannel ("streamLayout.json", vocal.idText)["streamDb"], -1.0);
    EXPECT_EQ ((double) savedChannel ("streamLayout.json", late.idText)["streamDb"], -9.5) << "the absent tap's entry survives the save";

    announce (late, 5, receiver.getControlPort());
    EXPECT_TRUE (late.waitFor ([&] (auto& m) { return m == "SET_STREAM_GAIN " + late.idText + " -9.50"; }, 1, 2000));
    EXPECT_EQ (countGains (vocal), 0) << "a restored tap is not sent its gain again";
}

TEST_F (LivePage, MovingALiveFaderSendsOneGainAndIsSavedAtTheNextRefresh)
{
    TestTap bus (idFor (6)), dry (idFor (2));
    auto& page = makeLivePage();
    announce (bus, 6, receiver.getControlPort());
    bus.sendText (receiver.getControlPort(), "BROADCAST " + bus.idText);
    announce (dry, 2, receiver.getControlPort());
    // Two taps are announced but one strip is expected, since role 2 does not belong on this page.
    ASSERT_TRUE (pumpUntil ([&] { return page.getNumStrips() == 1; }, 2000)) << "the dry vocal has no strip here";
    page.getStrip (0).refresh();
    EXPECT_EQ (page.getStrip (0).getValueLabel().getText(), utf8 (u8"直播间 0.0 dB"));

    // Forgets earlier messages, so the count and the first text below belong to the fader move
    // alone.
    bus.clear();
    // The synchronous notification runs the fader's callback before setValue returns. The refresh
    // that follows must save the value without sending a second gain.
    page.getStrip (0).getFader().setValue (-0.1, juce::sendNotificationSync);
    EXPECT_TRUE (bus.waitFor ([&] (auto& m) { return m.startsWith ("SET_STREAM_GAIN"); }, 1, 1000));
    page.refreshNow();
    EXPECT_EQ (countGains (bus), 1);
    EXPECT_EQ (bus.getTexts().front(), "SET_STREAM_GAIN " + bus.idText + " -0.10");
    // Compared with a tolerance because -0.1 has no exact binary form and the record holds a
    // float.
    EXPECT_NEAR ((double) savedChannel ("streamLayout.json", bus.idText)["streamDb"], -0.1, 1e-6);

    const auto text = settingsFile ("streamLayout.json").loadFileAsString();
    // The order of the keys and the CRLF line ends are part of the file format being checked, not
    // just the values.
    EXPECT_LT (text.indexOf ("\"masterDb\""), text.indexOf ("\"masterMuted\""));
    EXPECT_LT (text.indexOf ("\"masterMuted\""), text.indexOf ("\"channels\""));
    EXPECT_TRUE (text.contains ("\r\n"));
}

TEST_F (LivePage, ReleasesTheStartupHoldAfterTwoAndAHalfSecondsOrWithAMonitorOnlyTap)
{
    // Starts the hold now, so the first refresh comes well before 2.5 s and must leave it on.
    engine.startupHoldSinceMs = juce::Time::getMillisecondCounter();
    auto& page = makeLivePage();
    page.refreshNow();
    EXPECT_TRUE (engine.startupHold);

    // A tap with role 7 ends the hold at once, without waiting for the time limit.
    channel (7, 7);
    page.refreshNow();
    EXPECT_FALSE (engine.startupHold);

    engine.startupHold = true;
    // Backdates the start by exactly 2500 ms instead of sleeping. The tap gets role 1 next, so
    // that only the elapsed time can end the hold.
    engine.startupHoldSinceMs = juce::Time::getMillisecondCounter() - 2500;
    channel (7, 1);
    page.refreshNow();
    EXPECT_FALSE (engine.startupHold);
}

//==============================================================================
namespace
{
    /** A local program that announces ids it makes up, from one socket. */
    void sprayRoles (int controlPort, int first, int count, int role)
    {
        // Port 0 lets the system pick a free port. The one socket sends for all the ids, and no
        // NAME is sent, so these ids never give a control port.
        juce::DatagramSocket socket (false);
        socket.bindToPort (0, wire::loopbackAddress);

        for (int n = first; n < first + count; ++n)
        {
            const auto text = "ROLE " + PageFixture::idFor (n) + " " + juce::String (role);
            socket.write (wire::loopbackAddress, controlPort, text.toRawUTF8(), (int) text.getNumBytesAsUTF8());

            if (n % 32 == 0)
                juce::Thread::sleep (1); // let the receiver keep up
        }
    }

    /** Sprays, then sends the last id again until the receiver has it (UDP may drop some). */
    bool sprayRolesUntilHeard (UdpReceiver& receiver, int first, int count, int role)
    {
        // Success proves only that the last id arrived; earlier ones may have been dropped, so
        // callers should not rely on an exact count.
        sprayRoles (receiver.getControlPort(), first, count, role);
        const auto last = PageFixture::idFor (first + count - 1);

        return pumpUntil ([&]
                          {
                              if (receiver.findChannel (last) != nullptr)
                                  return true;

                              sprayRoles (receiver.getControlPort(), first + count - 1, 1, role);
                              // Returning false keeps the pump polling, for up to 10 s, with one
                              // more try for the last id at each round.
                              return false;
                          },
                          10000);
    }

    /** The longest of `count` refreshes, in milliseconds. */
    double slowestRefresh (StripPage& page, int count)
    {
        // Takes the worst case rather than the average, because a single long refresh would
        // already freeze the interface.
        double slowest = 0.0;

        for (int i = 0; i < count; ++i)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            page.refreshNow();
            slowest = std::max (slowest, juce::Time::getMillisecondCounterHiRes() - start);
        }

        return slowest;
    }
} // namespace

TEST_F (LivePage, AFloodOfAnnouncedIdsMakesFewStripsFastAndASmallLayout)
{
    auto& page = makeLivePage();

    // A real tap that announced itself and streams.
    TestTap real (idFor (0x7000000));
    // This id lies far outside both sprayed ranges (1 to 3000 and 5001 to 8000), so the flood
    // cannot touch the real tap's record.
    real.sendText (receiver.getControlPort(), "NAME " + real.idText + " Vocal " + juce::String (real.getPort()));
    real.sendText (receiver.getControlPort(), "ROLE " + real.idText + " 1");
    ASSERT_TRUE (pumpUntil ([&] { auto* c = receiver.findChannel (real.idText); return c != nullptr && c->role == 1; }, 2000));
    auto& realChannel = *receiver.findChannel (real.idText);
    // Gives the channel storage for audio, which the sprayed ids never get. That is what sets the
    // real tap apart from them.
    ASSERT_NE (receiver.getRegistry().provideStorage (realChannel, juce::Time::getMillisecondCounter()), nullptr);
    page.refreshNow();
    ASSERT_EQ (page.getNumStrips(), 1);
    // Kept to compare addresses later: a strip that was destroyed and rebuilt would lose its state
    // even if it showed the same tap.
    auto* realStrip = &page.getStrip (0);

    // Thousands of ids that announce a live-page role and nothing more.
    ASSERT_TRUE (sprayRolesUntilHeard (receiver, 1, 3000, 1));

    EXPECT_LT (slowestRefresh (page, 5), 250.0) << "a refresh never takes long";
    EXPECT_LE (page.getNumStrips(), StripPage::maxStrips);
    EXPECT_TRUE (page.getStripIds().contains (real.idText));
    EXPECT_EQ (&page.getStrip (page.getStripIds().indexOf (real.idText)), realStrip) << "the real tap's strip was not rebuilt";

    // More of them while the strips are full: the page stays as it is.
    ASSERT_TRUE (sprayRolesUntilHeard (receiver, 5001, 3000, 4));
    EXPECT_LT (slowestRefresh (page, 5), 250.0);
    EXPECT_LE (page.getNumStrips(), StripPage::maxStrips);
    EXPECT_EQ (&page.getStrip (page.getStripIds().indexOf (real.idText)), realStrip);

    EXPECT_LT (settingsFile ("streamLayout.json").getSize(), 64 * 1024);
    EXPECT_TRUE (savedChannel ("streamLayout.json", real.idText).isObject());
}

TEST_F (LivePage, AFileLeftByAFloodIsWrittenBackSmallKeepingTheTapsHeard)
{
    juce::StringArray entries;

    // The ids start above 0x100000, so none of them equals ids 1 and 2, which are used as live
    // taps below.
    for (int n = 1; n <= 15811; ++n)
        entries.add (R"({ "id": ")" + idFor (0x100000 + n) + R"(", "streamDb": -1 })");

    writeSettings ("streamLayout.json", R"({ "masterDb": -3, "channels": [)" + entries.joinIntoString (", ") + "] }");
    // Makes sure the file really is oversized before the page reads it; otherwise the size check
    // at the end would prove little.
    ASSERT_GT (settingsFile ("streamLayout.json").getSize(), 900 * 1024);

    // A tap heard in this run, which then leaves.
    auto& vocal = channel (1, 1);
    auto& page = makeLivePage();
    page.refreshNow();
    // Changed and refreshed while the tap is still present, so its value is recorded before it
    // goes absent.
    vocal.streamDb = -7.0f;
    page.refreshNow();
    // Backdating the last contact by 16 s makes the tap count as gone without a real wait. The
    // second tap appears before the same refresh, which therefore has to save one absent and one
    // present tap.
    vocal.lastSeenMs = juce::Time::getMillisecondCounter() - 16000;
    channel (2, 5).streamDb = -2.0f;
    page.refreshNow();

    EXPECT_LT (settingsFile ("streamLayout.json").getSize(), 64 * 1024);
    EXPECT_EQ ((double) savedChannel ("streamLayout.json", vocal.id)["streamDb"], -7.0) << "the absent tap heard lately is kept first";
    EXPECT_EQ ((double) savedChannel ("streamLayout.json", idFor (2))["streamDb"], -2.0);
    // Cutting down the channel list must not cost the saved master level.
    EXPECT_EQ ((double) readSettings ("streamLayout.json")["masterDb"], -3.0);
}
