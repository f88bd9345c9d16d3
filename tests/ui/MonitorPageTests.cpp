/*
 * Puts BPage through its life with a mix: first-run defaults, a saved layout, scenes, taps that
 * come and go, and floods of ids. The mix lives in the channel records of the receiver and in the
 * engine, and monitorLayout.json holds the saved copy. Most tests set up channels, build the page
 * and call refreshNow(), which applies stored values, rebuilds strips and saves what changed. A
 * layout from an earlier run has to be written before the page is built.
 */
#include "ui/PageFixture.h"

using MonitorPage = PageFixture;

// The defaults replace whatever the records held, but they are not written to disk until the user
// moves something.
TEST_F (MonitorPage, FirstRunDefaultsAndTheirToastOnceThenSavedOnlyOnceTouched)
{
    // The bus is created before the vocal, so the strip order checked below cannot come from the
    // order of creation.
    auto& bus = channel (9, 6, true);
    auto& vocal = channel (1, 1);
    channel (7, 7); // monitor-only: no strip on this page
    vocal.monitorDb = -20.0f;
    vocal.pan = 0.5f;
    engine.masterDbB = -9.0f;

    auto& page = makeMonitorPage();

    for (int i = 0; i < 3; ++i)
        page.refreshNow();

    EXPECT_EQ (vocal.monitorDb, 0.0f);
    EXPECT_EQ (vocal.pan, 0.0f);
    EXPECT_EQ (bus.monitorDb, -60.0f);
    EXPECT_EQ (engine.masterDbB, 0.0f);
    EXPECT_EQ (toasts, juce::StringArray (utf8 (u8"监听模式：轨道 0dB，直播参考已关闭"))) << "once, however many refreshes";
    EXPECT_EQ (page.getStripIds(), juce::StringArray (vocal.id, bus.id)) << "vocal before the live bus; role 7 has no strip";
    EXPECT_FALSE (settingsFile ("monitorLayout.json").exists()) << "defaults are not a choice of the user's";

    // The synchronous notification marks the page as touched at once, and the refresh that follows
    // does the saving.
    page.getStrip (0).getFader().setValue (-6.0, juce::sendNotificationSync);
    page.refreshNow();
    EXPECT_TRUE (page.touched);
    EXPECT_NEAR ((double) savedChannel ("monitorLayout.json", vocal.id)["monitorDb"], -6.0, 1e-6);

    // Order and line ends are checked in the raw text, because they can't be seen in the parsed
    // object.
    const auto text = settingsFile ("monitorLayout.json").loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n")) << "CR LF line ends";
    EXPECT_LT (text.indexOf ("\"masterDb\""), text.indexOf ("\"masterMuted\""));
    EXPECT_LT (text.indexOf ("\"masterPan\""), text.indexOf ("\"balance\""));
    EXPECT_LT (text.indexOf ("\"balance\""), text.indexOf ("\"channels\""));
    // Asking for channel 7 again returns the record made above; only its id is needed here.
    EXPECT_NE (savedChannel ("monitorLayout.json", channel (7, 7).id), juce::var()) << "monitor-only taps are saved too";
}

