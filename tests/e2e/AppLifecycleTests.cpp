#include "support/AppProcess.h"
#include "support/TestTap.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
    bool haveDisplay()
    {
        return std::getenv ("DISPLAY") != nullptr;
    }

    /** Announces the tap until the running app answers with SET_BLOCK. */
    bool announceUntilAnswered (TestTap& tap, const juce::String& name, int timeoutMs)
    {
        return pumpUntil ([&]
                          {
                              tap.sendText (wire::controlPort, "NAME " + tap.idText + " " + name + " " + juce::String (tap.getPort()));
                              return tap.waitFor ([] (auto& m) { return m.startsWith ("SET_BLOCK "); }, 1, 200);
                          },
                          timeoutMs);
    }

    int countWindowsTitled (const juce::String& title)
    {
        const auto ids = runCommand ("xdotool search --name '^" + title + "$' 2>/dev/null").trim();
        return ids.isEmpty() ? 0 : juce::StringArray::fromLines (ids).size();
    }
} // namespace

#define REQUIRE_DISPLAY() \
    if (! haveDisplay()) \
    GTEST_SKIP() << "needs an X server (the test command starts Xvfb)"

//==============================================================================
TEST (AppLifecycle, ScreenshotReplacesTheFileAndQuits)
{
    REQUIRE_DISPLAY();
    AppSandbox sandbox;
    auto shot = sandbox.root.getChildFile ("shot.png");
    shot.replaceWithText (juce::String::repeatedString ("stale bytes ", 20000));

    AppProcess app (sandbox, { "--autostart-sim", "--auto-quit-after", "9000", "--screenshot", shot.getFullPathName() });
    ASSERT_TRUE (app.waitForExit (20000));
    EXPECT_EQ (app.getExitCode(), 0);
    EXPECT_LT (app.getRunTimeMs(), 8500u) << "the screenshot quits at 3.5 s, before the auto-quit";

    juce::FileInputStream in (shot);
    ASSERT_TRUE (in.openedOk());
    juce::PNGImageFormat png;
    ASSERT_TRUE (png.canUnderstand (in)) << "the old contents were replaced, not appended to";
    in.setPosition (0);
    const auto image = png.decodeImage (in);
    EXPECT_EQ (image.getWidth(), 1180);
    EXPECT_EQ (image.getHeight(), 600);
}

TEST (AppLifecycle, TapsHearBlockSizeHeartbeatHoldAndNeutralGainsAtExit)
{
    REQUIRE_DISPLAY();
    AppSandbox sandbox;
    TestTap tap ("11" + juce::String::repeatedString ("0", 30));
    TestTap held ("22" + juce::String::repeatedString ("0", 30));

    AppProcess app (sandbox, { "--auto-quit-after", "5000" });
    ASSERT_TRUE (announceUntilAnswered (tap, "Vocal", 4000));
    ASSERT_TRUE (announceUntilAnswered (held, "Monitor", 2000));

    held.sendText (wire::controlPort, "ROLE " + held.idText + " 7");
    const auto hold = "SET_STREAM_GAIN " + held.idText + " -60.00";
    EXPECT_TRUE (held.waitFor ([&] (auto& m) { return m == hold; }, 1, 1000));
    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m == "APPALIVE"; }, 2, 3000));

    ASSERT_TRUE (app.waitForExit (10000));
    EXPECT_EQ (app.getExitCode(), 0);

    const auto neutral = "SET_STREAM_GAIN " + tap.idText + " 0.00";
    EXPECT_TRUE (tap.waitFor ([&] (auto& m) { return m == neutral; }, 1, 500)) << "every tap is reset to 0 dB at exit";

    for (auto& m : held.getTexts())
        EXPECT_FALSE (m.endsWith (" 0.00")) << "monitor-only taps stay held";

    for (auto& m : tap.getMessages())
        EXPECT_EQ (m.senderPort, wire::controlPort);
}

