/*
 * Starts the real program in a sandbox and judges it from outside: by its exit code, its log and
 * screenshot files, its windows as X tools list them, and the messages it sends to taps that the
 * tests play themselves. Tests that use taps first announce them until the program answers, which
 * shows that the link is up, and then let the event under test happen, such as a timed quit, a
 * second start, a signal or a lost display. The taps belong to the test and outlive the program,
 * so gains sent during its exit can still be read after it has gone.
 */
#include "support/AppTest.h"
#include "support/TestTap.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
    /** Announces the tap until the running app answers with SET_BLOCK. */
    bool announceUntilAnswered (TestTap& tap, const juce::String& name, int timeoutMs)
    {
        // One announcement is not enough, because one sent before the program listens gets no
        // answer. Each round sends NAME again and gives the answer 200 ms, so a limit of 4000 ms
        // allows about 20 tries.
        return pumpUntil ([&]
                          {
                              tap.sendText (wire::controlPort, "NAME " + tap.idText + " " + name + " " + juce::String (tap.getPort()));
                              return tap.waitFor ([] (auto& m) { return m.startsWith ("SET_BLOCK "); }, 1, 200);
                          },
                          timeoutMs);
    }

    int countWindowsTitled (const juce::String& title, const juce::String& display = {})
    {
        // Without a display name the command runs on the test's own DISPLAY; with one, the
        // variable is set for this single shell command. xdotool takes the name as a pattern, so ^
        // and $ keep longer titles that merely contain this one out of the count. Its errors are
        // discarded, so a failed search also counts as 0.
        const auto prefix = display.isEmpty() ? juce::String() : "DISPLAY=" + display + " ";
        const auto ids = runCommand (prefix + "xdotool search --name '^" + title + "$' 2>/dev/null").trim();
        return ids.isEmpty() ? 0 : juce::StringArray::fromLines (ids).size();
    }

    /** Where the top-level window titled `title` stands in the stack, 0 on top; -1 when there is
        none. `xwininfo -root -children` lists the root window's children from the top down. */
    int stackPlace (const juce::String& title)
    {
        int place = 0;

        for (auto& line : juce::StringArray::fromLines (runCommand ("xwininfo -root -children 2>/dev/null")))
        {
            // Only the lines that begin with a window id count towards the place; the header lines
            // do not. Windows with other titles or none do count, so places are meant to be
            // compared with each other: a window listed third gets 2 and lies under one that gets
            // 0.
            if (! line.trim().startsWith ("0x"))
                continue;

            if (line.contains ("\"" + title + "\":"))
                return place;

            ++place;
        }

        return -1;
    }

    /** A plain X window of another program (xmessage, from x11-utils) over the whole screen. */
    struct CoveringWindow
    {
        static constexpr const char* title = "tidelark-test-cover";

        CoveringWindow() { process.start (juce::StringArray { "xmessage", "-title", title, "-geometry", "1280x800+0+0", "cover" }); }
        // juce::ChildProcess leaves its program running when it is destroyed, so without the kill
        // the cover would stay on the screen during later tests.
        ~CoveringWindow() { process.kill(); }

        juce::ChildProcess process;
    };

    /** A running program with an ordinary tap and a monitor-only tap (role 7, held at -60 dB). */
    struct TapsOfARunningApp
    {
        // firstByte is a single hex digit, the first of a 32-digit id. "6" gives 61 followed by 30
        // zeros for the ordinary tap and 67 followed by 30 zeros for the held one, so the two ids
        // differ in their second digit.
        TapsOfARunningApp (const char* firstByte)
            : tap (juce::String (firstByte) + "1" + juce::String::repeatedString ("0", 30)),
              held (juce::String (firstByte) + "7" + juce::String::repeatedString ("0", 30))
        {
        }

        /** Announces both taps and waits for the hold; false when the program did not answer. */
        bool announce()
        {
            // The first announcement has the longer limit because it also waits for the program to
            // start. Once that one is answered, the second needs only the link.
            if (! announceUntilAnswered (tap, "Vocal", 6000) || ! announceUntilAnswered (held, "Monitor", 2000))
                return false;

            held.sendText (wire::controlPort, "ROLE " + held.idText + " 7");
            const auto hold = "SET_STREAM_GAIN " + held.idText + " -60.00";
            return held.waitFor ([&] (auto& m) { return m == hold; }, 1, 2000);
        }

        bool tapHearsNeutralGain (int timeoutMs)
        {
            // The whole text must match, id and both decimals included, so a gain for another tap
            // or of another size does not pass.
            const auto neutral = "SET_STREAM_GAIN " + tap.idText + " 0.00";
            return tap.waitFor ([&] (auto& m) { return m == neutral; }, 1, timeoutMs);
        }

        bool heldTapStaysHeld() const
        {
            // This is also true when no gain has arrived at all, so it proves something only after
            // announce() has seen the hold.
            for (auto& m : held.getTexts())
                if (m.startsWith ("SET_STREAM_GAIN") && ! m.endsWith (" -60.00"))
                    return false;

            return true;
        }

        TestTap tap, held;
    };

    /** Stops a child's main thread, which runs its message loop, as a debugger stops one thread:
        the process's other threads run on. False when this system allows no tracing. */
    bool stopMainThread (pid_t pid)
    {
        int status = 0;
        // PTRACE_SEIZE attaches without stopping anything, and PTRACE_INTERRUPT then stops only
        // the thread whose id is pid, which on Linux is the main thread. The stop is complete only
        // when waitpid reports it. If a call fails, errno is left for the caller to print.
        return ptrace (PTRACE_SEIZE, pid, nullptr, nullptr) == 0 && ptrace (PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0
               && waitpid (pid, &status, __WALL) == pid && WIFSTOPPED (status);
    }

    /** An X server of the test's own on a free display, so that the test can take it away. */
    class OwnDisplay
    {
    public:
        OwnDisplay()
        {
            // A number is passed over if either its socket or its lock file exists. With a socket
            // for 150 and only a lock file for 151, the loop stops at 152.
            for (number = 150; number < 250; ++number)
                if (! juce::File ("/tmp/.X11-unix/X" + juce::String (number)).exists()
                    && ! juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists())
                    break;

            // The name is built before the fork so that the child allocates nothing before the
            // exec. Another thread could hold the heap's lock at the moment of the fork, and in
            // the child nobody would release it.
            const auto display = name().toStdString();
            pid = fork();

            if (pid == 0)
            {
                execlp ("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", (char*) nullptr);
                // Reached only when Xvfb cannot be started. _exit ends the child without running
                // the test program's exit handlers or flushing its copied output buffers a second
                // time.
                _exit (127);
            }
        }

        ~OwnDisplay() { stop(); }

        juce::String name() const { return ":" + juce::String (number); }

        bool waitUntilUp (int timeoutMs) const
        {
            // The constructor returns as soon as it has forked, before the server accepts clients.
            // The shell prints "up" only after xdpyinfo has connected.
            return pumpUntil ([this] { return runCommand ("DISPLAY=" + name() + " xdpyinfo >/dev/null 2>&1 && echo up").contains ("up"); },
                              timeoutMs);
        }

        void stop()
        {
            // The guard lets a test call stop() itself and the destructor call it again. It also
            // matters after a failed fork: kill with a pid of -1 would signal every process this
            // user may signal.
            if (pid > 0)
            {
                kill (pid, SIGTERM);
                // Collects the child, so the server has really gone when stop() returns and no
                // zombie is left.
                waitpid (pid, nullptr, 0);
                pid = -1;
            }
        }

    private:
        int number = 150;
        pid_t pid = -1;
    };
} // namespace