TEST_F (MonitorPage, SavedLayoutByIdThenRoleClampedAndWaitingForLateTaps)
{
    // Every kind of odd value in one file: 40, -9, 5 and 99999 are out of range, 1e999 is too
    // large for a double and is not finite, one entry has no id, and the last one is not an object
    // at all. Id 3 belongs to a tap that has not been heard yet.
    writeSettings ("monitorLayout.json", R"({
        "masterDb": 40, "masterMuted": true, "masterPan": 1e999, "balance": -9,
        "channels": [
          { "id": ")" + idFor (1) + R"(", "role": 1, "monitorDb": -12, "pan": 5, "delayMs": 1e999 },
          { "role": 5, "monitorDb": -3, "pan": -0.25, "delayMs": 12 },
          { "id": ")" + idFor (3) + R"(", "role": 4, "monitorDb": -20, "pan": 0.5, "delayMs": 99999 },
          "not an object"
        ] })");

    auto& vocal = channel (1, 1);
    auto& accompaniment = channel (2, 5); // a new id: inherits the role entry
    // Starting values other than 0 make it visible that the two values that are not finite end up
    // as 0.
    vocal.delayMs = 7.0f;
    engine.masterPan = 0.3f;

    auto& page = makeMonitorPage();
    page.refreshNow();

    EXPECT_EQ (vocal.monitorDb, -12.0f);
    EXPECT_EQ (vocal.pan, 1.0f) << "clamped";
    EXPECT_EQ (vocal.delayMs, 0.0f) << "a value that is not finite counts as missing, and missing is 0";
    EXPECT_TRUE (vocal.monitorDbSet);
    EXPECT_EQ (accompaniment.monitorDb, -3.0f);
    EXPECT_EQ (accompaniment.delayMs, 12.0f);
    EXPECT_EQ (engine.masterDbB, 12.0f) << "clamped";
    EXPECT_TRUE (engine.masterMutedB);
    EXPECT_EQ (engine.masterPan, 0.0f) << "not finite: the default stays";
    EXPECT_EQ (page.balance, -6.0f) << "clamped";
    // A layout file exists, so this is not a first run and the toast about defaults must not
    // appear.
    EXPECT_TRUE (toasts.isEmpty());

    // The save right after keeps the absent tap's entry.
    const auto kept = savedChannel ("monitorLayout.json", idFor (3));
    ASSERT_TRUE (kept.isObject());
    EXPECT_EQ ((double) kept["monitorDb"], -20.0);
    // The test wrote 99999, so finding 300 also proves that the file was written anew and not just
    // left alone.
    EXPECT_EQ ((double) kept["delayMs"], 300.0) << "clamped to the longest delay the line holds";

    // It connects later in the run and gets its values.
    pumpUntil ([] { return false; }, 100);
    auto& effects = channel (3, 4);
    // Set to a value the file does not hold, so the -20 below can only come from the waiting
    // entry.
    effects.monitorDb = 0.0f;
    page.refreshNow();
    EXPECT_EQ (effects.monitorDb, -20.0f);
    EXPECT_EQ (effects.pan, 0.5f);
    EXPECT_EQ (effects.delayMs, 300.0f);

    // Values changed afterwards are the user's; the file is not applied twice.
    effects.monitorDb = -1.0f;
    page.refreshNow();
    EXPECT_EQ (effects.monitorDb, -1.0f);
    EXPECT_EQ ((double) savedChannel ("monitorLayout.json", idFor (3))["monitorDb"], -1.0);
}

TEST_F (MonitorPage, ARoleChangeRebuildsTheStrips)
{
    auto& c = channel (1, 5);
    auto& page = makeMonitorPage();
    page.refreshNow();
    ASSERT_EQ (page.getNumStrips(), 1);
    // The property marks this one component. It survives as long as the strip object does, and a
    // rebuilt strip comes without it.
    page.getStrip (0).getProperties().set ("seen", true);

    page.refreshNow();
    EXPECT_TRUE (page.getStrip (0).getProperties().contains ("seen")) << "nothing changed, nothing rebuilt";

    // Changed directly in the record, with no call to the page, so the refresh has to notice the
    // new role by itself.
    c.role = 6;
    page.refreshNow();
    EXPECT_FALSE (page.getStrip (0).getProperties().contains ("seen"));
}

