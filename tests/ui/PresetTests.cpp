/*
 * Follows a preset from the mix to a file and back: saving, applying by id or role, refusing files
 * that hold nothing usable, and exporting. Values are set directly in the channel records, and a
 * page method then writes or reads the JSON file. The toasts are checked beside the mix, since a
 * message of success must not appear when nothing was applied.
 */
#include "ui/PageFixture.h"

using Presets = PageFixture;

TEST_F (Presets, SaveThenCustomGivesTheSavedMixBack)
{
    auto& vocal = channel (1, 1);
    auto& music = channel (2, 5);
    music.setName (utf8 (u8"伴奏"));
    auto& page = makeMonitorPage();
    page.refreshNow();

    // None of these values is a default, so finding them again later cannot be luck.
    vocal.monitorDb = -5.5f;
    vocal.pan = -0.4f;
    vocal.delayMs = 20.0f;
    vocal.streamDb = -3.0f;
    music.monitorDb = 2.0f;
    engine.masterDbB = -7.0f;
    page.savePreset(); // writes the stored preset, then offers the export dialog
    page.loadPreset(); // a new dialog replaces the first
    ASSERT_TRUE (settingsFile ("preset.json").existsAsFile());

    const auto preset = readSettings ("preset.json");
    EXPECT_EQ ((double) preset["masterDb"], -7.0);
    const auto text = settingsFile ("preset.json").loadFileAsString();
    EXPECT_EQ (preset["channels"][1]["name"].toString(), utf8 (u8"伴奏"));
    // The keys are listed in the order expected in the file. Each is compared with the one before
    // it, and as indexOf() finds the first occurrence, it is the first channel's object that is
    // checked.
    const char* keys[] = { "\"id\"", "\"name\"", "\"monitorDb\"", "\"streamDb\"", "\"delayMs\"", "\"pan\"", "\"role\"" };

    for (size_t i = 1; i < std::size (keys); ++i)
        EXPECT_LT (text.indexOf (keys[i - 1]), text.indexOf (keys[i])) << keys[i];

    // Moves the mix away from the preset, or the checks below would pass without anything being
    // applied.
    vocal.monitorDb = 0.0f;
    vocal.pan = 0.0f;
    vocal.delayMs = 0.0f;
    music.monitorDb = -30.0f;
    engine.masterDbB = 0.0f;
    // Drops the messages of the first run and of saving, so that only the scene's own toast
    // remains.
    toasts.clear();

    page.applyCustomScene();
    EXPECT_EQ (vocal.monitorDb, -5.5f);
    // -0.4 has no exact binary form and goes through text, so a tiny difference is allowed. -5.5
    // is exact and can be compared directly.
    EXPECT_FLOAT_EQ (vocal.pan, -0.4f);
    EXPECT_EQ (vocal.delayMs, 20.0f);
    EXPECT_EQ (music.monitorDb, 2.0f);
    EXPECT_EQ (engine.masterDbB, -7.0f);
    EXPECT_TRUE (page.touched);
    EXPECT_EQ (toasts, juce::StringArray (utf8 (u8"已应用自定义预设")));
}