/** The program's own lifetime: these tests start it themselves, and see to what they wait for. */
class AppLifecycle : public e2e::AppTest
{
};

//==============================================================================
TEST_F (AppLifecycle, ScreenshotReplacesTheFileAndQuits)
{
    auto shot = sandbox.root.getChildFile ("shot.png");
    // This writes 240,000 bytes of text. If the program appended its picture, the file would still
    // begin with this text and the PNG check below would fail.
    shot.replaceWithText (juce::String::repeatedString ("stale bytes ", 20000));

    AppProcess app (sandbox, { "--autostart-sim", "--auto-quit-after", "9000", "--screenshot", shot.getFullPathName() });
    ASSERT_TRUE (app.waitForExit (20000));
    EXPECT_EQ (app.getExitCode(), 0);
    EXPECT_LT (app.getRunTimeMs(), 8500u) << "the screenshot quits at 3.5 s, before the auto-quit";

    juce::FileInputStream in (shot);
    ASSERT_TRUE (in.openedOk());
    juce::PNGImageFormat png;
    ASSERT_TRUE (png.canUnderstand (in)) << "the old contents were replaced, not appended to";
    // canUnderstand has already read the first bytes of the stream, so decoding must start again
    // from the beginning.
    in.setPosition (0);
    const auto image = png.decodeImage (in);
    EXPECT_EQ (image.getWidth(), 1180);
    EXPECT_EQ (image.getHeight(), 600);
}

