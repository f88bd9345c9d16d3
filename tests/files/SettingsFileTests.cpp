/*
 * Checks how the program's settings files stand up to bad content, odd file types and a writer
 * that dies in mid-save. The first tests feed texts to the parser directly, then take each case of
 * settingsfiles::Program and swap its saved file for something else before reading it back. The
 * crash tests run the writer as a separate process, kill it, and use the same cases to read what
 * is left. In both, the save number shows which save a reader really took, and an empty optional
 * means that it refused the file.
 */
#include "files/SettingsFile.h"
#include "files/SettingsFileCases.h"
#include "support/SettingsSandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
    // Opens all its brackets before closing them, so the deepest level equals depth: nested (2)
    // gives "[[]]".
    juce::String nested (int depth)
    {
        return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth);
    }
} // namespace

//==============================================================================
TEST (SettingsFile, TextBeyondTheParsersLimitsIsMalformed)
{
    const juce::String zeros = juce::String::repeatedString ("0", 300);
    // The flag tells whether settings::parse must take the text. The first two entries pin the
    // nesting limit from both sides, at maxNesting and one above it.
    const std::pair<juce::String, bool> cases[] = {
        { nested (settings::maxNesting), true },
        { nested (settings::maxNesting + 1), false },
        { juce::String::repeatedString ("[", 200000), false },
        { juce::String::repeatedString ("{\"a\":", 200000), false },
        { "[\"" + juce::String::repeatedString ("[", 1000) + "\"]", true }, // brackets inside a string
        { "['" + juce::String::repeatedString ("[", 1000) + "']", true },     // ... in single quotes
        { "['\"', " + juce::String::repeatedString ("[", 300000), false },   // a lone quote hides nothing
        { "{\"a\": 123456789012345678}", true },                           // 18 digits
        { "{\"a\": -1234567890123456789}", false },                        // 19 digits overflow the parser
        { "{\"a\": 99999999999999999999.5}", false },
        { "{\"a\": 1e308}", true },
        { "{\"a\": 1e99999}", false },
        { "{\"a\": 2.5e-00000000000000000001}", false },
        { "{\"a\": \"" + zeros + "12345678901234567890\"}", true },      // digits inside a string
        { "{\"a\": 0." + zeros + "5}", true },                              // a long fraction is read whole
    };

    // A void result stands for a refusal, so a text whose own value is void could not serve as an
    // accepted case. Failure messages are cut to 80 characters because some texts run to hundreds
    // of thousands.
    for (auto& [text, accepted] : cases)
        EXPECT_EQ (! settings::parse (text).isVoid(), accepted) << text.substring (0, 80);
}

TEST (SettingsFile, EveryReaderTakesItsWritersFileAndRefusesDeepNesting)
{
    const SettingsSandbox folder ("tidelark-settings");
    settingsfiles::Program program;

    for (auto& c : program.cases())
    {
        c.write (4321);
        EXPECT_EQ (c.read(), std::optional<int> (4321)) << c.fileName;

        // Reading 4321 back first proves that the reader takes this file, so the empty result
        // below comes from the brackets and not from a reader that never works.
        ASSERT_TRUE (folder.settingsFile (c.fileName).replaceWithText (juce::String::repeatedString ("[", 200000)));
        EXPECT_EQ (c.read(), std::nullopt) << c.fileName << ": read as defaults, without parsing";
    }
}

