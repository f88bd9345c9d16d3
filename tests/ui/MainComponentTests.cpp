/*
 * Tests the main window as a whole: modes, hotkeys, toasts, headphone correction, layout, drawing,
 * resets, the settings panel and the stall log. A fixture builds the receiver, engine and outputs
 * first and the window last, with settings kept in a sandbox. Tests act through buttons, key
 * presses or direct calls, then read the result from the engine, the channel records or the
 * window. Button clicks and global keys take effect only when messages are pumped, so those tests
 * wait for a condition. Two tests need an X display and are skipped without one.
 */
#include "files/DiagnosticLog.h"
#include "platform/Utf8.h"
#include "support/SettingsSandbox.h"
#include "support/TestTap.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
    // The window is held by pointer so that a test can destroy it and build another on the same
    // receiver and engine, as the hotkey tests do. Being the last member, it is also destroyed
    // first, while the objects it refers to still exist.
    struct MainComponentTest : public ::testing::Test
    {
        MainComponentTest() { main = std::make_unique<MainComponent> (receiver, engine, outputs); }

        /** Whether a reset of the rings was requested since the last call. */
        bool resetWasRequested()
        {
            auto& registry = receiver.getRegistry();

            // A true result uses up the request, so asking again gives false until something
            // requests another reset.
            if (! registry.isResetPending())
                return false;

            registry.beginAudioBlock(); // what the audio callback does with it
            registry.endAudioBlock();
            return true;
        }

        // Declared first, so the sandbox is in place before the other members are built and is
        // removed after them.
        SettingsSandbox sandbox { "tidelark-ui" };
        // Free ports keep the receiver from clashing with another one on the same machine.
        UdpReceiver receiver { { findFreeUdpPort(), findFreeUdpPort() } };
        MixerEngine engine { receiver };
        juce::AudioDeviceManager deviceManager;
        output::OutputControl outputs { deviceManager, receiver, engine, nullptr };
        std::unique_ptr<MainComponent> main;
    };

    // The buttons that work in monitor mode and are disabled in live mode.
    const char* const sceneButtons[] = { "iem", "live", "custom", "save", "load" };
} // namespace

TEST_F (MainComponentTest, StartsInMonitorMode)
{
    EXPECT_FALSE (engine.liveMode);
    EXPECT_TRUE (main->getButton ("mode-b").getToggleState());
    EXPECT_FALSE (main->getButton ("mode-a").getToggleState());
    EXPECT_TRUE (main->getMonitorPage().isVisible());
    EXPECT_FALSE (main->getLivePage().isVisible());
    // Later tests build on this default size: their expected positions are worked out from 1180 by
    // 600.
    EXPECT_EQ (main->getWidth(), 1180);
    EXPECT_EQ (main->getHeight(), 600);

    for (auto* id : sceneButtons)
        EXPECT_TRUE (main->getButton (id).isEnabled()) << id;

    EXPECT_EQ (main->getButton ("reset-all").getTooltip(), juce::String::fromUTF8 (u8"恢复默认：A 模式=直播增益归 0；B 模式=监听混音归 0"));
    EXPECT_TRUE (receiver.monitorOnlyHeld) << "monitor-only taps are held from construction on";
}

