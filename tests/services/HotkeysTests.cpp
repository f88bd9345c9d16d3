/*
 * Tests the hotkey slots in their three forms: as JSON in the settings folder, as text for the
 * user, and as live system-wide keys. The file tests load over a set of defaults and compare all
 * three slots, so a value that was refused shows up as the default left in place. The last test
 * starts two keys, presses one through xdotool, and checks that stopping is quick and final.
 */
#include "services/Hotkeys.h"
#include "support/SettingsSandbox.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
    struct HotkeysFileTest : public ::testing::Test
    {
        juce::File file() const { return sandbox.settingsFile ("hotkeys.json"); }

        SettingsSandbox sandbox { "tidelark-hotkeys" };
    };

    const int F2 = juce::KeyPress::F2Key, F5 = juce::KeyPress::F5Key, F6 = juce::KeyPress::F6Key;
} // namespace

TEST_F (HotkeysFileTest, LoadKeepsWhatIsMissingOrMalformed)
{
    struct Case
    {
        const char* name;
        // A null text means the file is absent, which differs from a file that cannot be parsed,
        // though both must leave the defaults.
        const char* text; // nullptr: no file
        std::array<Hotkey, 3> expected;
    };

    // Each value is judged by itself, so a bad one does not spoil its neighbours. In the case of
    // huge numbers, modeB has an unusable key and mods 1, and the result is the default F6 with
    // mods 1. A key of 0 or -3 is a number of normal size and is kept as written.
    const Case cases[] = {
        { "missing file", nullptr, { { { F5, 0 }, { F6, 0 }, { F2, 0 } } } },
        { "not JSON", "{\"modeA\": {\"key\": 65, ", { { { F5, 0 }, { F6, 0 }, { F2, 0 } } } },
        { "an array", "[{\"key\": 65, \"mods\": 2}]", { { { F5, 0 }, { F6, 0 }, { F2, 0 } } } },
        { "a number", "5", { { { F5, 0 }, { F6, 0 }, { F2, 0 } } } },
        { "all three", "{\"modeA\": {\"key\": 77, \"mods\": 2}, \"modeB\": {\"key\": 83, \"mods\": 8}, \"toggle\": {\"key\": 84, \"mods\": 3}}",
          { { { 77, 2 }, { 83, 8 }, { 84, 3 } } } },
        { "no mods means none", "{\"modeA\": {\"key\": 65}}", { { { 65, 0 }, { F6, 0 }, { F2, 0 } } } },
        { "no key keeps the key", "{\"modeB\": {\"mods\": 6}}", { { { F5, 0 }, { F6, 6 }, { F2, 0 } } } },
        { "a slot that is not an object", "{\"modeB\": 5, \"toggle\": [1, 2]}", { { { F5, 0 }, { F6, 0 }, { F2, 0 } } } },
        { "key of another type", "{\"modeA\": {\"key\": \"F7\", \"mods\": \"ctrl\"}}", { { { F5, 0 }, { F6, 0 }, { F2, 0 } } } },
        { "non-finite numbers count as missing", "{\"modeB\": {\"key\": 1e999, \"mods\": -1e999}, \"toggle\": {\"key\": 84, \"mods\": 1e999}}",
          { { { F5, 0 }, { F6, 0 }, { 84, 0 } } } },
        { "huge numbers count as missing", "{\"modeA\": {\"key\": 1e300, \"mods\": 99999999999}, \"modeB\": {\"key\": -1e20, \"mods\": 1}}",
          { { { F5, 0 }, { F6, 1 }, { F2, 0 } } } },
        { "fractions are cut", "{\"toggle\": {\"key\": 84.9, \"mods\": 2.5}}", { { { F5, 0 }, { F6, 0 }, { 84, 2 } } } },
        { "no key at all", "{\"modeA\": {\"key\": 0, \"mods\": 2}, \"modeB\": {\"key\": -3, \"mods\": 0}}", { { { 0, 2 }, { -3, 0 }, { F2, 0 } } } },
        // Windows writes F5 as its virtual-key code 0x74 under the flag 0x10000 (65652): a file from
        // there keeps the slot's default rather than naming some other key.
        { "a key code of the other system", "{\"modeA\": {\"key\": 65652, \"mods\": 6}, \"modeB\": {\"key\": 65, \"mods\": 2}}",
          { { { F5, 0 }, { 65, 2 }, { F2, 0 } } } },
    };

    for (auto& c : cases)
    {
        // Removes what the case before left behind; the missing-file case depends on it.
        file().deleteFile();

        if (c.text != nullptr)
        {
            file().getParentDirectory().createDirectory();
            file().replaceWithText (c.text);
        }

        // Fresh defaults for each case, because load changes just the values it accepts and would
        // otherwise build on the last result.
        auto slots = hotkeys::defaults();
        hotkeys::load (slots);
        EXPECT_EQ (slots, c.expected) << c.name;
    }
}

