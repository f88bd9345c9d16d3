// The global hotkeys as a streamer meets them: the real binary in an X server, another
// application's window with the keyboard focus, and keys sent through the X server.

#include "support/AppTest.h"
#include "support/Desktop.h"
#include "support/EndToEnd.h"
#include "support/TestTap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

using namespace e2e;

namespace
{
    /** Clear of the program's window, whose content sits in the top-left part of the screen. */
    const juce::Point<int> otherWindowPlace { 1190, 760 };

    void writeHotkeys (const AppSandbox& sandbox, const juce::String& json)
    {
        const auto file = sandbox.settingsFile ("hotkeys.json");
        file.getParentDirectory().createDirectory();
        file.replaceWithText (json);
    }

    juce::String modeAHotkey (int key, int mods)
    {
        return "{\"modeA\": {\"key\": " + juce::String (key) + ", \"mods\": " + juce::String (mods) + "}}";
    }

    constexpr int ctrlShift = juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier;

    /** Waits for the window to show B mode, as every start does. */
    bool startsInMonitorMode (const AppWindow& window)
    {
        return pumpUntil ([&] { return shownMode (window) == ShownMode::monitor; }, 10000);
    }

    bool staysInMode (const AppWindow& window, ShownMode mode, int ms)
    {
        return ! pumpUntil ([&] { return shownMode (window) != mode; }, ms);
    }
} // namespace

class GlobalHotkeys : public AppTest
{
};

//==============================================================================
TEST_F (GlobalHotkeys, TheDefaultsAreNotGlobal)
{
    ASSERT_TRUE (startApp ({ "--auto-quit-after", "60000" }));
    ASSERT_TRUE (startsInMonitorMode (window));

    OtherWindow other (otherWindowPlace);
    ASSERT_TRUE (other.focus());

    for (auto* key : { "F5", "F6", "F2" })
        EXPECT_FALSE (isKeyHeldElsewhere (key)) << key << " is not grabbed";

    pressKeys ("F5");
    EXPECT_TRUE (staysInMode (window, ShownMode::monitor, 1500)) << "F5 went to the other application";
    EXPECT_TRUE (app->isRunning());
}

TEST_F (GlobalHotkeys, AKeyWithAModifierSwitchesFromAnotherApplication)
{
    writeHotkeys (sandbox, modeAHotkey (juce::KeyPress::F5Key, ctrlShift));

    ASSERT_TRUE (startApp ({ "--auto-quit-after", "60000" }));
    ASSERT_TRUE (startsInMonitorMode (window));
    const auto appWindow = findWindowId ("^TideLark$");

    OtherWindow other (otherWindowPlace);
    ASSERT_TRUE (other.focus());
    ASSERT_TRUE (isStackedAbove (other.getId(), appWindow));

    pressKeys ("ctrl+shift+F5");
    EXPECT_TRUE (pumpUntil ([&] { return shownMode (window) == ShownMode::live; }, 5000));
    EXPECT_EQ (focusedWindowId(), other.getId()) << "the program did not take the focus";
    EXPECT_TRUE (isStackedAbove (other.getId(), appWindow)) << "nor raise its window";

    // B mode's key is still F6 without a modifier, so it is not global.
    pressKeys ("F6");
    EXPECT_TRUE (staysInMode (window, ShownMode::live, 1500));
}

TEST_F (GlobalHotkeys, AKeyAnotherClientHoldsLeavesTheProgramRunning)
{
    KeyHolder holder ("ctrl+shift+F5");
    ASSERT_TRUE (holder.isHeld());

    writeHotkeys (sandbox, modeAHotkey (juce::KeyPress::F5Key, ctrlShift));
    ASSERT_TRUE (startApp ({ "--auto-quit-after", "15000" }));
    ASSERT_TRUE (startsInMonitorMode (window));

    OtherWindow other (otherWindowPlace);
    ASSERT_TRUE (other.focus());
    pressKeys ("ctrl+shift+F5");
    EXPECT_TRUE (staysInMode (window, ShownMode::monitor, 1500)) << "the key went to the client that holds it";
    EXPECT_TRUE (app->isRunning());

    ASSERT_TRUE (app->waitForExit (30000));
    EXPECT_EQ (app->getExitCode(), 0) << "the program ran on to its own quit";
}

TEST_F (GlobalHotkeys, AKeyCapturedInTheSettingsPanelIsGlobalAndKeptForTheNextStart)
{
    const auto file = sandbox.settingsFile ("hotkeys.json");

    {
        ASSERT_TRUE (startApp ({ "--auto-quit-after", "60000" }));
        ASSERT_TRUE (startsInMonitorMode (window));

        // The toolbar's settings button (w − 164, 13, 50 × 50) opens the panel centred over the
        // window: (1180 − 400) / 2 = 390 across, (600 − 594) / 2 = 3 down. Row 0's key button
        // sits at (118, 330, 250, 26) in the panel.
        window.click ({ 1180 - 164 + 25, 38 });
        waitMs (800);
        window.click ({ 390 + 118 + 125, 3 + 330 + 13 });
        waitMs (300);
        pressKeys ("ctrl+shift+F5");

        ASSERT_TRUE (pumpUntil ([&] { return file.existsAsFile(); }, 5000)) << "the captured key is saved";
        const auto json = juce::JSON::parse (file);
        EXPECT_EQ ((int) json["modeA"]["key"], juce::KeyPress::F5Key) << "this platform's key code";
        EXPECT_EQ ((int) json["modeA"]["mods"], ctrlShift);
        EXPECT_TRUE (pumpUntil ([] { return isKeyHeldElsewhere ("ctrl+shift+F5"); }, 2000)) << "grabbed at once, without a restart";

        OtherWindow other (otherWindowPlace);
        ASSERT_TRUE (other.focus());
        pressKeys ("ctrl+shift+F5");
        EXPECT_TRUE (pumpUntil ([&] { return shownMode (window) == ShownMode::live; }, 5000));
        EXPECT_EQ (focusedWindowId(), other.getId()) << "the program did not take the focus";
        app.reset();
    }

    ASSERT_TRUE (startApp ({ "--auto-quit-after", "60000" }));
    ASSERT_TRUE (startsInMonitorMode (window));
    EXPECT_TRUE (pumpUntil ([] { return isKeyHeldElsewhere ("ctrl+shift+F5"); }, 5000)) << "a restart grabs it again";
}

TEST_F (GlobalHotkeys, TheDefaultsWorkWhileTheWindowHasTheFocus)
{
    ASSERT_TRUE (startApp ({ "--auto-quit-after", "60000" }));
    ASSERT_TRUE (startsInMonitorMode (window));

    window.click ({ 300, 30 }); // the header: the window takes the focus
    const auto appWindow = findWindowId ("^TideLark$");
    ASSERT_TRUE (pumpUntil ([&] { return focusedWindowId() == appWindow; }, 5000)) << "keys pressed before would go elsewhere";

    // F5 and F6 set a mode, so they may be pressed again until the window, slow under a
    // sanitizer, has taken in its focus; F2 toggles, so each press must count once.
    EXPECT_TRUE (pressUntil ("F5", [&] { return shownMode (window) == ShownMode::live; })) << "F5";
    EXPECT_TRUE (pressUntil ("F6", [&] { return shownMode (window) == ShownMode::monitor; })) << "F6";

    for (auto mode : { ShownMode::live, ShownMode::monitor })
    {
        pressKeys ("F2");
        EXPECT_TRUE (pumpUntil ([&] { return shownMode (window) == mode; }, 5000)) << "F2";
    }
}
