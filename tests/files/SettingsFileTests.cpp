#include "files/SettingsFile.h"
#include "files/SettingsFileCases.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
    /** A settings folder and a temporary folder of the test's own. */
    struct SettingsFolder
    {
        SettingsFolder()
        {
            root.createDirectory();
            setenv ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
            setenv ("TMPDIR", root.getFullPathName().toRawUTF8(), 1);
        }

        ~SettingsFolder() { root.deleteRecursively(); }

        juce::File file (const char* name) const { return config.getChildFile ("Corvane").getChildFile (name); }

        juce::File root { juce::File::createTempFile ("tidelark-settings") };
        juce::File config { root.getChildFile ("config") };
    };

    juce::String nested (int depth)
    {
        return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth);
    }
} // namespace

//==============================================================================
TEST (SettingsFile, TextBeyondTheParsersLimitsIsMalformed)
{
    const juce::String zeros = juce::String::repeatedString ("0", 300);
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

    for (auto& [text, accepted] : cases)
        EXPECT_EQ (! settings::parse (text).isVoid(), accepted) << text.substring (0, 80);
}

TEST (SettingsFile, EveryReaderTakesItsWritersFileAndRefusesDeepNesting)
{
    SettingsFolder folder;
    settingsfiles::Program program;

    for (auto& c : program.cases())
    {
        c.write (4321);
        EXPECT_EQ (c.read(), std::optional<int> (4321)) << c.fileName;

        ASSERT_TRUE (folder.file (c.fileName).replaceWithText (juce::String::repeatedString ("[", 200000)));
        EXPECT_EQ (c.read(), std::nullopt) << c.fileName << ": read as defaults, without parsing";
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

        while (! output.contains ("ready"))
        {
            const int n = writer.readProcessOutput (buffer, sizeof (buffer));

            if (n <= 0)
                return false;

            output += juce::String (buffer, (size_t) n);
        }

        return true;
    }

    /** The save number in the file, checked to be one that the run may have left there. */
    void expectWholeSave (const settingsfiles::Case& c, int first, int last, const char* when)
    {
        const auto file = folder.file (c.fileName);
        ASSERT_TRUE (file.existsAsFile()) << when;
        ASSERT_GT (file.getSize(), 0) << when;

        const auto save = c.read();
        ASSERT_TRUE (save.has_value()) << when << ": the reader did not take\n" << file.loadFileAsString();
        EXPECT_GE (*save, first) << when << ": an acknowledged save was lost";
        EXPECT_LE (*save, last) << when;
    }

    SettingsFolder folder;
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
    const double savingMs = juce::Time::getMillisecondCounterHiRes() - started;
    expectWholeSave (*c, 1000 + savesPerRun - 1, 1000 + savesPerRun - 1, "after a whole run");

    juce::Random random;

    for (int run = 1; run <= killedRuns; ++run)
    {
        const int first = 1000 * (run + 1);
        juce::ChildProcess killed;
        ASSERT_TRUE (startWriter (killed, first));
        juce::Thread::sleep (random.nextInt (juce::jmax (1, (int) savingMs)));
        killed.kill();
        ASSERT_TRUE (killed.waitForProcessToFinish (10000));

        const auto when = "run " + juce::String (run);
        expectWholeSave (*c, first, first + savesPerRun - 1, when.toRawUTF8());
    }
}

INSTANTIATE_TEST_SUITE_P (EverySettingsFile, SettingsCrashSafety,
                          ::testing::Values ("devices.json", "headphoneCorrection.json", "streamLayout.json",
                                             "monitorLayout.json", "preset.json", "channelOrder.json",
                                             "hotkeys.json", "updatePrompt.json"),
                          [] (const auto& info)
                          {
                              return juce::String (info.param).upToFirstOccurrenceOf (".", false, false).toStdString();
                          });