TEST_F (AppLifecycle, TapsHearBlockSizeHeartbeatHoldAndNeutralGainsAtExit)
{
    TestTap tap ("11" + juce::String::repeatedString ("0", 30));
    TestTap held ("22" + juce::String::repeatedString ("0", 30));

    AppProcess app (sandbox, { "--auto-quit-after", "5000" });
    ASSERT_TRUE (announceUntilAnswered (tap, "Vocal", 4000));
    ASSERT_TRUE (announceUntilAnswered (held, "Monitor", 2000));

    held.sendText (wire::controlPort, "ROLE " + held.idText + " 7");
    const auto hold = "SET_STREAM_GAIN " + held.idText + " -60.00";
    EXPECT_TRUE (held.waitFor ([&] (auto& m) { return m == hold; }, 1, 1000));
    // Two messages are asked for, because a single one would not show that the heartbeat repeats.
    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m == "APPALIVE"; }, 2, 3000));

    ASSERT_TRUE (app.waitForExit (10000));
    EXPECT_EQ (app.getExitCode(), 0);

    const auto neutral = "SET_STREAM_GAIN " + tap.idText + " 0.00";
    EXPECT_TRUE (tap.waitFor ([&] (auto& m) { return m == neutral; }, 1, 500)) << "every tap is reset to 0 dB at exit";

    // The space in " 0.00" matters: "-60.00" also ends in "0.00", and without the space the hold
    // itself would count as a neutral gain.
    for (auto& m : held.getTexts())
        EXPECT_FALSE (m.endsWith (" 0.00")) << "monitor-only taps stay held";

    for (auto& m : tap.getMessages())
        EXPECT_EQ (m.senderPort, wire::controlPort);
}

