// The mixer as a streamer meets it: the real binary in an X server, playing through JACK's dummy
// backend, fed by taps on real loopback sockets, worked with real pointer events, and judged by
// what a recording of its output holds.

#include "style/FaderLaw.h"
#include "style/Roles.h"
#include "support/AppTest.h"
#include "support/EndToEnd.h"
#include "support/TapPlayer.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace e2e;

namespace
{
    // Where things are in the 1180 × 600 content: a strip's top edge (header 76, then the page's
    // and the viewport's 4 pixels), and the controls inside a strip.
    constexpr int stripTop = 84;
    constexpr int monitorFaderTop = 214, monitorFaderHeight = 242;
    constexpr int liveFaderTop = 96, liveFaderHeight = 360;

    juce::Point<int> faderThumb (int slot, double db, bool livePage)
    {
        const int top = livePage ? liveFaderTop : monitorFaderTop;
        const float h = (float) (livePage ? liveFaderHeight : monitorFaderHeight);
        return { 120 * slot + 64, stripTop + top + juce::roundToInt (FaderTravel::thumbY (dbToFaderPos (db), h)) };
    }

    juce::Point<int> muteButton (int slot) { return { 120 * slot + 35, stripTop + 77 }; }
    juce::Point<int> soloButton (int slot) { return { 120 * slot + 85, stripTop + 77 }; }
    juce::Point<int> panKnob (int slot) { return { 120 * slot + 60, stripTop + 179 }; }
    juce::Point<int> stripGrip (int slot) { return { 120 * slot + 60, stripTop + 144 }; }
    const juce::Point<int> liveModeButton { 200, 38 };

    /** The value the fader law gives after dragging a fader (a monitor one unless told) from
        0 dB by dy pixels. */
    double lawAfterDrag (int dy, int faderHeight = monitorFaderHeight)
    {
        const double travel = (FaderTravel::bottomFraction - FaderTravel::topFraction) * faderHeight;
        return std::round (faderPosToDb ((float) (dbToFaderPos (0.0) - dy / travel)) * 10.0) / 10.0;
    }

    juce::String id (const char* hexPrefix) { return juce::String (hexPrefix).paddedRight ('0', 32); }

    juce::var readJson (const AppSandbox& sandbox, const char* name)
    {
        return juce::JSON::parse (sandbox.settingsFile (name));
    }

    juce::var savedChannel (const juce::var& json, const juce::String& channelId)
    {
        if (auto* channels = json["channels"].getArray())
            for (auto& c : *channels)
                if (c["id"].toString() == channelId)
                    return c;

        return {};
    }

    struct Levels
    {
        double left, right;
    };

    Levels toneLevels (const std::vector<std::vector<float>>& channels, double frequency)
    {
        return { medianToneLevel (channels[0], frequency), medianToneLevel (channels[1], frequency) };
    }

    constexpr float centre = 0.70710678f; // a mono tap in the middle: cos 45° on each side
} // namespace

/** Every test here listens to the program's output. */
class MixerPages : public JackAppTest
{
};

//==============================================================================
TEST_F (MixerPages, TheSimulatorIsHeardAtTheFirstRunLevels)
{
    ASSERT_TRUE (startApp ({ "--autostart-sim", "--auto-quit-after", "7000" }));

    // The start-up hold ends 2.5 s after start; the recording covers it and what follows.
    auto channels = record (4);
    ASSERT_EQ (channels.size(), 2u);
    ASSERT_GT (channels[0].size(), 150000u);

    // Where the sound begins, the hold was released; judge the second after its fade-in.
    size_t onset = 0;

    while (onset < channels[0].size() && std::abs (channels[0][onset]) < 1e-3f)
        ++onset;

    ASSERT_LT (onset + 53000, channels[0].size()) << "the output was still held";

    for (auto& side : channels)
        side = std::vector<float> (side.begin() + (long) onset + 2400, side.begin() + (long) onset + 50400);

    // Four mono tones at 0 dB each, in the middle; the live bus (their mix) held at -60 dB. Had it
    // not been held, each tone would come out about 3 dB too loud.
    const std::pair<double, double> tones[] = { { 440.0, 0.30 }, { 660.0, 0.16 }, { 880.0, 0.10 }, { 220.0, 0.34 } };

    for (auto [frequency, amplitude] : tones)
    {
        const auto level = toneLevels (channels, frequency);
        EXPECT_NEAR (toDb (level.left / (amplitude * centre)), 0.0, 1.0) << frequency << " Hz, left";
        EXPECT_NEAR (toDb (level.right / (amplitude * centre)), 0.0, 1.0) << frequency << " Hz, right";
    }

    EXPECT_TRUE (app->waitForExit (15000));
    EXPECT_FALSE (sandbox.config.getChildFile ("Corvane/monitorLayout.json").exists()) << "first-run defaults are not saved until the user touches the mix";
    EXPECT_TRUE (sandbox.config.getChildFile ("Corvane/streamLayout.json").existsAsFile());
}