TEST_F (MonitorPage, ScenesResetAndBalance)
{
    // Role r gets the id number 10 + r, so channel 11 is role 1 and channel 16 is role 6.
    const int roles[] = { 0, 1, 2, 3, 4, 5, 6, 7 };

    for (int role : roles)
        channel (10 + role, role, role == 6);

    auto& page = makeMonitorPage();
    page.refreshNow(); // first-run defaults, until the scene touches the mix

    // A common start of -7 dB shows which roles a scene leaves alone: 0 and 7 still have it in
    // both cases below.
    for (int role : roles)
        channel (10 + role, role).monitorDb = -7.0f;

    // The expected levels are indexed by role.
    struct Case
    {
        const char* scene;
        float expected[8];
    };

    // The two scenes are near opposites: "iem" sends role 6 to -60 and keeps roles 1 to 5 up,
    // while "live" raises role 6 to 0 and sends roles 1 to 5 to -60. The second case starts from
    // the levels the first one left.
    const Case cases[] = {
        { "iem", { -7.0f, 4.0f, -6.0f, 0.0f, 1.0f, -4.0f, -60.0f, -7.0f } },
        { "live", { -7.0f, -60.0f, -60.0f, -60.0f, -60.0f, -60.0f, 0.0f, -7.0f } },
    };

    for (auto& c : cases)
    {
        // Without a notification the page does not hear of the move, so its own balance is set
        // beside the slider. A scene has to clear both.
        page.getMasterStrip().getBalanceSlider().setValue (2.0, juce::dontSendNotification);
        page.balance = 2.0f;
        page.applyScene (c.scene);

        for (int role : roles)
            EXPECT_EQ (channel (10 + role, role).monitorDb, c.expected[role]) << c.scene << " role " << role;

        EXPECT_EQ (page.balance, 0.0f);
        EXPECT_EQ (page.getMasterStrip().getBalanceSlider().getValue(), 0.0);

        page.refreshNow();
        EXPECT_EQ ((double) savedChannel ("monitorLayout.json", idFor (11))["monitorDb"], c.expected[1]) << "saved within one refresh";
    }

    // The balance moves the finished vocal against the accompaniment, within the fader's range.
    channel (11, 1).monitorDb = -58.0f;
    channel (15, 5).monitorDb = 0.0f;
    // From a balance of 0 to 3 the vocal would fall to -58 - 3 = -61 and is held at -60, while the
    // accompaniment rises from 0 to 3.
    page.applyBalanceChange (3.0f);
    EXPECT_EQ (channel (11, 1).monitorDb, -60.0f);
    EXPECT_EQ (channel (15, 5).monitorDb, 3.0f);
    EXPECT_EQ (channel (12, 2).monitorDb, -60.0f) << "other roles stay";
    // Only the difference to the previous balance is applied, here -3. The vocal goes from -60 to
    // -57 and not back to -58, because the decibel lost at the limit is not remembered.
    page.applyBalanceChange (0.0f);
    EXPECT_EQ (channel (11, 1).monitorDb, -57.0f);
    EXPECT_EQ (channel (15, 5).monitorDb, 0.0f);

    auto& vocal = channel (11, 1);
    vocal.pan = -0.5f;
    vocal.delayMs = 25.0f;
    vocal.muted = true;
    channel (15, 5).solo = true;
    engine.masterDbB = -10.0f;
    engine.masterMutedB = true;
    // The values set above all differ from the defaults, so each expectation below shows a real
    // change, apart from the delay, which must stay.
    page.resetToDefaults();
    EXPECT_EQ (vocal.monitorDb, 0.0f);
    EXPECT_EQ (vocal.pan, 0.0f);
    EXPECT_FALSE (vocal.muted);
    EXPECT_FALSE (channel (15, 5).solo);
    EXPECT_EQ (vocal.delayMs, 25.0f) << "the reset keeps delays";
    EXPECT_EQ (channel (16, 6).monitorDb, -60.0f);
    EXPECT_EQ (engine.masterDbB, 0.0f);
    EXPECT_FALSE (engine.masterMutedB);
}