TEST_F (AppLifecycle, ASecondStartRaisesTheFirstAndLeavesItsTapsAlone)
{
    TestTap tap ("33" + juce::String::repeatedString ("0", 30));

    AppProcess first (sandbox, { "--auto-quit-after", "9000" });
    ASSERT_TRUE (announceUntilAnswered (tap, "Vocal", 4000));
    ASSERT_TRUE (pumpUntil ([] { return countWindowsTitled ("TideLark") == 1; }, 4000));

    // Another program's window comes up over it.
    CoveringWindow cover;
    ASSERT_TRUE (pumpUntil ([] { return stackPlace (CoveringWindow::title) >= 0; }, 4000)) << "xmessage shows its window";
    // The cover must lie above the program's window at this point. Otherwise the comparison after
    // the second start would pass even if nothing had been raised.
    ASSERT_LT (stackPlace (CoveringWindow::title), stackPlace ("TideLark"));

    std::atomic<bool> streaming { true };
    std::thread audio ([&]
                       {
                           while (streaming)
                           {
                               tap.sendAudio (wire::audioPort, std::vector<float> (256, 0.1f), 1);
                               std::this_thread::sleep_for (std::chrono::milliseconds (5));
                           }
                       });

    // Drops what the first instance has sent so far, so the messages checked below date from the
    // second start onwards.
    tap.clear();
    AppProcess second (sandbox, {});
    const bool secondQuit = second.waitForExit (2000);
    // The thread is ended and joined before any fatal assertion. ASSERT_TRUE returns from the test
    // on failure, and destroying a thread that is still joinable would terminate the whole test
    // program, so the result is kept in secondQuit until then.
    streaming = false;
    audio.join();

    ASSERT_TRUE (secondQuit) << "the second start must quit at once";
    EXPECT_EQ (second.getExitCode(), 0);
    EXPECT_EQ (countWindowsTitled ("TideLark"), 1);

    // It raised the first one's window before it quit.
    EXPECT_GE (stackPlace ("TideLark"), 0);
    EXPECT_LT (stackPlace ("TideLark"), stackPlace (CoveringWindow::title)) << runCommand ("xwininfo -root -children");

    // The first instance may still be telling its block size, once its output has opened.
    for (auto& m : tap.getMessages())
    {
        EXPECT_TRUE (m.text == "APPALIVE" || m.text.startsWith ("SET_BLOCK ")) << "the second instance must send the tap nothing: " << m.text;
        EXPECT_EQ (m.senderPort, wire::controlPort);
    }

    // The first instance still owns its control port alone: every announcement is answered.
    tap.clear();

    for (int i = 0; i < 5; ++i)
        tap.sendText (wire::controlPort, "NAME " + tap.idText + " Vocal " + juce::String (tap.getPort()));

    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m.startsWith ("SET_BLOCK "); }, 5, 2000));
    EXPECT_TRUE (first.isRunning());
}

TEST_F (AppLifecycle, OpensTheOutputAndLogsTheStartupLine)
{
    E2E_REQUIRE_JACK();
    TestTap tap ("44" + juce::String::repeatedString ("0", 30));

    // Long enough for a start on a busy machine to answer the tap before the program quits.
    AppProcess app (sandbox, { "--auto-quit-after", "6000" });

    ASSERT_TRUE (announceUntilAnswered (tap, "Vocal", 6000));
    ASSERT_TRUE (app.waitForExit (12000));

    const auto log = sandbox.logs().getChildFile ("tidelark_audio_diag.log").loadFileAsString();
    EXPECT_TRUE (log.startsWith ("default outputs:\n  system\nall outputs:\n")) << log;
    EXPECT_TRUE (log.contains ("\nopened=system\ntype=JACK\nbuffer=128\n")) << log;
    EXPECT_TRUE (log.endsWith ("\nSTARTUP type=JACK name=system buffer=128 rate=48000 outChans=2\n")) << log;
    // The announcement above was satisfied by any SET_BLOCK. Here the size must be the 128 that
    // the log names as the opened buffer, and since the program has already quit, a short wait is
    // enough.
    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m == "SET_BLOCK 128"; }, 1, 100));
}

TEST_F (AppLifecycle, APortTakenByAnotherProgramIsNamedInTheAudioLog)
{

    // The framework's socket asks for address reuse, which once let both bind the port.
    juce::DatagramSocket other (false);
    // The socket lives until the end of the test, so the port stays taken for the program's whole
    // run.
    ASSERT_TRUE (other.bindToPort (wire::audioPort, wire::loopbackAddress));

    AppProcess app (sandbox, { "--auto-quit-after", "3000" });
    ASSERT_TRUE (app.waitForExit (10000));

    const auto log = sandbox.logs().getChildFile ("tidelark_audio_diag.log").loadFileAsString();
    EXPECT_TRUE (log.startsWith ("default outputs:")) << "named after the output's report, which starts the log afresh: " << log;
    EXPECT_TRUE (log.contains ("\nBIND_FAILED port=" + juce::String (wire::audioPort) + " error=Address already in use\n")) << log;
}