TEST (AppLifecycle, ASecondStartRaisesTheFirstAndLeavesItsTapsAlone)
{
    REQUIRE_DISPLAY();
    AppSandbox sandbox;
    TestTap tap ("33" + juce::String::repeatedString ("0", 30));

    AppProcess first (sandbox, { "--auto-quit-after", "9000" });
    ASSERT_TRUE (announceUntilAnswered (tap, "Vocal", 4000));
    ASSERT_TRUE (pumpUntil ([] { return countWindowsTitled ("TideLark") == 1; }, 4000));

    std::atomic<bool> streaming { true };
    std::thread audio ([&]
                       {
                           while (streaming)
                           {
                               tap.sendAudio (wire::audioPort, std::vector<float> (256, 0.1f), 1);
                               std::this_thread::sleep_for (std::chrono::milliseconds (5));
                           }
                       });

    tap.clear();
    AppProcess second (sandbox, {});
    const bool secondQuit = second.waitForExit (2000);
    streaming = false;
    audio.join();

    ASSERT_TRUE (secondQuit) << "the second start must quit at once";
    EXPECT_EQ (second.getExitCode(), 0);
    EXPECT_EQ (countWindowsTitled ("TideLark"), 1);

    for (auto& m : tap.getMessages())
    {
        EXPECT_EQ (m.text, "APPALIVE") << "the second instance must send the tap nothing";
        EXPECT_EQ (m.senderPort, wire::controlPort);
    }

    // The first instance still owns its control port alone: every announcement is answered.
    tap.clear();

    for (int i = 0; i < 5; ++i)
        tap.sendText (wire::controlPort, "NAME " + tap.idText + " Vocal " + juce::String (tap.getPort()));

    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m.startsWith ("SET_BLOCK "); }, 5, 2000));
    EXPECT_TRUE (first.isRunning());
}

TEST (AppLifecycle, OpensTheOutputAndLogsTheStartupLine)
{
    REQUIRE_DISPLAY();

    if (std::getenv ("TIDELARK_NO_JACK") != nullptr || runCommand ("jack_lsp 2>/dev/null").isEmpty())
        GTEST_SKIP() << "needs a running JACK server (the test command starts one)";

    AppSandbox sandbox;
    TestTap tap ("44" + juce::String::repeatedString ("0", 30));
    AppProcess app (sandbox, { "--auto-quit-after", "3000" });

    ASSERT_TRUE (announceUntilAnswered (tap, "Vocal", 4000));
    ASSERT_TRUE (app.waitForExit (10000));

    const auto log = sandbox.tmp.getChildFile ("tidelark_audio_diag.log").loadFileAsString();
    EXPECT_TRUE (log.startsWith ("default outputs:\n  system\nall outputs:\n")) << log;
    EXPECT_TRUE (log.contains ("\nopened=system\ntype=JACK\nbuffer=128\n")) << log;
    EXPECT_TRUE (log.endsWith ("\nSTARTUP type=JACK name=system buffer=128 rate=48000 outChans=2\n")) << log;
    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m == "SET_BLOCK 128"; }, 1, 100));
}

TEST (AppLifecycle, WithoutAnyDeviceTheWindowAndTheLinkStillRun)
{
    REQUIRE_DISPLAY();
    AppSandbox sandbox;
    TestTap tap ("55" + juce::String::repeatedString ("0", 30));

    // A JACK server name that nobody runs, and no sound card: nothing can be opened.
    setenv ("JACK_DEFAULT_SERVER", "tidelark-test-no-such-server", 1);
    AppProcess app (sandbox, { "--auto-quit-after", "3000" });
    unsetenv ("JACK_DEFAULT_SERVER");

    EXPECT_TRUE (announceUntilAnswered (tap, "Vocal", 4000)) << "the link runs";
    EXPECT_TRUE (pumpUntil ([] { return countWindowsTitled ("TideLark") == 1; }, 3000));
    ASSERT_TRUE (app.waitForExit (10000));

    const auto log = sandbox.tmp.getChildFile ("tidelark_audio_diag.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("\nopened=\n")) << log;
    EXPECT_FALSE (log.contains ("STARTUP")) << log;
}