//==============================================================================
TEST_F (MixerPages, AMixAnEngineerCanCheckByEarAndARestartKeeps)
{
    TapPlayer taps;
    const auto vocalId = id ("a1"), musicId = id ("a5");
    taps.add (vocalId, "Vocal", 1, 1, TapPlayer::sine (1000.0, 0.25f));
    taps.add (musicId, "Music", 5, 1, TapPlayer::sine (1500.0, 0.25f));
    taps.start();

    ASSERT_TRUE (startApp ({ "--auto-quit-after", "120000" }));
    waitMs (3000); // past the start-up hold

    const double reference = 0.25 * centre;
    auto recording = record (2);
    ASSERT_EQ (recording.size(), 2u);

    for (double f : { 1000.0, 1500.0 })
    {
        const auto level = toneLevels (recording, f);
        EXPECT_NEAR (toDb (level.left / reference), 0.0, 0.5) << f;
        EXPECT_NEAR (toDb (level.right / reference), 0.0, 0.5) << f;
    }

    // The vocal's fader (the first strip) dragged 40 pixels down.
    window.drag (faderThumb (0, 0.0, false), faderThumb (0, 0.0, false) + juce::Point<int> (0, 40), 4);
    waitMs (400);
    const double faderDb = (double) savedChannel (readJson (sandbox, "monitorLayout.json"), vocalId)["monitorDb"];
    EXPECT_NEAR (faderDb, lawAfterDrag (40), 0.051) << "the fader law, for 40 pixels";
    EXPECT_LT (faderDb, -5.0);

    recording = record (2);
    EXPECT_NEAR (toDb (toneLevels (recording, 1000.0).left / reference), faderDb, 0.5);
    EXPECT_NEAR (toDb (toneLevels (recording, 1500.0).left / reference), 0.0, 0.5);

    // Mute silences it; solo on the other leaves only that one.
    window.click (muteButton (0));
    waitMs (300);
    recording = record (1);
    EXPECT_LT (toDb (toneLevels (recording, 1000.0).left / reference), -60.0);
    EXPECT_NEAR (toDb (toneLevels (recording, 1500.0).left / reference), 0.0, 0.5);
    window.click (muteButton (0));

    window.click (soloButton (1));
    waitMs (300);
    recording = record (1);
    EXPECT_LT (toDb (toneLevels (recording, 1000.0).right / reference), -60.0) << "not soloed: silent";
    EXPECT_NEAR (toDb (toneLevels (recording, 1500.0).right / reference), 0.0, 0.5);
    window.click (soloButton (1));

    // Hard left: nothing of the vocal on the right.
    window.drag (panKnob (0), panKnob (0) - juce::Point<int> (58, 0), 4);
    waitMs (400);
    EXPECT_EQ ((double) savedChannel (readJson (sandbox, "monitorLayout.json"), vocalId)["pan"], -1.0);
    recording = record (1);
    EXPECT_NEAR (toDb (toneLevels (recording, 1000.0).left / 0.25), faderDb, 0.5) << "all of it on the left";
    EXPECT_LT (toDb (toneLevels (recording, 1000.0).right / 0.25), -60.0);

    // A restart brings the mix back.
    app.reset();

    // The killed client leaves JACK's graph only once the server notices; a new one started
    // before that is renamed ("TideLark-01") and its ports would not be found.
    ASSERT_TRUE (pumpUntil ([] { return runJackTool ("jack_lsp 2>/dev/null").indexOf ("TideLark:") < 0; }, 10000));
    ASSERT_TRUE (startApp ({ "--auto-quit-after", "120000" }));
    waitMs (3000);
    recording = record (2);
    EXPECT_NEAR (toDb (toneLevels (recording, 1000.0).left / 0.25), faderDb, 0.5);
    EXPECT_LT (toDb (toneLevels (recording, 1000.0).right / 0.25), -60.0);
    EXPECT_NEAR (toDb (toneLevels (recording, 1500.0).right / reference), 0.0, 0.5);
}