TEST_F (MonitorPage, MasterMuteAloneIsSavedAndAnUnchangedStateIsNotRewritten)
{
    channel (1, 1);
    auto& page = makeMonitorPage();
    // Set by hand in place of a user's move, since an untouched page writes no file.
    page.touched = true;
    page.refreshNow();
    ASSERT_TRUE (settingsFile ("monitorLayout.json").deleteFile());

    // The page compares with the state it saved last and not with the disk, so a deleted file
    // stays away until a value changes.
    page.refreshNow();
    EXPECT_FALSE (settingsFile ("monitorLayout.json").exists()) << "nothing changed";

    // No channel changes here, so the master mute has to be part of that comparison.
    engine.masterMutedB = true;
    page.refreshNow();
    EXPECT_TRUE ((bool) readSettings ("monitorLayout.json")["masterMuted"]);
}

TEST_F (MonitorPage, ASilentTapIsNotSavedOverAndOverAndKeepsItsEntry)
{
    auto& gone = channel (1, 1);
    channel (2, 5);
    auto& page = makeMonitorPage();
    page.touched = true;
    page.refreshNow();

    gone.monitorDb = -4.0f;
    page.refreshNow();
    // 16 seconds of silence is long enough for the page to drop the strip, which the count of one
    // confirms.
    gone.lastSeenMs = juce::Time::getMillisecondCounter() - 16000;
    page.refreshNow();
    EXPECT_EQ (page.getNumStrips(), 1);
    // Deleted once the strip is gone, so the next refresh shows whether a missing tap on its own
    // causes another write.
    ASSERT_TRUE (settingsFile ("monitorLayout.json").deleteFile());
    page.refreshNow();
    EXPECT_FALSE (settingsFile ("monitorLayout.json").exists());

    // A change to the other tap forces a write, and that write must still contain the entry of the
    // tap that fell silent.
    channel (2, 5).monitorDb = -2.0f;
    page.refreshNow();
    EXPECT_EQ ((double) savedChannel ("monitorLayout.json", gone.id)["monitorDb"], -4.0) << "the absent tap's entry is carried forward";
}

TEST_F (MonitorPage, ATapBackUnderANewIdTakesItsRolesMixFromTheLastRunNotFromATapLongGone)
{
    // A tap from long ago, sorting after the one heard now.
    writeSettings ("monitorLayout.json", R"({ "channels": [
          { "id": ")" + idFor (9) + R"(", "role": 1, "monitorDb": -30, "pan": 0, "delayMs": 0 } ] })");

    auto& vocal = channel (1, 1);
    makeMonitorPage().refreshNow();
    // The vocal first took -30 from the old entry by its role. Now the file will hold two entries
    // for role 1: -5 from this run and -30 from long ago.
    vocal.monitorDb = -5.0f;
    monitorPage->refreshNow();
    ASSERT_EQ ((double) savedChannel ("monitorLayout.json", vocal.id)["monitorDb"], -5.0);

    // The next run: the host gave the vocal tap a new id.
    vocal.lastSeenMs = juce::Time::getMillisecondCounter() - 16000;
    // Id 2 has no entry of its own, so its role decides. The entry used last wins, although id 9
    // sorts behind it.
    auto& newcomer = channel (2, 1);
    makeMonitorPage().refreshNow();
    EXPECT_EQ (newcomer.monitorDb, -5.0f);
}

TEST_F (MonitorPage, SwitchingBackFromLiveModeRestoresTheFile)
{
    auto& vocal = channel (1, 1);
    auto& page = makeMonitorPage();
    page.touched = true;
    vocal.monitorDb = -8.0f;
    page.refreshNow();

    // Stands for a level left behind by live mode. If the refresh saved before it applied the
    // file, this -30 would overwrite the -8.
    vocal.monitorDb = -30.0f;
    page.reapplySavedLayout();
    page.refreshNow();
    EXPECT_EQ (vocal.monitorDb, -8.0f);
}