TEST_F (HotkeysFileTest, SaveWritesTheSlotsInOrderWithCrLfAndReadsBack)
{
    // The slots differ in both key and modifiers, so two that were swapped on the way out or in
    // would not compare equal.
    const std::array<Hotkey, 3> slots { { { F5, 3 }, { 77, 2 }, { 84, 8 } } };
    ASSERT_TRUE (hotkeys::save (slots));

    const auto text = file().loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // With each CR LF pair taken out, a line feed that remains would be one written without its
    // CR.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n')) << "every line ends in CR LF";
    EXPECT_LT (text.indexOf ("\"modeA\""), text.indexOf ("\"modeB\""));
    EXPECT_LT (text.indexOf ("\"modeB\""), text.indexOf ("\"toggle\""));
    // indexOf gives the first place a text occurs, so this checks the order within the first slot.
    EXPECT_LT (text.indexOf ("\"key\""), text.indexOf ("\"mods\""));
    EXPECT_TRUE (file().getParentDirectory().findChildFiles (juce::File::findFiles, false).size() == 1) << "no temporary file is left";

    auto loaded = hotkeys::defaults();
    hotkeys::load (loaded);
    EXPECT_EQ (loaded, slots);
}

TEST (Hotkeys, NamesDefaultsAndSummary)
{
    // The names are stored as UTF-8 bytes, so they are converted explicitly before they are
    // compared as strings.
    EXPECT_EQ (juce::String::fromUTF8 (hotkeys::slotNames[0]), juce::String::fromUTF8 (u8"A 模式（直播）"));
    EXPECT_EQ (juce::String::fromUTF8 (hotkeys::slotNames[1]), juce::String::fromUTF8 (u8"B 模式（监听）"));
    EXPECT_EQ (juce::String::fromUTF8 (hotkeys::slotNames[2]), juce::String::fromUTF8 (u8"切换"));

    EXPECT_EQ (hotkeys::summary (hotkeys::defaults()), juce::String::fromUTF8 (u8"F5 直播 / F6 监听 · F2 切换 · 全局生效"));

    // The plain 2 is the framework's Ctrl flag, so the second slot must read "ctrl + M". The first
    // shows the order in which two modifiers are written.
    const std::array<Hotkey, 3> changed { { { F5, juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier }, { 'M', 2 }, { F2, 0 } } };
    EXPECT_EQ (hotkeys::summary (changed), juce::String::fromUTF8 (u8"ctrl + shift + F5 直播 / ctrl + M 监听 · F2 切换 · 全局生效"));
}

//==============================================================================
// The system-wide keys against the test's X server.
TEST (Hotkeys, AGlobalKeyDispatchesUntilStopped)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server (the test command starts one)";

    std::atomic<int> modeA { 0 }, modeB { 0 };
    // Keys of its own: other tests with global keys may run at the same time on the same server.
    const Hotkey ctrlShiftF11 { juce::KeyPress::F11Key, juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier };

    // F6 is passed without a modifier on purpose, for the check that it does not become global.
    // Any action other than ModeA is counted in modeB, so a wrong one would show there.
    startHotkeys (ctrlShiftF11, { F6, 0 }, [&] (HotkeyAction action) { ++(action == HotkeyAction::ModeA ? modeA : modeB); });
    ASSERT_TRUE (isHotkeyGlobal (HotkeyAction::ModeA, 5000));
    EXPECT_FALSE (isHotkeyGlobal (HotkeyAction::ModeB, 0)) << "a key without a modifier stays inside the window";

    EXPECT_TRUE (pressUntil ("ctrl+shift+F11", [&] { return modeA.load() > 0; }));
    // The helper may need more than one press to get through, so the count is noted here and not
    // assumed to be 1.
    const int pressed = modeA.load();

    const auto before = juce::Time::getMillisecondCounter();
    stopHotkeys();
    // Unsigned subtraction stays right even if the millisecond counter wraps between the two
    // readings.
    const auto stopMs = juce::Time::getMillisecondCounter() - before;
    EXPECT_LT (stopMs, 600u) << "the wait for the hotkey thread is bounded by 500 ms";
    EXPECT_FALSE (isHotkeyGlobal (HotkeyAction::ModeA, 0));

    std::system ("xdotool key ctrl+shift+F11");
    // Leaves 300 ms for a late dispatch to arrive before the counts are compared.
    pumpUntil ([] { return false; }, 300);
    EXPECT_EQ (modeA.load(), pressed) << "nothing is dispatched once stopped";
    EXPECT_EQ (modeB.load(), 0);
}