//==============================================================================
TEST_F (MixerPages, DelayPanAndMasterComeBackFromTheSavedLayout)
{
    const auto delayedId = id ("b1"), directId = id ("b2"), referenceLeftId = id ("b3"), referenceRightId = id ("b4");
    sandbox.config.getChildFile ("Corvane").createDirectory();
    sandbox.config.getChildFile ("Corvane/monitorLayout.json").replaceWithText (R"({ "masterDb": -6, "masterMuted": false, "masterPan": 0, "balance": 0,
        "channels": [ { "id": ")" + delayedId + R"(", "role": 3, "monitorDb": 0, "pan": -1, "delayMs": 10 },
                      { "id": ")" + directId + R"(", "role": 3, "monitorDb": 0, "pan": 1, "delayMs": 0 },
                      { "id": ")" + referenceLeftId + R"(", "role": 3, "monitorDb": 0, "pan": -1, "delayMs": 0 },
                      { "id": ")" + referenceRightId + R"(", "role": 3, "monitorDb": 0, "pan": 1, "delayMs": 0 } ] })");

    // The same noise from two taps in the same moment; one is heard 10 ms later. Beside them, a
    // reference pair with a noise of its own and no delay, which shows where two undelayed taps
    // sit against each other in this run.
    TapPlayer taps;
    taps.add (delayedId, "Late", 3, 1, TapPlayer::noise (0.2f));
    taps.add (directId, "Direct", 3, 1, TapPlayer::noise (0.2f));
    taps.add (referenceLeftId, "Left", 3, 1, TapPlayer::noise (0.2f, 0xC0FFEEull));
    taps.add (referenceRightId, "Right", 3, 1, TapPlayer::noise (0.2f, 0xC0FFEEull));
    taps.start();

    ASSERT_TRUE (startApp ({ "--auto-quit-after", "30000" }));
    waitMs (3000);
    const auto recording = record (2);
    ASSERT_EQ (recording.size(), 2u);

    // Each side holds both noises, each half its power, so each pair's peak of the correlation
    // is near 0.5, and where a pair is missing it is near 0. In the first seconds each tap is
    // read through its own resampler while its control settles, so two taps of one sender can
    // sit a fraction of a sample apart and drift by a sample or so: the peak is gathered over
    // the lags beside it, and the delay is read against the reference pair. A tap that runs dry
    // for a moment (a block another tap of the sender still had) comes back at its own depth and
    // can play off its partner from then on: the pairs are read in quarter seconds, and the delay
    // is the median over those in which both pairs line up.
    std::vector<int> delays;
    std::vector<float> left, right;

    for (size_t start = 12000; start + 12000 <= recording[0].size(); start += 12000)
    {
        const std::vector<float> l (recording[0].begin() + (long) start, recording[0].begin() + (long) start + 12000);
        const std::vector<float> r (recording[1].begin() + (long) start, recording[1].begin() + (long) start + 12000);
        const auto [referenceLag, referenceMatch] = correlationPeak (r, l, -64, 64, 3);
        const auto [lag, match] = correlationPeak (r, l, 480 - 64, 480 + 64, 3);

        if (std::min (referenceMatch, match) > 0.3)
        {
            delays.push_back (lag - referenceLag);
            left.insert (left.end(), l.begin(), l.end());
            right.insert (right.end(), r.begin(), r.end());
        }
    }

    ASSERT_GE (delays.size(), 2u) << "the delayed pair lines up 10 ms apart";
    std::nth_element (delays.begin(), delays.begin() + (long) delays.size() / 2, delays.end());
    EXPECT_LE (std::abs (delays[delays.size() / 2] - 480), 2) << "10 ms at 48 kHz: " << delays[delays.size() / 2];

    // Two independent noises on each side add their powers. A tap read through the resampler
    // keeps what lies below 20 kHz; a sixth of a white noise's power lies above, so it can read
    // up to 0.8 dB low while the taps settle.
    const double noiseRms = std::sqrt (2.0) * 0.2 / std::sqrt (3.0);
    EXPECT_NEAR (toDb (rms (left) / noiseRms), -6.4, 0.6) << "the master is back at -6 dB";
    EXPECT_NEAR (toDb (rms (right) / noiseRms), -6.4, 0.6);
}