TEST_F (Presets, MatchByIdThenRoleWithValuesHeldToTheirRanges)
{
    // A tap with a real socket, because this test also checks what is sent out. Waiting for its
    // SET_BLOCK message makes sure the receiver has dealt with the announcement before a preset is
    // applied.
    TestTap vocalTap (idFor (1));
    vocalTap.sendText (receiver.getControlPort(), "NAME " + vocalTap.idText + " Vocal " + juce::String (vocalTap.getPort()));
    ASSERT_TRUE (vocalTap.waitFor ([] (auto& m) { return m.startsWith ("SET_BLOCK"); }, 1, 2000));

    // The same id as the announced tap, so this is its record and not a second one.
    auto& vocal = channel (1, 1);
    auto& musicA = channel (3, 5);
    auto& musicB = channel (4, 5);
    auto& musicC = channel (5, 5);
    auto& other = channel (6, 0);
    auto& held = channel (7, 7);
    receiver.holdMonitorOnlyTaps();
    // Values the preset does not contain, to show which channels it passes over.
    other.monitorDb = -11.0f;
    musicC.monitorDb = -12.0f;
    vocal.pan = 0.25f;

    const auto preset = settingsFile ("mine.json");
    preset.getParentDirectory().createDirectory();
    // "ffff" and "eeee" belong to no channel here, so they go by role 5 to the first two
    // accompaniments, and 5.0 counts as 5. The third accompaniment finds no object left. Out of
    // range are -80, 40, -70, -7 and 1e6, which are held to -60, 12, -60, -1 and 300.
    preset.replaceWithText (R"({ "masterDb": -80, "channels": [
        { "id": "ffff", "role": 5, "monitorDb": -1 },
        { "id": "eeee", "role": 5.0, "monitorDb": -2, "pan": -7, "delayMs": 1e6 },
        { "id": ")" + vocal.id + R"(", "monitorDb": 40, "streamDb": -70, "pan": 1e999 },
        { "id": "dddd", "role": 0, "monitorDb": -3 },
        { "id": "cccc", "role": -1, "monitorDb": -3 },
        { "id": ")" + held.id + R"(", "monitorDb": -4, "streamDb": 0 },
        [ "not", "an", "object" ] ] })");

    auto& page = makeMonitorPage();
    page.touched = true;
    EXPECT_TRUE (page.applyPresetFile (preset));

    EXPECT_EQ (vocal.monitorDb, 12.0f) << "matched by id, clamped";
    EXPECT_EQ (vocal.streamDb, -60.0f);
    EXPECT_EQ (vocal.pan, 0.25f) << "a pan that is not finite counts as missing";
    EXPECT_TRUE (vocalTap.waitFor ([&] (auto& m) { return m == "SET_STREAM_GAIN " + vocal.id + " -60.00"; }, 1, 1000));
    EXPECT_EQ (musicA.monitorDb, -1.0f) << "the first accompaniment, by role";
    EXPECT_EQ (musicB.monitorDb, -2.0f) << "the second, one object each";
    EXPECT_EQ (musicB.pan, -1.0f);
    EXPECT_EQ (musicB.delayMs, 300.0f);
    EXPECT_EQ (musicC.monitorDb, -12.0f);
    EXPECT_EQ (other.monitorDb, -11.0f) << "role 0 and below match by id only";
    EXPECT_EQ (held.monitorDb, -4.0f);
    EXPECT_EQ (held.streamDb, 0.0f);
    EXPECT_FALSE (held.streamGainPending) << "a held monitor-only tap is never opened into the stream";
    EXPECT_EQ (engine.masterDbB, -60.0f);

    // Without "streamDb" nothing goes to the tap; without "monitorDb" the level is 0 dB.
    vocalTap.clear();
    // The messages received so far were cleared first, so the earlier gain command cannot be
    // mistaken for a new one.
    preset.replaceWithText (R"({ "channels": [ { "id": ")" + vocal.id + R"(", "pan": 0.5 } ] })");
    EXPECT_TRUE (page.applyPresetFile (preset));
    EXPECT_EQ (vocal.monitorDb, 0.0f);
    EXPECT_EQ (vocal.pan, 0.5f);
    // Silence can only be shown by waiting, so this line takes the full 300 ms when all is well.
    EXPECT_FALSE (vocalTap.waitFor ([] (auto& m) { return m.startsWith ("SET_STREAM_GAIN"); }, 1, 300));

    // Two objects for one id: each is applied in turn, so the later one stands.
    preset.replaceWithText (R"({ "channels": [ { "id": ")" + vocal.id + R"(", "monitorDb": -5 },
                                               { "id": ")" + vocal.id + R"(", "monitorDb": -7 } ] })");
    EXPECT_TRUE (page.applyPresetFile (preset));
    EXPECT_EQ (vocal.monitorDb, -7.0f);
}