namespace
{
    /** Calls `read` and returns how long it took in milliseconds. A read that opens the FIFO at
        `fifo` and still waits there after `limitMs` is set free: a writer opens the FIFO and
        closes it again, so the read ends (late) instead of holding the test forever. */
    double timedRead (const std::function<void()>& read, const juce::File& fifo, double limitMs)
    {
        std::atomic<bool> done { false };
        const auto started = juce::Time::getMillisecondCounterHiRes();

        // Stays idle until the read is done or the limit has passed, and only then touches the
        // path. A rescued read has therefore taken at least limitMs, which is how the caller's
        // time check notices it.
        std::thread rescuer ([&]
                             {
                                 while (! done && juce::Time::getMillisecondCounterHiRes() - started < limitMs)
                                     juce::Thread::sleep (5);

                                 // Repeats until the read returns, since one opening may come at a
                                 // moment when no reader is there, or the reader may open the FIFO
                                 // again.
                                 while (! done)
                                 {
                                     // With O_NONBLOCK, opening a FIFO that has no reader fails at
                                     // once instead of blocking this thread too. Without O_CREAT
                                     // or O_TRUNC, the call neither creates a file nor empties a
                                     // regular one at that path.
                                     if (const int fd = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
                                         ::close (fd);

                                     juce::Thread::sleep (5);
                                 }
                             });

        // Has to run on both ways out: destroying a std::thread that is still joinable ends the
        // whole process.
        const auto finish = [&]
        {
            done = true;
            rescuer.join();
        };

        try
        {
            read();
        }
        catch (...)
        {
            finish();
            throw;
        }

        // Taken before finish(), so that the rescuer's last sleep of up to 5 ms is not counted as
        // reading time.
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;
        finish();
        return elapsed;
    }

    // Gives only the file type bits, or 0 when the path can't be examined. For a link to a saved
    // file the result is S_IFREG with followLink and S_IFLNK without.
    mode_t typeOf (const juce::File& f, bool followLink)
    {
        struct stat info {};
        const auto& path = f.getFullPathName();
        return (followLink ? ::stat (path.toRawUTF8(), &info) : ::lstat (path.toRawUTF8(), &info)) == 0 ? (info.st_mode & S_IFMT) : 0;
    }
} // namespace

TEST (SettingsFile, OnlyRegularFilesOfBoundedSizeAreReadAndNothingIsChanged)
{
    const SettingsSandbox folder ("tidelark-settings");
    settingsfiles::Program program;
    constexpr double limitMs = 2000.0;

    for (auto& c : program.cases())
    {
        const auto file = folder.settingsFile (c.fileName);
        c.write (4321);
        const auto save = file.loadFileAsString();
        const auto elsewhere = folder.root.getChildFile (juce::String ("saved-") + c.fileName);
        // The two false flags and the null line ending keep the text as plain UTF-8 with no byte
        // order mark and unchanged line ends, so sizes in bytes come out exactly as computed.
        ASSERT_TRUE (elsewhere.replaceWithText (save, false, false, nullptr));

        // Puts spaces, which JSON ignores, in front of the save until the whole has the given
        // size: a 500-byte save padded to 2000 gets 1500 spaces. The size asked for must not be
        // below that of the save.
        const auto padded = [&] (int bytes) { return juce::String::repeatedString (" ", bytes - (int) save.getNumBytesAsUTF8()) + save; };

        struct StandIn
        {
            const char* what;
            std::function<bool()> make;
            std::optional<int> read;
            mode_t type; // what the path is once read, without following a link
        };

        // A FIFO without a writer blocks whoever opens it for reading, and /dev/zero never ends,
        // so a reader must turn both down before reading. The two padded saves differ by one byte
        // and pin the size limit. A link as such is no reason to refuse: what it leads to decides.
        const StandIn standIns[] = {
            { "a FIFO", [&] { return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0; }, std::nullopt, S_IFIFO },
            { "a link to /dev/zero", [&] { return ::symlink ("/dev/zero", file.getFullPathName().toRawUTF8()) == 0; }, std::nullopt, S_IFLNK },
            { "a save padded beyond the limit", [&] { return file.replaceWithText (padded (settings::maxFileBytes + 1), false, false, nullptr); },
              std::nullopt, S_IFREG },
            { "a save padded to the limit", [&] { return file.replaceWithText (padded (settings::maxFileBytes), false, false, nullptr); },
              4321, S_IFREG },
            { "a link to a saved file", [&] { return ::symlink (elsewhere.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0; }, 4321, S_IFLNK },
        };

        for (auto& standIn : standIns)
        {
            const auto name = juce::String (c.fileName) + ", " + standIn.what;
            ::unlink (file.getFullPathName().toRawUTF8());
            // mkfifo and symlink fail when the path exists, hence the unlink before, which removes
            // a link itself and not its target.
            ASSERT_TRUE (standIn.make()) << name;
            // Follows links, so for the linked save this is the size of the target. Anything but a
            // regular file counts as 0.
            const auto size = typeOf (file, true) == S_IFREG ? file.getSize() : 0;

            std::optional<int> got;
            EXPECT_LT (timedRead ([&] { got = c.read(); }, file, limitMs), limitMs) << name << ": the read waited";
            EXPECT_EQ (got, standIn.read) << name;

            EXPECT_EQ (typeOf (file, false), standIn.type) << name << " is still there as it was";
            EXPECT_EQ (typeOf (file, true) == S_IFREG ? file.getSize() : 0, size) << name;
        }

        EXPECT_EQ (elsewhere.loadFileAsString(), save) << c.fileName << ": the linked save is untouched";
        ::unlink (file.getFullPathName().toRawUTF8());
    }
}

//==============================================================================
/** Kills the program's own writer at random moments while it saves one file again and again.
    After every kill the file must hold one whole save, the one acknowledged before the rapid
    saves began or a later one, and the program's reader must take it. */
class SettingsCrashSafety : public ::testing::TestWithParam<const char*>
{
protected:
    static constexpr int savesPerRun = 200;
    static constexpr int killedRuns = 6;

    /** Starts the writer; returns once its first save is on disk (false when it failed). */
    bool startWriter (juce::ChildProcess& writer, int first)
    {
        if (! writer.start (juce::StringArray { TIDELARK_SETTINGS_WRITER, GetParam(), juce::String (first), juce::String (savesPerRun) },
                            juce::ChildProcess::wantStdOut))
            return false;

        juce::String output;
        char buffer[64];

        // Output is gathered across reads, since "ready" may arrive split between two of them.
        while (! output.contains ("ready"))
        {
            const int n = writer.readProcessOutput (buffer, sizeof (buffer));

            // The output ended before "ready", as it does when the writer exits early because it
            // doesn't know the file name.
            if (n <= 0)
                return false;

            output += juce::String (buffer, (size_t) n);
        }

        return true;
    }

    /** The save number in the file, checked to be one that the run may have left there. */
    void expectWholeSave (const settingsfiles::Case& c, int first, int last, const char* when)
    {
        const auto file = folder.settingsFile (c.fileName);
        // A failed ASSERT leaves only this helper, so the calling test still goes on to its next
        // run.
        ASSERT_TRUE (file.existsAsFile()) << when;
        ASSERT_GT (file.getSize(), 0) << when;

        const auto save = c.read();
        ASSERT_TRUE (save.has_value()) << when << ": the reader did not take\n" << file.loadFileAsString();
        EXPECT_GE (*save, first) << when << ": an acknowledged save was lost";
        EXPECT_LE (*save, last) << when;
    }

    // As a fixture member it is built before the test body creates its Program and outlives it.
    // All runs for one file name share this folder.
    SettingsSandbox folder { "tidelark-settings" };
};

TEST_P (SettingsCrashSafety, EachKillLeavesAWholeOldOrNewFile)
{
    settingsfiles::Program program;
    const auto* c = program.find (GetParam());
    ASSERT_NE (c, nullptr);

    // A run to its end first: it tells how long the rapid saves take here.
    juce::ChildProcess writer;
    ASSERT_TRUE (startWriter (writer, 1000));
    const auto started = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (writer.waitForProcessToFinish (60000));
    ASSERT_EQ (writer.getExitCode(), 0u);
    // Spans the time from "ready" to the writer's exit, so it covers the rapid saves and not the
    // start of the process.
    const double savingMs = juce::Time::getMillisecondCounterHiRes() - started;
    // With equal bounds, only the very last save, number 1199, will do.
    expectWholeSave (*c, 1000 + savesPerRun - 1, 1000 + savesPerRun - 1, "after a whole run");

    juce::Random random;

    for (int run = 1; run <= killedRuns; ++run)
    {
        // Gives each run its own numbers, 2000 to 2199 for the first and 7000 to 7199 for the
        // sixth, so a file left by an earlier run falls below the range and fails the check.
        const int first = 1000 * (run + 1);
        juce::ChildProcess killed;
        ASSERT_TRUE (startWriter (killed, first));
        // nextInt needs a positive bound, and savingMs may round down to 0. Should the writer
        // finish before the kill, its last save is still inside the expected range.
        juce::Thread::sleep (random.nextInt (juce::jmax (1, (int) savingMs)));
        killed.kill();
        // The file may be examined only once the process is gone, or it could still change during
        // the check.
        ASSERT_TRUE (killed.waitForProcessToFinish (10000));

        const auto when = "run " + juce::String (run);
        expectWholeSave (*c, first, first + savesPerRun - 1, when.toRawUTF8());
    }
}

// These names are listed by hand, apart from Program::cases(), so a new settings file has to be
// added here as well to be tested against kills. A name without a case fails at the find() check.
INSTANTIATE_TEST_SUITE_P (EverySettingsFile, SettingsCrashSafety,
                          ::testing::Values ("devices.json", "headphoneCorrection.json", "streamLayout.json",
                                             "monitorLayout.json", "preset.json", "channelOrder.json",
                                             "hotkeys.json", "updatePrompt.json"),
                          [] (const auto& info)
                          {
                              // Test names may not contain a dot, so "devices.json" becomes
                              // "devices". The parts before the dot must therefore differ from one
                              // another.
                              return juce::String (info.param).upToFirstOccurrenceOf (".", false, false).toStdString();
                          });