//==============================================================================
TEST_F (MixerPages, LiveModeHearsTheStreamAndSendsTheFaderToTheTap)
{
    TapPlayer taps;
    const auto vocalId = id ("c1"), busId = id ("c6");
    auto& vocal = taps.add (vocalId, "Vocal", 1, 1, TapPlayer::sine (1000.0, 0.25f));
    taps.add (busId, "Bus", 6, 1, TapPlayer::sine (2000.0, 0.25f), true);
    taps.start();

    ASSERT_TRUE (startApp ({ "--auto-quit-after", "60000" }));
    waitMs (3000);

    window.click (liveModeButton);
    waitMs (300);
    const auto recording = record (1);
    EXPECT_NEAR (toDb (toneLevels (recording, 2000.0).left / (0.25 * centre)), 0.0, 0.5) << "the broadcast tap";
    EXPECT_LT (toDb (toneLevels (recording, 1000.0).left / (0.25 * centre)), -60.0) << "only the broadcast tap";

    // The live page lists the vocal first (by role), then the live bus.
    vocal.clear();
    window.drag (faderThumb (0, 0.0, true), faderThumb (0, 0.0, true) + juce::Point<int> (0, 30), 1);
    ASSERT_TRUE (vocal.waitFor ([] (auto& m) { return m.startsWith ("SET_STREAM_GAIN "); }, 1, 2000));
    waitMs (300);

    juce::StringArray gains;

    for (auto& text : vocal.getTexts())
        if (text.startsWith ("SET_STREAM_GAIN "))
            gains.add (text);

    ASSERT_EQ (gains.size(), 1) << gains.joinIntoString (" | ");
    const double sent = gains[0].fromLastOccurrenceOf (" ", false, false).getDoubleValue();
    EXPECT_NEAR (sent, lawAfterDrag (30, liveFaderHeight), 0.051) << "the fader law, for 30 pixels of the live fader";
    EXPECT_LT (sent, -1.0);
    EXPECT_NEAR ((double) savedChannel (readJson (sandbox, "streamLayout.json"), vocalId)["streamDb"], sent, 0.006);
}

//==============================================================================
TEST_F (MixerPages, SavedStreamGainsReachTapsThatConnectLate)
{
    const auto earlyId = id ("d1"), lateId = id ("d4");
    sandbox.config.getChildFile ("Corvane").createDirectory();
    sandbox.config.getChildFile ("Corvane/streamLayout.json").replaceWithText (R"({ "masterDb": -3, "masterMuted": false,
        "channels": [ { "id": ")" + earlyId + R"(", "streamDb": -6 }, { "id": ")" + lateId + R"(", "streamDb": -9.5 } ] })");

    ASSERT_TRUE (startApp ({ "--auto-quit-after", "40000" }));
    const auto started = juce::Time::getMillisecondCounter();

    // The file's time to the nanosecond (juce::File gives whole seconds here).
    const auto layoutFile = sandbox.config.getChildFile ("Corvane/streamLayout.json");
    auto writtenAt = [&] { return std::filesystem::last_write_time (layoutFile.getFullPathName().toStdString()); };

    TapPlayer early;
    waitMs (2000);
    auto& earlyTap = early.add (earlyId, "Early", 1, 1, TapPlayer::sine (500.0, 0.1f));
    const auto beforeEarly = writtenAt();
    early.start();
    EXPECT_TRUE (earlyTap.waitFor ([&] (auto& m) { return m == "SET_STREAM_GAIN " + earlyId + " -6.00"; }, 1, 3000));

    // Meanwhile the page saves (the early tap is new to what it last saved) and keeps the absent
    // one. The file holds the same values as before, so the save shows only in its time.
    waitMs (1000);
    EXPECT_GT (writtenAt(), beforeEarly) << "saved once the early tap came";
    EXPECT_EQ ((double) savedChannel (readJson (sandbox, "streamLayout.json"), lateId)["streamDb"], -9.5);
    EXPECT_EQ ((double) savedChannel (readJson (sandbox, "streamLayout.json"), earlyId)["streamDb"], -6.0);

    TapPlayer late;
    waitMs ((int) (20000 - (juce::Time::getMillisecondCounter() - started)));
    auto& lateTap = late.add (lateId, "Late", 4, 1, TapPlayer::sine (700.0, 0.1f));
    late.start();
    EXPECT_TRUE (lateTap.waitFor ([&] (auto& m) { return m == "SET_STREAM_GAIN " + lateId + " -9.50"; }, 1, 3000)) << "20 s after start";
}