TEST_F (MonitorPage, AFloodLeavesASmallLayoutThatKeepsTheRealTaps)
{
    // Each entry takes just under 100 characters, so 5000 of them make a file of about 490,000,
    // far above the limit of 65,536 bytes checked below.
    juce::StringArray entries;

    for (int n = 1; n <= 5000; ++n)
        entries.add (R"({ "id": ")" + idFor (0x100000 + n) + R"(", "role": 2, "monitorDb": -1, "pan": 0, "delayMs": 0 })");

    writeSettings ("monitorLayout.json", R"({ "masterDb": -2, "channels": [)" + entries.joinIntoString (", ") + "] }");

    // A real tap: it announced itself and streams.
    auto& vocal = channel (1, 1);
    // The announcement and the storage set this tap apart from ids that were merely heard.
    receiver.getRegistry().noteAnnounced (vocal);
    ASSERT_NE (receiver.getRegistry().provideStorage (vocal, juce::Time::getMillisecondCounter()), nullptr);
    auto& page = makeMonitorPage();
    page.refreshNow();
    vocal.monitorDb = -9.0f;
    // The level was written straight into the record, so the flag that marks it as chosen has to
    // be set by hand.
    vocal.monitorDbSet = true;

    // Two thousand ids heard at once, which then fall silent, as the vocal does.
    for (int n = 10; n < 2010; ++n)
        receiver.getRegistry().noteAnnounced (channel (n, 3));

    page.refreshNow();
    EXPECT_LT (settingsFile ("monitorLayout.json").getSize(), 64 * 1024);
    EXPECT_LE (page.getNumStrips(), StripPage::maxStrips);

    // The flood is looked up with findChannel(), since channel() would create missing records and
    // mark them as just heard. A null result is fine: the registry need not have kept every id.
    const auto silent = juce::Time::getMillisecondCounter() - 16000;

    for (int n = 10; n < 2010; ++n)
        if (auto* c = receiver.findChannel (idFor (n)))
            c->lastSeenMs = silent;

    vocal.lastSeenMs = silent;
    // A new tap with its own level makes the layout change, so this refresh writes the file while
    // the vocal and the flood are both silent.
    channel (2, 5).monitorDb = -4.0f;
    page.refreshNow();

    EXPECT_LT (settingsFile ("monitorLayout.json").getSize(), 64 * 1024);
    EXPECT_EQ ((double) savedChannel ("monitorLayout.json", vocal.id)["monitorDb"], -9.0) << "the real tap outlives the flood";
    EXPECT_EQ ((double) savedChannel ("monitorLayout.json", idFor (2))["monitorDb"], -4.0);
}

TEST_F (MonitorPage, RefreshesLookAtWhatTheyShowAndANewTapAddsOneStrip)
{
    // A registry full of ids that only sent levels, and three taps.
    for (int n = 100; n < 100 + ChannelRegistry::maxRecords; ++n)
        receiver.getOrCreateChannel (wire::textToId (idFor (n)), 1, 48000.0);

    // The registry has been filled to its limit, so these three can only get records if it makes
    // room for them.
    for (int n : { 1, 2, 3 })
        channel (n, n);

    auto& page = makeMonitorPage();
    page.refreshNow();
    ASSERT_EQ (page.getNumStrips(), 3);
    // The addresses identify the strips, so a strip that was destroyed and made again would
    // normally be noticed.
    std::vector<ChannelStrip*> before { &page.getStrip (0), &page.getStrip (1), &page.getStrip (2) };

    // While nothing changes, the timer's refreshes take no snapshot of the registry, but for
    // the one a second.
    const int passes = page.getNumFullPasses();
    // The condition is never true, so the loop runs for its full 400 ms. At one full pass a
    // second, at most one can fall into that time.
    pumpUntil ([] { return false; }, 400);
    EXPECT_LE (page.getNumFullPasses() - passes, 1);

    // A new tap: one strip more, the others stay.
    channel (4, 4);
    page.refreshNow();
    ASSERT_EQ (page.getNumStrips(), 4);

    // Looks for each old strip at any position, because a new tap may move its neighbours without
    // replacing them.
    for (auto* strip : before)
    {
        bool kept = false;

        for (int i = 0; i < page.getNumStrips(); ++i)
            kept = kept || &page.getStrip (i) == strip;

        EXPECT_TRUE (kept) << strip->getChannel().id;
    }
}