TEST_F (Presets, NothingToApplyIsNeverReportedAsApplied)
{
    auto& vocal = channel (1, 1);
    auto& page = makeMonitorPage();
    page.touched = true;

    page.applyCustomScene();
    EXPECT_EQ (toasts, juce::StringArray (utf8 (u8"还没有保存过预设")));

    // Three ways to hold no preset: JSON that is cut off, valid JSON that is a list and not an
    // object, and a blank file. The level of -3 must survive each of them, both as a scene and as
    // a loaded file.
    for (auto* text : { "{ \"channels\": [ ", "[ 1, 2 ]", " " })
    {
        toasts.clear();
        writeSettings ("preset.json", text);
        vocal.monitorDb = -3.0f;
        page.applyCustomScene();
        EXPECT_TRUE (toasts.isEmpty()) << text << toasts.joinIntoString ("/");
        EXPECT_EQ (vocal.monitorDb, -3.0f) << text;

        page.finishLoadPreset (settingsFile ("preset.json"));
        EXPECT_TRUE (toasts.isEmpty()) << "a file that could not be applied is not reported as loaded";
    }

    writeSettings ("preset.json", juce::String::repeatedString ("[", 5000) + juce::String::repeatedString ("]", 5000));
    EXPECT_FALSE (page.applyPresetFile (settingsFile ("preset.json"))) << "deep nesting is refused before it is parsed";

    // An empty channel list is still a proper preset, so this one is applied and reported.
    writeSettings ("preset.json", "{ \"channels\": [] }");
    page.finishLoadPreset (settingsFile ("preset.json"));
    EXPECT_EQ (toasts, juce::StringArray (utf8 (u8"已加载预设：preset.json")));

    toasts.clear();
    page.finishLoadPreset (settingsFile ("gone.json"));
    EXPECT_TRUE (toasts.isEmpty()) << "a file that vanished: nothing happens";
}

TEST_F (Presets, ExportAddsJsonOnlyToANameWithoutExtension)
{
    channel (1, 1);
    auto& page = makeMonitorPage();
    const auto preset = page.buildPreset();

    // The "export" folder is not created here, so saving has to create it.
    page.finishSavePreset (sandbox.root.getChildFile ("export/mix"), preset);
    page.finishSavePreset (sandbox.root.getChildFile ("export/mix.txt"), preset);
    // An empty juce::File is what a cancelled file chooser returns. It must neither write nor show
    // a toast, which is why only two toasts are expected.
    page.finishSavePreset ({}, preset);

    EXPECT_TRUE (sandbox.root.getChildFile ("export/mix.json").existsAsFile());
    EXPECT_TRUE (sandbox.root.getChildFile ("export/mix.txt").existsAsFile());
    EXPECT_FALSE (sandbox.root.getChildFile ("export/mix").exists());
    EXPECT_EQ (toasts, strings ({ utf8 (u8"已保存预设：mix.json"), utf8 (u8"已保存预设：mix.txt") }));
    // Compared as text, because two juce::var objects are equal only if they share the same
    // object.
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (sandbox.root.getChildFile ("export/mix.json"))), juce::JSON::toString (preset));
}

TEST_F (Presets, APresetHoldsTheChannelsWorthKeepingNotEveryIdHeard)
{
    // Ids that only ever sent levels fill the registry; two taps are real.
    for (int n = 100; n < 100 + 1000; ++n)
        receiver.getOrCreateChannel (wire::textToId (idFor (n)), 1, 48000.0);

    auto& vocal = channel (1, 1);
    auto& music = channel (2, 5);
    vocal.monitorDb = -3.0f;
    // Both conditions matter: the tap has been silent for a minute, so only the flag on the next
    // line speaks for keeping it.
    music.lastSeenMs = juce::Time::getMillisecondCounter() - 60000; // gone, but its mix was chosen
    music.monitorDbSet = true;

    auto& page = makeMonitorPage();
    const auto preset = page.buildPreset();
    const auto* channels = preset["channels"].getArray();
    ASSERT_NE (channels, nullptr);
    // More than 1000 ids were offered, so the preset has to choose and cannot simply list the
    // registry.
    EXPECT_LE (channels->size(), BPage::maxPresetChannels);

    juce::StringArray ids;

    for (auto& c : *channels)
        ids.add (c["id"].toString());

    EXPECT_TRUE (ids.contains (vocal.id));
    EXPECT_TRUE (ids.contains (music.id));
}