TEST_F (MainComponentTest, ModeButtonsAndHotkeys)
{
    // Uses up a request left over from construction, so the loop below sees only those caused by
    // clicks.
    resetWasRequested();

    // The first click changes the mode, the second hits the mode already on. Both must flush the
    // rings, and the second must not switch the button off.
    for (int click = 0; click < 2; ++click)
    {
        main->getButton ("mode-a").triggerClick();
        // triggerClick() only posts the click; it is handled while the messages are pumped, so the
        // checks after this line depend on the wait.
        EXPECT_TRUE (pumpUntil ([&] { return resetWasRequested(); }, 1000)) << "every click flushes the rings, click " << click;
        EXPECT_TRUE (engine.liveMode);
        EXPECT_TRUE (main->getButton ("mode-a").getToggleState()) << "a click on the current mode leaves it on";
        EXPECT_FALSE (main->getButton ("mode-b").getToggleState());
    }

    EXPECT_TRUE (main->getLivePage().isVisible());
    EXPECT_FALSE (main->getMonitorPage().isVisible());

    for (auto* id : sceneButtons)
        EXPECT_FALSE (main->getButton (id).isEnabled()) << id << " is disabled, not hidden, in A mode";

    // The loop left live mode on, so F6 goes to monitor, F2 toggles to live and back, and F5 goes
    // to live again.
    EXPECT_TRUE (main->keyPressed (juce::KeyPress (juce::KeyPress::F6Key)));
    EXPECT_FALSE (engine.liveMode);
    EXPECT_TRUE (main->keyPressed (juce::KeyPress (juce::KeyPress::F2Key)));
    EXPECT_TRUE (engine.liveMode);
    EXPECT_TRUE (main->keyPressed (juce::KeyPress (juce::KeyPress::F2Key)));
    EXPECT_FALSE (engine.liveMode);
    EXPECT_TRUE (main->keyPressed (juce::KeyPress (juce::KeyPress::F5Key)));
    EXPECT_TRUE (engine.liveMode);
    // Modifiers must match exactly: Shift+F5 is not F5. Returning false leaves the key free for
    // others to handle.
    EXPECT_FALSE (main->keyPressed (juce::KeyPress (juce::KeyPress::F5Key, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_FALSE (main->keyPressed (juce::KeyPress ('a')));
}

TEST_F (MainComponentTest, HotkeysAreLoadedChangedSavedAndReset)
{
    const auto file = sandbox.settingsFile ("hotkeys.json");
    constexpr int ctrl = juce::ModifierKeys::ctrlModifier;

    EXPECT_EQ (main->getHotkeyLabelText(), utf8 (u8"F5 直播 / F6 监听 · F2 切换 · 全局生效"));
    EXPECT_FALSE (file.exists()) << "nothing is written before a change";

    // Loaded at construction.
    main.reset();
    file.getParentDirectory().createDirectory();
    // Three shapes of entry: modeA lacks "mods" and gets 0, modeB is a number instead of an object
    // and keeps its default F6, and toggle has both fields, where 2 is the Ctrl flag.
    file.replaceWithText (R"({"modeA": {"key": 65}, "modeB": 5, "toggle": {"key": 84, "mods": 2}})");
    main = std::make_unique<MainComponent> (receiver, engine, outputs);
    EXPECT_EQ (main->getHotkey (0), (Hotkey { 65, 0 }));
    EXPECT_EQ (main->getHotkey (1), (Hotkey { juce::KeyPress::F6Key, 0 }));
    EXPECT_EQ (main->getHotkey (2), (Hotkey { 84, ctrl }));
    EXPECT_EQ (main->getHotkeyLabelText(), utf8 (u8"A 直播 / F6 监听 · ctrl + T 切换 · 全局生效"));
    // The stored code 84 is a capital T, yet the lower-case key matches too.
    EXPECT_TRUE (main->keyPressed (juce::KeyPress ('t', ctrl, 0)));
    EXPECT_TRUE (engine.liveMode);

    // The editor's result: stored, saved, shown, and in force at once.
    main->setHotkey (1, 'M', ctrl);
    EXPECT_EQ (main->getToastMessage(), utf8 (u8"快捷键已更新"));
    EXPECT_EQ (main->getHotkey (1), (Hotkey { 'M', ctrl }));
    EXPECT_EQ (main->getHotkeyLabelText(), utf8 (u8"A 直播 / ctrl + M 监听 · ctrl + T 切换 · 全局生效"));
    EXPECT_TRUE (main->keyPressed (juce::KeyPress ('m', ctrl, 0)));
    EXPECT_FALSE (engine.liveMode);

    // Starts from the defaults and reads the file over them, so a binding that was not saved would
    // show up as a default here.
    auto saved = hotkeys::defaults();
    hotkeys::load (saved);
    EXPECT_EQ (saved[1], (Hotkey { 'M', ctrl }));
    EXPECT_EQ (saved[0], (Hotkey { 65, 0 }));

    main->setHotkey (9, juce::KeyPress::F3Key, 0);
    EXPECT_EQ (main->getHotkey (2), (Hotkey { juce::KeyPress::F3Key, 0 })) << "any other slot number is the toggle";

    main->resetHotkeys();
    EXPECT_EQ (main->getToastMessage(), utf8 (u8"已恢复默认快捷键"));
    EXPECT_EQ (main->getHotkeyLabelText(), utf8 (u8"F5 直播 / F6 监听 · F2 切换 · 全局生效"));
    // The array still holds the earlier bindings, so it can equal the defaults only if the reset
    // was written to the file and read back.
    hotkeys::load (saved);
    EXPECT_EQ (saved, hotkeys::defaults());
}

TEST_F (MainComponentTest, AGlobalHotkeySwitchesTheModeOnTheMessageThread)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server (the test command starts one)";

    // Keys of its own: other tests with global keys may run at the same time on the same server.
    constexpr int altShift = juce::ModifierKeys::altModifier | juce::ModifierKeys::shiftModifier;
    main->setHotkey (0, juce::KeyPress::F7Key, altShift);
    main->setHotkey (1, juce::KeyPress::F8Key, altShift);
    main->setHotkey (2, juce::KeyPress::F9Key, altShift);
    // Stops the test here if the key could not be claimed, since the presses below would then mean
    // nothing.
    ASSERT_TRUE (isHotkeyGlobal (HotkeyAction::ModeA, 5000));
    EXPECT_TRUE (isHotkeyGlobal (HotkeyAction::ModeB, 5000));

    std::system ("xdotool key alt+shift+F9");
    // A condition that is never true simply pumps messages for the whole 300 ms. An event that
    // must not happen cannot be waited for, so it gets time to show itself.
    pumpUntil ([] { return false; }, 300);
    EXPECT_FALSE (engine.liveMode) << "the toggle slot is never system-wide";

    EXPECT_TRUE (pressUntil ("alt+shift+F7", [&] { return engine.liveMode.load(); }));
    EXPECT_TRUE (pressUntil ("alt+shift+F8", [&] { return ! engine.liveMode.load(); }));

    // A press whose message arrives after the component has gone does nothing.
    std::system ("xdotool key alt+shift+F7");
    // This sleep pumps no messages, so the press can be queued but not handled. The window is then
    // destroyed, and the pumping at the end delivers the message with no window left.
    juce::Thread::sleep (300);
    main.reset();
    EXPECT_FALSE (isHotkeyGlobal (HotkeyAction::ModeA, 0)) << "the destructor stops the keys";
    pumpUntil ([] { return false; }, 200);
}

TEST_F (MainComponentTest, ToastSizePlacementAndReplacement)
{
    auto& toast = main->getToast();

    main->showToast ("ok");
    // A short text gets the minimum width of 180 and is centred in the window: (1180 - 180) / 2 =
    // 500 and (600 - 46) / 2 = 277.
    EXPECT_EQ (toast.getBounds(), juce::Rectangle<int> ((1180 - 180) / 2, 277, 180, 46));
    EXPECT_TRUE (toast.isVisible());
    // No messages have been pumped since the toast was shown, so the fade-in has not taken its
    // first step.
    EXPECT_EQ (toast.getAlpha(), 0.0f);
    bool clicks = true, childClicks = true;
    toast.getInterceptsMouseClicks (clicks, childClicks);
    // Clicks pass through to the controls beneath the toast.
    EXPECT_FALSE (clicks || childClicks);

    main->setSize (900, 200);
    main->showToast (juce::String::repeatedString ("a very long message ", 20));
    // A long text is limited to the window's width less 20 px on both sides, 900 - 40 = 860.
    // Centring would give y = (200 - 46) / 2 = 77, but the toast stays at 88, which is 12 px below
    // the 76 px header.
    EXPECT_EQ (toast.getBounds(), juce::Rectangle<int> (20, 88, 860, 46));

    // Fade in over about ten ticks, hold 111 and fade out: gone after about 2.1 s.
    ASSERT_TRUE (pumpUntil ([&] { return toast.getAlpha() == 1.0f; }, 1000));
    // Sent while the first toast is fully opaque, so an alpha of 0 can only come from a restart.
    main->showToast ("second");
    EXPECT_EQ (toast.getAlpha(), 0.0f) << "a new toast restarts the fade-in at once";
    EXPECT_TRUE (pumpUntil ([&] { return ! toast.isVisible(); }, 4000));
}

TEST_F (MainComponentTest, ACurveThatPlaysNoSectionClaimsNoHeadroom)
{
    // Both filters are left out at 48 kHz (Q 0, and a shelf above half the rate), so the -12 dB
    // preamp never reaches the output: no drop may be shown, announced or enforced.
    auto& strip = main->getMonitorPage().getMasterStrip();
    auto& toggle = strip.getCorrectionToggle();

    // Clicks the toggle, waits until the engine has the correction on, then refreshes the strip so
    // that it shows the new state. It flips the toggle, so the correction must be off beforehand.
    auto switchOn = [&]
    {
        toggle.triggerClick();
        // Inside a lambda a failed ASSERT leaves only the lambda; the test itself goes on.
        ASSERT_TRUE (pumpUntil ([&] { return engine.correctionEnabledB.load(); }, 2000));
        strip.refresh();
    };

    main->applyCorrectionCurve ("Unplayable", "Preamp: -12 dB\nFilter 1: ON PK Fc 1000 Hz Gain 6 dB Q 0\nFilter 2: ON HSC Fc 30000 Hz Gain 3 dB Q 0.7\n");
    main->setCorrectionMaster (true);
    strip.refresh();
    ASSERT_TRUE (toggle.isEnabled()) << "a curve is loaded";
    switchOn();

    // The message from loading is still the latest one, so switching on announced nothing.
    EXPECT_EQ (main->getToastMessage(), utf8 (u8"耳机校正已加载：Unplayable")) << "no Safe Headroom message";
    EXPECT_EQ (engine.headroomAppliedB.load(), 0.0);
    EXPECT_FALSE (strip.isCapped());
    // With no drop to enforce, the fader keeps its full range up to +12 dB.
    EXPECT_EQ (strip.getFader().getMaximum(), 12.0);
    EXPECT_EQ (strip.getFader().getValue(), 0.0);
    EXPECT_EQ (strip.getValueLabel().getText(), utf8 (u8"监听 0.0 dB"));

    // The same preamp with a section that plays: now all three show the drop.
    main->setCorrectionEnabled (false, false);
    // Brings the toggle back to off on screen, so that the next click switches the correction on
    // rather than off.
    strip.refresh();
    main->applyCorrectionCurve ("Playable", "Preamp: -12 dB\nFilter 1: ON PK Fc 1000 Hz Gain 6 dB Q 1\n");
    switchOn();

    EXPECT_EQ (main->getToastMessage(), utf8 (u8"耳机校正已开启：Safe Headroom 使监听音量降低 12.0 dB，推子已体现"));
    EXPECT_EQ (engine.headroomAppliedB.load(), -12.0);
    EXPECT_TRUE (strip.isCapped());
    // The upper limit becomes the drop itself, -12 dB, and not the usual top lowered by it, which
    // would be 12 - 12 = 0 dB.
    EXPECT_NEAR (strip.getFader().getMaximum(), -12.0, 1e-9);
}

TEST_F (MainComponentTest, LayoutKeepsPagesNonNegative)
{
    main->setSize (900, 90);
    // The header takes 76 px and 26 px stay free below the pages, so 90 - 76 - 26 = -12 has to be
    // raised to a height of 0.
    EXPECT_EQ (main->getMonitorPage().getBounds(), juce::Rectangle<int> (0, 76, 900, 0));

    main->setSize (1180, 600);
    // The same sum at full size: 600 - 76 - 26 = 498. The live page is hidden in monitor mode but
    // is laid out all the same.
    EXPECT_EQ (main->getLivePage().getBounds(), juce::Rectangle<int> (0, 76, 1180, 498));
    // These buttons are placed from the right edge, so their x follows the window's width.
    EXPECT_EQ (main->getButton ("settings").getBounds(), juce::Rectangle<int> (1180 - 164, 13, 50, 50));
    EXPECT_EQ (main->getButton ("iem").getBounds(), juce::Rectangle<int> (1180 - 500, 13, 50, 50));
    EXPECT_EQ (main->getButton ("mode-b").getY(), 18);
    EXPECT_EQ (main->getButton ("mode-b").getX() - main->getButton ("mode-a").getX(), 128);
}

TEST_F (MainComponentTest, HeaderIsDrawnAsSpecified)
{
    // The pages begin at the header's bottom line and cover it; look at the header alone.
    main->getMonitorPage().setVisible (false);
    main->getLivePage().setVisible (false);
    // Scale 1 makes image pixels equal to component coordinates, which the numbers below rely on.
    const auto image = main->createComponentSnapshot (main->getLocalBounds(), true, 1.0f);
    // Allows 3 steps per colour channel, for rounding in the gradient.
    auto near = [] (juce::Colour a, juce::Colour b) { return std::abs (a.getRed() - b.getRed()) <= 3 && std::abs (a.getGreen() - b.getGreen()) <= 3 && std::abs (a.getBlue() - b.getBlue()) <= 3; };

    EXPECT_TRUE (near (image.getPixelAt (600, 0), juce::Colour (0xff1b1a1a)));
    EXPECT_TRUE (near (image.getPixelAt (600, 74), juce::Colour (0xff0e0d0d)));
    EXPECT_EQ (image.getPixelAt (600, 76), juce::Colour (0xff000000));
    // The bottom line is white at alpha 0x26, 38 of 255 or about 15 %, laid over the gradient's
    // last colour: 0x0e (14) becomes about 50.
    EXPECT_TRUE (near (image.getPixelAt (600, 75), juce::Colour (0xff0e0d0d).overlaidWith (juce::Colour (0x26ffffff))));

    // The title: light letters from x = 50, orange ones right after them (the orange headphones
    // icon sits left of x = 46).
    const float w1 = juce::Font (22.0f, juce::Font::bold).getStringWidthFloat (MainComponent::titleFirstHalf);
    // The second half starts where the first ends. The width is measured with the font instead of
    // being written as a number, since it depends on the fonts installed.
    const int secondHalfStart = (int) (w1 + 50.0f);
    int light = 0, orange = 0, misplaced = 0;

    for (int y = 23; y < 53; ++y)
        for (int x = 46; x < secondHalfStart + 60; ++x) // the mode buttons begin further right
        {
            const auto c = image.getPixelAt (x, y);
            // Strict colour limits leave out the blended pixels at the edges of letters, which are
            // neither clearly light nor clearly orange.
            const bool isLight = c.getBrightness() > 0.8f && c.getSaturation() < 0.1f;
            const bool isOrange = c.getRed() > 200 && c.getGreen() > 80 && c.getGreen() < 140 && c.getBlue() < 60;

            light += isLight ? 1 : 0;
            orange += isOrange ? 1 : 0;
            // Leaves one pixel of slack at the left of both halves for smoothed edges that spill
            // over.
            const bool wrong = (isLight && (x < 49 || x > secondHalfStart)) || (isOrange && x < secondHalfStart - 1);
            misplaced += wrong ? 1 : 0;
        }

    // Without enough pixels of both colours, a title that was not drawn at all would also have
    // none misplaced.
    EXPECT_GT (light, 20);
    EXPECT_GT (orange, 20);
    EXPECT_EQ (misplaced, 0) << "light letters from x = 50, the orange half right after them";
}

TEST_F (MainComponentTest, ResetInLiveModeResetsOnlyLivePageRoles)
{
    std::vector<std::unique_ptr<TestTap>> taps;

    for (int role : { 1, 2, 3, 4, 5, 6, 7 })
    {
        // Builds a 32-digit id from the role, such as a1 for role 1 with zeros in front, so the
        // ids differ.
        taps.push_back (std::make_unique<TestTap> (juce::String::toHexString (0xa0 + role).paddedLeft ('0', 32)));
        auto& tap = *taps.back();
        auto* channel = receiver.getOrCreateChannel (tap.id, 1, 48000.0);
        channel->role = role;
        // Entered by hand because these taps never announce themselves; the reset needs the port
        // to send them their gain.
        channel->controlPort = tap.getPort();
        channel->streamDb = -9.0f;
    }

    main->setMode (true);
    main->resetAll();

    for (auto& tap : taps)
    {
        auto* channel = receiver.findChannel (tap->idText);
        // The expected result depends on the role alone: a live-page role goes to 0 dB and its tap
        // is told, while another role keeps its -9 dB.
        const bool reset = APage::isLivePageRole (channel->role);
        EXPECT_EQ (channel->streamDb.load(), reset ? 0.0f : -9.0f) << channel->role.load();

        if (reset)
            EXPECT_TRUE (tap->waitFor ([&] (auto& m) { return m == "SET_STREAM_GAIN " + tap->idText + " 0.00"; }, 1, 2000));
    }

    EXPECT_EQ (dynamic_cast<juce::Component&> (main->getToast()).isVisible(), true);
}

TEST_F (MainComponentTest, ResetInMonitorModeResetsTheMixAndSaysSo)
{
    auto* vocal = receiver.getOrCreateChannel (wire::textToId (juce::String ("b1").paddedRight ('0', 32)), 1, 48000.0);
    auto* bus = receiver.getOrCreateChannel (wire::textToId (juce::String ("b6").paddedRight ('0', 32)), 2, 48000.0);
    vocal->role = 1;
    bus->role = 6;
    // Together with role 6 this makes the bus the live reference, which a reset turns off at -60
    // dB instead of setting to 0.
    bus->isBroadcast = true;

    for (auto* c : { vocal, bus })
    {
        // All four values are moved off their defaults, so a field the reset forgot would show.
        c->monitorDb = -9.0f;
        c->pan = 0.5f;
        c->muted = true;
        c->solo = true;
    }

    main->setMode (false);
    main->resetAll();

    EXPECT_EQ (vocal->monitorDb.load(), 0.0f);
    EXPECT_EQ (bus->monitorDb.load(), -60.0f) << "the live reference is off";

    for (auto* c : { vocal, bus })
    {
        EXPECT_EQ (c->pan.load(), 0.0f);
        EXPECT_FALSE (c->muted.load());
        EXPECT_FALSE (c->solo.load());
    }

    EXPECT_EQ (main->getToastMessage(), juce::String::fromUTF8 (u8"已恢复默认：轨道 0dB，直播参考关闭"));
}

TEST_F (MainComponentTest, TheSettingsPanelOpensCentredAndIsReused)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server (the test command starts Xvfb)";

    auto& panel = main->getSettingsPanel();
    auto& button = main->getButton ("settings");

    main->toggleSettings();
    ASSERT_TRUE (panel.isOnDesktop());
    // The peer is the native window. Its address is compared after reopening to tell a reused
    // window from a new one.
    auto* peer = panel.getPeer();
    EXPECT_TRUE (panel.isVisible());
    EXPECT_TRUE (button.getToggleState());
    // The panel is 400 by 594, so its offset from the window is (1180 - 400) / 2 = 390 across and
    // (600 - 594) / 2 = 3 down.
    EXPECT_EQ (panel.getScreenPosition() - main->getScreenPosition(), juce::Point<int> ((1180 - 400) / 2, (600 - 594) / 2));

    main->toggleSettings();
    EXPECT_FALSE (panel.isVisible());
    EXPECT_TRUE (panel.isOnDesktop()) << "hidden, but still a desktop window";
    EXPECT_FALSE (button.getToggleState());

    main->toggleSettings();
    EXPECT_EQ (panel.getPeer(), peer) << "reopening reuses the same window";

    // Unlike the toggle, which only hides the panel, this takes it off the desktop and so gives up
    // the native window.
    main->hideSettings();
    EXPECT_FALSE (panel.isOnDesktop());
    EXPECT_FALSE (button.getToggleState());
}

TEST (MainComponentWatchdog, LogsStallsOfTheMessageThreadOnly)
{
    const SettingsSandbox sandbox ("tidelark-watchdog");
    // Looked up after the sandbox is made, so the path belongs to this test and the log starts out
    // absent.
    const auto log = diagnostics::logFile ("tidelark_ui.log");

    UdpReceiver receiver ({}, false);
    MixerEngine engine (receiver);
    juce::AudioDeviceManager deviceManager;
    output::OutputControl outputs { deviceManager, receiver, engine, nullptr };
    {
        // The inner scope destroys the window before the log is read, so no line can be added by
        // it during the checks.
        MainComponent main (receiver, engine, outputs);
        // Lets the message loop run normally for a while before the first stall.
        pumpUntil ([] { return false; }, 600);

        std::this_thread::sleep_for (std::chrono::seconds (4)); // blocks the message thread
        // The 4 s block is under the 5 s limit, so even after time to report, no log may exist.
        pumpUntil ([] { return false; }, 2500);
        EXPECT_FALSE (log.exists()) << log.loadFileAsString();

        // This block is over the limit. The pump afterwards lets the message thread recover before
        // the window goes.
        std::this_thread::sleep_for (std::chrono::seconds (7));
        pumpUntil ([] { return false; }, 600);
    }

    const auto lines = juce::StringArray::fromLines (log.loadFileAsString().trim());
    // One stall may give one line or two, depending on when the checks fall within the 7 s; more
    // would mean the log is flooded.
    EXPECT_GE (lines.size(), 1);
    EXPECT_LE (lines.size(), 2);

    for (auto& line : lines)
    {
        EXPECT_TRUE (line.startsWith ("t=")) << line;
        // Leaves a number followed directly by "ms", and getIntValue() reads the digits and stops
        // at the letters. A text such as "6100ms" gives 6100, which passes the limit of 5000.
        const auto stall = line.fromFirstOccurrenceOf ("UI_STALL ", false, false);
        EXPECT_TRUE (stall.endsWith ("ms")) << line;
        EXPECT_GT (stall.getIntValue(), 5000) << line;
    }
}