//==============================================================================
namespace
{
    /** Pixels of a role's badge colour in a strip slot's badge, in a screenshot of the content. */
    int badgePixels (const juce::Image& image, int slot, juce::Colour colour)
    {
        int count = 0;

        for (int y = stripTop + 108; y < stripTop + 138; ++y)
            for (int x = 120 * slot + 12; x < 120 * slot + 108; ++x)
            {
                const auto c = image.getPixelAt (x, y);
                count += std::abs (c.getRed() - colour.getRed()) + std::abs (c.getGreen() - colour.getGreen()) + std::abs (c.getBlue() - colour.getBlue()) < 40 ? 1 : 0;
            }

        return count;
    }
} // namespace

TEST_F (MixerPages, TheSimulatorsFiveStripsStandInRoleOrder)
{
    const auto shot = sandbox.root.getChildFile ("simulator.png");
    AppProcess app (sandbox, { "--autostart-sim", "--auto-quit-after", "20000", "--screenshot", shot.getFullPathName() });
    ASSERT_TRUE (app.waitForExit (15000));
    const auto image = juce::ImageFileFormat::loadFrom (shot);
    ASSERT_TRUE (image.isValid());

    // Vocal, dry vocal, effects, accompaniment, live bus; nothing after them.
    const int roleOfSlot[] = { 1, 2, 4, 5, 6 };

    for (int slot = 0; slot < 5; ++slot)
        EXPECT_GT (badgePixels (image, slot, roles::colour (roleOfSlot[slot])), 10) << "slot " << slot;

    for (int role : { 1, 4, 5, 6 })
        EXPECT_EQ (badgePixels (image, 5, roles::colour (role)), 0) << "a sixth strip, role " << role;

    // The logs written 30 times a second stay off unless asked for.
    ASSERT_TRUE (sandbox.logs().getChildFile ("tidelark_audio_diag.log").existsAsFile()) << "the logs are where the test looks";
    EXPECT_FALSE (sandbox.logs().getChildFile ("firstrun2_diag.log").exists());
}

TEST_F (MixerPages, DraggingAStripReordersAndARestartKeepsTheOrder)
{
    TapPlayer taps;
    const auto effectsId = id ("e4"), musicId = id ("e5");
    taps.add (effectsId, "Effects", 4, 1, TapPlayer::sine (300.0, 0.1f));
    taps.add (musicId, "Music", 5, 1, TapPlayer::sine (400.0, 0.1f));
    taps.start();

    const auto orderFile = sandbox.config.getChildFile ("Corvane/channelOrder.json");
    {
        ASSERT_TRUE (startApp ({ "--auto-quit-after", "60000" }));
        waitMs (1500);

        window.drag (stripGrip (0), stripGrip (0) + juce::Point<int> (6, 0), 2);
        waitMs (300);
        EXPECT_FALSE (orderFile.exists()) << "6 pixels do not start a drag";

        window.drag (stripGrip (0), stripGrip (0) + juce::Point<int> (170, 0), 6);

        // The drop is handled once the app has caught up with the pointer, later on a loaded machine.
        for (int waited = 0; waited < 5000 && ! juce::JSON::parse (orderFile).isArray(); waited += 100)
            waitMs (100);

        const auto order = juce::JSON::parse (orderFile);
        ASSERT_TRUE (order.isArray());
        EXPECT_EQ (order[0].toString(), musicId);
        EXPECT_EQ (order[1].toString(), effectsId);
        app.reset();
    }

    const auto shot = sandbox.root.getChildFile ("order.png");
    AppProcess again (sandbox, { "--auto-quit-after", "20000", "--screenshot", shot.getFullPathName() });
    ASSERT_TRUE (again.waitForExit (15000));
    const auto image = juce::ImageFileFormat::loadFrom (shot);
    ASSERT_TRUE (image.isValid());

    const juce::Colour effects (0xFF5AA8C7), music (0xFF8F9F6A);
    EXPECT_GT (badgePixels (image, 0, music), 10) << "the accompaniment is now first";
    EXPECT_EQ (badgePixels (image, 0, effects), 0);
    EXPECT_GT (badgePixels (image, 1, effects), 10);
}