TEST_F (AppLifecycle, WithoutAnyDeviceTheWindowAndTheLinkStillRun)
{
    TestTap tap ("55" + juce::String::repeatedString ("0", 30));

    // A JACK server name that nobody runs, and no sound card: nothing can be opened.
    setenv ("JACK_DEFAULT_SERVER", "tidelark-test-no-such-server", 1);
    // The child takes its environment when it is started, so the variable is needed only around
    // this line. Removing it right afterwards keeps later tests in the same process on the usual
    // server.
    AppProcess app (sandbox, { "--auto-quit-after", "3000" });
    unsetenv ("JACK_DEFAULT_SERVER");

    EXPECT_TRUE (announceUntilAnswered (tap, "Vocal", 4000)) << "the link runs";
    EXPECT_TRUE (pumpUntil ([] { return countWindowsTitled ("TideLark") == 1; }, 3000));
    ASSERT_TRUE (app.waitForExit (10000));

    const auto log = sandbox.logs().getChildFile ("tidelark_audio_diag.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("\nopened=\n")) << log;
    EXPECT_FALSE (log.contains ("STARTUP")) << log;
}

//==============================================================================
TEST_F (AppLifecycle, QuitSignalsEndInTheNormalQuitWithNeutralGains)
{
    for (const int signal : { SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (strsignal (signal));
        const AppSandbox own; // a start of its own for each signal
        TapsOfARunningApp taps ("6");
        AppProcess app (own, {});

        ASSERT_TRUE (taps.announce());
        ASSERT_TRUE (pumpUntil ([] { return countWindowsTitled ("TideLark") == 1; }, 6000));

        // Sent only after the link has answered and the window is up, so the signal meets a
        // program that has fully started.
        app.sendSignal (signal);
        ASSERT_TRUE (app.waitForExit (10000));
        EXPECT_EQ (app.getExitCode(), 0) << "a normal quit, not death by the signal";
        EXPECT_TRUE (taps.tapHearsNeutralGain (1000));
        EXPECT_TRUE (taps.heldTapStaysHeld());
    }
}

TEST_F (AppLifecycle, AQuitSignalEndsTheProgramWithNeutralGainsEvenWhenItsMessageThreadIsStuck)
{
    TapsOfARunningApp taps ("8");
    AppProcess app (sandbox, {});

    ASSERT_TRUE (taps.announce());
    ASSERT_TRUE (pumpUntil ([] { return countWindowsTitled ("TideLark") == 1; }, 6000));

    // Whether tracing is allowed depends on the system and not on the program, so a refusal skips
    // the test instead of failing it.
    if (! stopMainThread (app.getPid()))
        GTEST_SKIP() << "this system does not let a test stop a thread of its child: " << std::strerror (errno);

    app.sendSignal (SIGTERM);
    ASSERT_TRUE (app.waitForExit (2000)) << "gone within 2 s of the signal, though the normal quit cannot run";
    EXPECT_EQ (app.getExitCode(), 1) << "ended by the signal's deadline, not by the normal quit";
    EXPECT_TRUE (taps.tapHearsNeutralGain (500));
    EXPECT_TRUE (taps.heldTapStaysHeld());
}

TEST_F (AppLifecycle, ALostDisplayStillReturnsTheStreamGains)
{
    // Declared before the program so that it is destroyed after it. If an assertion returns early,
    // the program is ended while its display still exists.
    OwnDisplay display;
    ASSERT_TRUE (display.waitUntilUp (10000));

    TapsOfARunningApp taps ("7");
    AppProcess app (sandbox, {}, { "DISPLAY=" + display.name() });

    ASSERT_TRUE (taps.announce());
    ASSERT_TRUE (pumpUntil ([&] { return countWindowsTitled ("TideLark", display.name()) == 1; }, 6000));

    display.stop();
    EXPECT_TRUE (taps.tapHearsNeutralGain (5000)) << "the gains go out before the process ends";
    ASSERT_TRUE (app.waitForExit (10000));
    EXPECT_EQ (app.getExitCode(), 1) << "ended by the lost-display handler, not killed by a signal";
    EXPECT_TRUE (taps.heldTapStaysHeld());
}

TEST_F (AppLifecycle, WithoutARuntimeFolderTheLockAndLogsStayInAPrivateFolder)
{
    struct Case
    {
        const char* what;
        // Gets the path the program would use for its logs, before the program starts.
        std::function<bool (const juce::File& folder)> prepare; // false: cannot be set up here
        bool used;
    };

    // The first case creates nothing, so the program has to make the folder itself. The others put
    // something there that it must leave alone. The mode is set by chmod after creation because
    // the umask would cut it down: 0777 under a umask of 022 becomes 0755. Giving a folder to user
    // 65534 normally takes root's rights, so that case usually cannot be set up by an ordinary
    // user.
    const Case cases[] = {
        { "missing: made private", [] (const juce::File&) { return true; }, true },
        { "left open to others",
          [] (const juce::File& f) { return f.createDirectory().wasOk() && chmod (f.getFullPathName().toRawUTF8(), 0777) == 0; },
          false },
        { "another user's",
          [] (const juce::File& f) { return f.createDirectory().wasOk() && chmod (f.getFullPathName().toRawUTF8(), 0700) == 0
                                            && chown (f.getFullPathName().toRawUTF8(), 65534, 65534) == 0; },
          false },
        { "a link to a private folder",
          [] (const juce::File& f)
          {
              // The target has the right owner and mode, which leaves the link itself as the only
              // reason to refuse the folder.
              const auto target = f.getSiblingFile ("elsewhere");
              return target.createDirectory().wasOk() && chmod (target.getFullPathName().toRawUTF8(), 0700) == 0
                     && symlink (target.getFullPathName().toRawUTF8(), f.getFullPathName().toRawUTF8()) == 0;
          },
          false },
    };

    juce::StringArray notSetUp;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const AppSandbox own; // a start of its own for each case
        const auto folder = own.logs();

        // The other cases still run; the test then reports itself skipped, not passed.
        if (! c.prepare (folder))
        {
            notSetUp.add (c.what);
            continue;
        }

        AppProcess first (own, { "--auto-quit-after", "9000" }, { "XDG_RUNTIME_DIR" });
        ASSERT_TRUE (pumpUntil ([] { return countWindowsTitled ("TideLark") == 1; }, 6000));

        // Started only once the first one's window is up. It has no auto-quit of its own, so its
        // exit within 4 s must come from finding the first instance, which runs for 9 s.
        AppProcess second (own, {}, { "XDG_RUNTIME_DIR" });
        EXPECT_TRUE (second.waitForExit (4000)) << "the single-instance lock holds";
        ASSERT_TRUE (first.waitForExit (15000));

        struct stat info {};
        // lstat looks at the entry itself where stat would follow a link. In the first case it
        // also shows that the program created the folder.
        ASSERT_EQ (lstat (folder.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_FALSE (own.tmp.getChildFile ("tidelark_audio_diag.log").exists()) << "no fixed names in the shared folder";

        if (c.used)
        {
            EXPECT_TRUE (S_ISDIR (info.st_mode));
            // The mask removes the file type bits, leaving the permissions to compare.
            EXPECT_EQ (info.st_mode & 0777, 0700u);
            EXPECT_EQ (info.st_uid, geteuid());
            EXPECT_TRUE (folder.getChildFile ("tidelark_audio_diag.log").existsAsFile());
            EXPECT_TRUE (folder.getChildFile ("TideLark_SingleInstance.lock").existsAsFile());
        }
        else
        {
            // For the link case the listing goes through to the target, so a file written by way
            // of the link would be counted as well.
            EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0)
                << "a folder that others could have prepared is not used";
        }
    }

    if (! notSetUp.isEmpty())
        GTEST_SKIP() << "cannot be set up as this user: " << notSetUp.joinIntoString ("; ");
}
