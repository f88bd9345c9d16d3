/*
 * Runs the real window content and its settings panel against scripted outputs, a private settings
 * folder and an HTTP server on loopback. The window is built by the first call of panel(), so an
 * environment value or settings file it should start with must be in place before that, and main
 * is null until then. Clicks, downloads and device lists arrive through the message loop, so the
 * tests pump until a condition holds. They then compare the panel's text with the correction or
 * hotkey in use and with what was saved.
 */
#include "platform/Utf8.h"
#include "support/HttpServer.h"
#include "support/ScriptedDevices.h"
#include "support/SettingsSandbox.h"
#include "support/TestTap.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

namespace
{
    // A file that cannot be read gives an empty string, so a wrong name shows up as a failed curve
    // comparison and not as an error here.
    juce::String curveFile (const char* name)
    {
        return juce::File (TIDELARK_TEST_DATA).getChildFile ("eq/curves").getChildFile (name).loadFileAsString();
    }

    /** The real window content with its settings panel, a private settings folder, and the
        vendor's server on loopback. */
    struct SettingsPanelTest : public ::testing::Test
    {
        SettingsPanelTest()
        {
            // The server is a member and is already running when this body executes, so its
            // address is known. The window does not exist yet.
            setenv ("TIDELARK_VENDOR_HOST", server.url ({}).toRawUTF8(), 1);
        }

        ~SettingsPanelTest() override
        {
            // The window goes before the host variable is removed, so nothing in it can outlive
            // the setting it was built with.
            main.reset();
            unsetenv ("TIDELARK_VENDOR_HOST");
        }

        // Builds the window on the first call and returns the same panel afterwards. A test must
        // call this once before it uses main.
        SettingsPanel& panel()
        {
            if (main == nullptr)
                main = std::make_unique<MainComponent> (receiver, engine, outputs);

            return main->getSettingsPanel();
        }

        /** Serves a model list and asks for it, as the panel's first timer tick does. */
        void loadModelList (const juce::String& json)
        {
            server.serve (SettingsPanel::modelListPath, { 200, json });
            panel().refreshHpList();
            // The server counts a request before the panel has dealt with the answer, so the wait
            // also asks for items in the box.
            ASSERT_TRUE (pumpUntil ([&] { return server.requestsFor (SettingsPanel::modelListPath) > 0 && panel().getModelBox().getNumItems() > 0; }, 20000));
        }

        // The synchronous notification runs the panel's handler before this returns, so a test can
        // check the status on its next line without pumping.
        void choose (int position) { panel().getModelBox().setSelectedItemIndex (position, juce::sendNotificationSync); }

        juce::String status() { return panel().getCurveStatusLabel().getText(); }

        bool waitForStatus (const juce::String& expected)
        {
            return pumpUntil ([&] { return status() == expected; }, 20000);
        }

        // Reads the file afresh each time. If it is missing or not JSON, the parsed value is
        // empty, and so are the two strings taken from it below.
        juce::var savedCorrection() const
        {
            return juce::JSON::parse (sandbox.settingsFile ("headphoneCorrection.json").loadFileAsString());
        }

        juce::String savedModel() const { return savedCorrection()["model"].toString(); }
        juce::String savedCurveText() const { return savedCorrection()["curveText"].toString(); }

        // Builds a left-button event by hand, with one click. The distance between at and down is
        // what a drag handler sees as the offset, so a plain press passes the same point twice.
        juce::MouseEvent mouseAt (juce::Component& target, juce::Point<float> at, juce::Point<float> down)
        {
            return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                     &target, &target, juce::Time::getCurrentTime(), down, juce::Time::getCurrentTime(), 1, false);
        }

        SettingsSandbox sandbox { "tidelark-settings" };
        HttpServer server;
        UdpReceiver receiver { { findFreeUdpPort(), findFreeUdpPort() } };
        MixerEngine engine { receiver };
        DeviceScript script; // for the tests that give the device manager scripted devices
        juce::AudioDeviceManager deviceManager;
        output::OutputControl outputs { deviceManager, receiver, engine, nullptr };
        // Declared last and so destroyed first among the members: the window is built on the
        // receiver, the engine and the outputs above.
        std::unique_ptr<MainComponent> main;
    };
} // namespace

TEST_F (SettingsPanelTest, TheOutputListFollowsDevicesThatComeAndGoWithoutTouchingTheOneInUse)
{
    auto type = std::make_unique<ScriptedDeviceType> ("JACK", script);
    // Kept because the type itself moves into the manager, and the test has to announce list
    // changes later.
    auto* jack = type.get();
    deviceManager.addAudioDeviceType (output::guardDeviceType (std::move (type)));
    script.types["JACK"]["system"].outputs = { "playback_1", "playback_2", "playback_3", "playback_4" };
    ASSERT_EQ (output::openOutputExactly (deviceManager, "JACK", "system", 0, 0), "system");

    auto& box = panel().getOutputBox();
    panel().setVisible (true);
    // The four channels of "system" make two pairs and so two entries. The two channels of the USB
    // device further down add one more, which makes three.
    ASSERT_TRUE (pumpUntil ([&] { return box.getNumItems() == 2; }, 3000)) << "listed on the output's own thread";
    // Forgets the opening done above, so that the list can be expected to stay empty to the end.
    script.attempts.clear();

    // A USB interface is plugged in, and its type says so.
    script.types["JACK"]["USB"].outputs = { "Left", "Right" };
    // Changing the script alone tells nobody. The panel hears of the new device through this
    // announcement.
    jack->announce();
    ASSERT_TRUE (pumpUntil ([&] { return box.getNumItems() == 3; }, 3000));
    // Positions count from 0, so this is the third entry: the new device comes after the two pairs
    // of the old one.
    EXPECT_EQ (box.getItemText (2), utf8 (u8"USB · Left / Right"));
    EXPECT_EQ (box.getSelectedId(), 1) << "the output in use stays selected";

    // ... and unplugged again.
    script.gone.add ("USB");
    jack->announce();
    ASSERT_TRUE (pumpUntil ([&] { return box.getNumItems() == 2; }, 3000));

    EXPECT_TRUE (script.attempts.isEmpty()) << "the device in use was never reopened: " << script.attempts.joinIntoString (",");
    EXPECT_EQ (deviceManager.getCurrentAudioDevice()->getName(), "system");
}

TEST_F (SettingsPanelTest, LayoutAndLabelStyles)
{
    auto& p = panel();
    EXPECT_EQ (p.getBounds().getWidth(), 400);
    EXPECT_EQ (p.getBounds().getHeight(), 594);

    // Positions are relative to the panel, whose size was checked just above.
    const std::pair<juce::Component*, juce::Rectangle<int>> bounds[] = {
        { &p.getOutputBox(), { 118, 74, 250, 28 } },           { &p.getCorrectionToggle(), { 118, 144, 250, 26 } },
        { &p.getSafeHeadroomToggle(), { 118, 174, 250, 26 } }, { &p.getModelBox(), { 118, 204, 250, 28 } },
        { &p.getLoadFileButton(), { 118, 236, 250, 26 } },     { &p.getCurveStatusLabel(), { 20, 266, 360, 32 } },
        { &p.getHotkeyCaption (2), { 20, 394, 90, 26 } },      { &p.getHotkeyButton (2), { 118, 394, 250, 26 } },
        { &p.getHotkeyHintLabel(), { 20, 430, 360, 18 } },     { &p.getResetHotkeysButton(), { 118, 452, 250, 26 } },
        { &p.getSupportButton(), { 118, 514, 250, 30 } },      { &p.getCloseButton(), { 118, 554, 250, 28 } },
    };

    for (auto& [component, expected] : bounds)
        EXPECT_EQ (component->getBounds(), expected) << component->getName();

    struct Style
    {
        const char* text;
        float height;
        bool bold;
        juce::uint32 colour;
        juce::Justification justification;
    };

    const Style styles[] = {
        { u8"设置", 23.0f, true, 0xfff0701f, juce::Justification::centredLeft },
        { u8"全局快捷键", 15.0f, true, 0xfff0701f, juce::Justification::centredLeft },
        { u8"耳机型号", 13.0f, false, 0xffc4c6ce, juce::Justification::centredRight },
        { u8"切换", 14.0f, false, 0xffc4c6ce, juce::Justification::centredLeft },
        { u8"点击按键框后按下你想用的键（可加 ⌘/⌥/⇧/⌃）", 12.0f, false, 0xffc4c6ce, juce::Justification::centredLeft },
    };

    // The labels are looked up among the panel's direct children by the text they show, so a
    // changed wording fails as a label not found.
    for (auto& style : styles)
    {
        juce::Label* found = nullptr;

        for (auto* child : p.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child); label != nullptr && label->getText() == utf8 (style.text))
                found = label;

        ASSERT_NE (found, nullptr) << style.text;
        EXPECT_EQ (found->getFont().getHeight(), style.height) << style.text;
        EXPECT_EQ (found->getFont().isBold(), style.bold) << style.text;
        EXPECT_EQ (found->findColour (juce::Label::textColourId).getARGB(), style.colour) << style.text;
        EXPECT_EQ (found->getJustificationType(), style.justification) << style.text;
        // Both start as true, so the check below can pass only if the label itself reports false
        // for each.
        bool self = true, children = true;
        found->getInterceptsMouseClicks (self, children);
        EXPECT_FALSE (self || children) << style.text << " lets presses through to the panel";
    }

    EXPECT_EQ (p.getCurveStatusLabel().getJustificationType(), juce::Justification::topLeft);
}

TEST_F (SettingsPanelTest, TheModelListFillsTheBoxAndAChosenModelIsInstalledAndSaved)
{
    server.serve ("/curves/a.txt", { 200, curveFile ("1MORE Triple Driver.txt") });
    server.serve ("/curves/b.txt", { 200, curveFile ("64 Audio A6t.txt") });

    // The addresses are spliced in because the server's are known only at run time. Of the seven
    // entries, Alpha and Beta alone have both a name and an accepted address. The number and the
    // entry without a name must not stop the reading, and Beta's unknown member does no harm.
    loadModelList (R"([ { "name": "Alpha", "url": ")" + server.url ("/curves/a.txt") + R"(" },
                        { "name": "No address", "url": "" },
                        { "name": "Elsewhere", "url": "ftp://127.0.0.1/b.txt" },
                        { "name": "Plain", "url": "http://example.org/b.txt" },
                        5, { "url": ")" + server.url ("/curves/b.txt") + R"(" },
                        { "name": "Beta", "url": ")" + server.url ("/curves/b.txt") + R"(", "extra": true } ])");

    auto& box = panel().getModelBox();
    ASSERT_EQ (box.getNumItems(), 2) << "entries without a name, an address, or an allowed address are skipped";
    EXPECT_EQ (box.getItemText (0), "Alpha");
    EXPECT_EQ (box.getItemText (1), "Beta");
    juce::StringArray urls;
    urls.add (server.url ("/curves/a.txt"));
    urls.add (server.url ("/curves/b.txt"));
    // The addresses keep step with the box: position 1 is Beta in both, although Beta came seventh
    // in the list served. A skipped entry left in one of them would make a choice fetch the wrong
    // curve.
    EXPECT_EQ (panel().getModelUrls(), urls);

    choose (1);
    // Nothing has been pumped since the choice, so this is the text the handler set while the
    // download was still under way.
    EXPECT_EQ (status(), utf8 (u8"正在下载曲线…"));
    ASSERT_TRUE (waitForStatus (utf8 (u8"当前曲线：Beta")));
    EXPECT_EQ (main->getCorrectionModel(), "Beta");
    EXPECT_EQ (savedModel(), "Beta");
    EXPECT_EQ (main->getToastMessage(), utf8 (u8"耳机校正已加载：Beta"));

    // The curve in use and the one saved are the served file (less the white space around it,
    // which the fetch trims), and nothing else was fetched.
    const auto served = curveFile ("64 Audio A6t.txt").trim();
    EXPECT_EQ (main->getCorrectionCurveText(), served);
    EXPECT_EQ (savedCurveText(), served);
    EXPECT_EQ (server.requestsFor ("/curves/b.txt"), 1);
    // Filling the box must not fetch curves; one is asked for when its model is chosen.
    EXPECT_EQ (server.requestsFor ("/curves/a.txt"), 0);
}

TEST_F (SettingsPanelTest, OfTwoQuickChoicesTheLastStandsWhicheverAnswerArrivesLast)
{
    // The first choice's answer comes 1.5 s late, after the second's.
    server.serve ("/slow.txt", { 200, curveFile ("1MORE Triple Driver.txt"), 1500 });
    server.serve ("/fast.txt", { 200, curveFile ("64 Audio A6t.txt") });
    loadModelList (R"([ { "name": "Slow", "url": ")" + server.url ("/slow.txt") + R"(" }, { "name": "Fast", "url": ")" + server.url ("/fast.txt") + R"(" } ])");

    // Both handlers run one after the other with no pumping between them, so the second choice is
    // made while the first has no answer yet.
    choose (0);
    choose (1);

    ASSERT_TRUE (waitForStatus (utf8 (u8"当前曲线：Fast")));
    // Makes sure that the first request really reached the server. Without it there would be no
    // late answer to drop, and the checks below would prove nothing.
    ASSERT_TRUE (pumpUntil ([&] { return server.requestsFor ("/slow.txt") == 1; }, 20000));
    // Twice the 1500 ms delay, counted from after the request was seen.
    pumpUntil ([] { return false; }, 3000); // well past the slow answer

    EXPECT_EQ (status(), utf8 (u8"当前曲线：Fast")) << "the late answer is dropped";
    EXPECT_EQ (panel().getModelBox().getText(), "Fast");
    EXPECT_EQ (main->getCorrectionModel(), "Fast");
    EXPECT_EQ (main->getCorrectionCurveText(), curveFile ("64 Audio A6t.txt").trim());
    EXPECT_EQ (savedModel(), "Fast");
    // The saved file is checked as well as the curve in use, because a late answer could overwrite
    // either one.
    EXPECT_EQ (savedCurveText(), curveFile ("64 Audio A6t.txt").trim());
    EXPECT_EQ (server.requestsFor ("/fast.txt"), 1);
}

TEST_F (SettingsPanelTest, AFailedDownloadNeverReadsAsSuccess)
{
    server.serve ("/good.txt", { 200, curveFile ("1MORE Triple Driver.txt") });
    server.serve ("/blank.txt", { 200, "  \r\n\t " });
    loadModelList (R"([ { "name": "Good", "url": ")" + server.url ("/good.txt") + R"(" },
                        { "name": "Gone", "url": ")" + server.url ("/missing.txt") + R"(" },
                        { "name": "Blank", "url": ")" + server.url ("/blank.txt") + R"(" } ])");

    choose (0);
    ASSERT_TRUE (waitForStatus (utf8 (u8"当前曲线：Good")));
    // Kept to show after the failed download that the curve itself has not changed, and not just
    // its name.
    const auto curve = main->getCorrectionCurveText();

    // A 404 page is no curve: refused with the parse-failure toast, the curve in use stays named.
    choose (1);
    // A refusal puts the old status back, so there is no new text to wait for. The end is
    // recognised by the request having been made and the downloading text being gone.
    ASSERT_TRUE (pumpUntil ([&] { return server.requestsFor ("/missing.txt") == 1 && ! status().startsWith (utf8 (u8"正在下载")); }, 20000));
    EXPECT_EQ (main->getToastMessage(), utf8 (u8"耳机曲线解析失败，请检查文件格式"));
    EXPECT_EQ (status(), utf8 (u8"当前曲线：Good"));
    EXPECT_EQ (main->getCorrectionModel(), "Good");
    EXPECT_EQ (main->getCorrectionCurveText(), curve);
    EXPECT_EQ (savedModel(), "Good");

    // Nothing but white space is no answer at all; the line stays through the timer's ticks.
    choose (2);
    ASSERT_TRUE (waitForStatus (utf8 (u8"曲线下载失败，请重试或改用本地文件。")));
    // A tick refreshes the status line. The failure must survive it, or the name of the old curve
    // would come back and read as if the download had worked.
    panel().runTimerTick();
    EXPECT_EQ (status(), utf8 (u8"曲线下载失败，请重试或改用本地文件。"));
    EXPECT_EQ (main->getCorrectionModel(), "Good");
}

TEST_F (SettingsPanelTest, WithoutAVendorHostTheListFailsAtOnce)
{
    // Undoes what the fixture's constructor set, and does so before panel() builds the window.
    unsetenv ("TIDELARK_VENDOR_HOST");
    auto& p = panel();
    EXPECT_EQ (status(), utf8 (u8"未加载曲线。可从列表选择型号，或加载本地文件。"));

    const auto started = juce::Time::getMillisecondCounter();
    // The first tick asks for the model list. It is called directly so that the time measured does
    // not include waiting for the timer.
    p.runTimerTick();
    EXPECT_TRUE (waitForStatus (utf8 (u8"型号清单加载失败（检查网络），可改用本地文件。")));
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 1000u) << "nothing waits for a host that does not exist";
    EXPECT_EQ (p.getModelBox().getNumItems(), 0);

    // The next tick brings the usual line back, so this message is a passing one, unlike that of a
    // failed curve download, which stays.
    p.runTimerTick();
    EXPECT_EQ (status(), utf8 (u8"未加载曲线。可从列表选择型号，或加载本地文件。"));
}

TEST_F (SettingsPanelTest, LocalCurveFilesLoadUnderTheirNameUpToTheLastDot)
{
    // Just the last extension is cut, so the earlier dots of "HD 650.v2.final.txt" stay. In
    // ".hidden" the only dot comes first, and cutting there would leave no name, so the whole is
    // kept.
    const std::pair<const char*, const char*> names[] = {
        { "HD 650.v2.final.txt", "HD 650.v2.final" }, { "noextension", "noextension" }, { ".hidden", ".hidden" }, { "a.b", "a" }
    };

    for (auto& [file, name] : names)
        EXPECT_EQ (SettingsPanel::curveNameForFile (sandbox.root.getChildFile (file)), name) << file;

    auto curve = sandbox.root.getChildFile ("HD 650.v2.final.txt");
    curve.replaceWithText (curveFile ("1MORE Triple Driver.txt"));
    panel().loadCurveFile (curve);
    EXPECT_EQ (main->getCorrectionModel(), "HD 650.v2.final");
    // A local file needs no download, so the status is right as soon as loadCurveFile returns.
    EXPECT_EQ (status(), utf8 (u8"当前曲线：HD 650.v2.final"));

    // The sandbox's root is a folder. Passing it must change nothing, so the name from the load
    // before is still expected.
    panel().loadCurveFile (sandbox.root);
    EXPECT_EQ (main->getCorrectionModel(), "HD 650.v2.final") << "a folder is ignored";
}

TEST_F (SettingsPanelTest, TheCaptureEditorTakesOneKeyAndCancelsOnEveryOtherAction)
{
    auto& p = panel();
    // Noted before any capture, to compare with after the one that is broken off.
    const auto modeA = main->getHotkey (0);

    // Returning false leaves the key to whatever else wants it. The toggle key checked next must
    // still be F2.
    EXPECT_FALSE (p.keyPressed (juce::KeyPress ('T', juce::ModifierKeys::ctrlModifier, 0))) << "no row waits";
    EXPECT_EQ (main->getHotkey (2).key, juce::KeyPress::F2Key);

    p.getHotkeyButton (2).triggerClick();
    // triggerClick posts the click as a message, so the capture starts only once messages are
    // pumped.
    ASSERT_TRUE (pumpUntil ([&] { return p.getCaptureIndex() == 2; }, 2000));
    EXPECT_EQ (p.getHotkeyButton (2).getButtonText(), utf8 (u8"请按下新键…"));
    EXPECT_EQ (p.getHotkeyButton (2).findColour (juce::TextButton::buttonColourId).getARGB(), 0x4cf0701fu);
    EXPECT_EQ (p.getHotkeyButton (2).findColour (juce::TextButton::textColourOffId).getARGB(), 0xffff9636u);
    // Row 0 keeps its plain colour, so the highlight belongs to the waiting row alone.
    EXPECT_EQ (p.getHotkeyButton (0).findColour (juce::TextButton::buttonColourId).getARGB(), 0xff2b2929u);
    EXPECT_EQ (p.getHotkeyHintLabel().getText(), utf8 (u8"请按下新的快捷键…"));

    const juce::KeyPress ctrlT ('T', juce::ModifierKeys::ctrlModifier, 0);
    EXPECT_TRUE (p.keyPressed (ctrlT));
    // -1 means that no row waits. One key ends the capture, so the next press is not taken by the
    // row.
    EXPECT_EQ (p.getCaptureIndex(), -1);
    EXPECT_EQ (main->getHotkey (2).key, 'T');
    EXPECT_EQ (main->getHotkey (2).mods, juce::ModifierKeys::ctrlModifier);
    EXPECT_EQ (p.getHotkeyButton (2).getButtonText(), ctrlT.getTextDescription());
    EXPECT_EQ (main->getToastMessage(), utf8 (u8"快捷键已更新"));
    EXPECT_TRUE (sandbox.settingsFile ("hotkeys.json").existsAsFile());

    // Closing while a row waits keeps its old key.
    p.getHotkeyButton (0).triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return p.getCaptureIndex() == 0; }, 2000));
    p.getCloseButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return p.getCaptureIndex() == -1; }, 2000));
    // The panel has stopped listening, so this key is passed on and row 0 keeps what it had.
    EXPECT_FALSE (p.keyPressed (juce::KeyPress ('Q', juce::ModifierKeys::ctrlModifier, 0)));
    EXPECT_EQ (main->getHotkey (0).key, modeA.key);
    EXPECT_EQ (main->getHotkey (0).mods, modeA.mods);
    EXPECT_EQ (p.getHotkeyButton (0).getButtonText(), hotkeys::describe (modeA));

    // A press on the caption "切换" reaches the panel: it cancels the capture and drags.
    p.getHotkeyButton (1).triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return p.getCaptureIndex() == 1; }, 2000));
    p.setVisible (true);
    const auto onCaption = p.getHotkeyCaption (2).getBounds().getCentre().toFloat();
    // The caption lets clicks through, so the component found at its centre is the panel. That is
    // why the events below are handed straight to the panel.
    EXPECT_EQ (p.getComponentAt (onCaption.toInt()), &p);

    const auto before = p.getPosition();
    p.mouseDown (mouseAt (p, onCaption, onCaption));
    EXPECT_EQ (p.getCaptureIndex(), -1);
    // The pointer is 30 to the right of and 12 below the point of the press, and the panel has to
    // move by just that much.
    p.mouseDrag (mouseAt (p, onCaption + juce::Point<float> (30.0f, 12.0f), onCaption));
    EXPECT_EQ (p.getPosition(), before + juce::Point<int> (30, 12));

    // Restoring the defaults.
    p.getResetHotkeysButton().triggerClick();
    // F2 is the toggle's default. Its return shows that the Ctrl+T captured above was replaced.
    ASSERT_TRUE (pumpUntil ([&] { return main->getHotkey (2).key == juce::KeyPress::F2Key; }, 2000));
    EXPECT_EQ (main->getHotkey (2).mods, 0);
    EXPECT_EQ (main->getToastMessage(), utf8 (u8"已恢复默认快捷键"));
}

TEST_F (SettingsPanelTest, ShiftAloneOnATypingKeyWorksInTheWindowButIsNotGlobal)
{
    constexpr int shift = juce::ModifierKeys::shiftModifier, ctrlShift = shift | juce::ModifierKeys::ctrlModifier;
    const auto warning = utf8 (u8"仅 Shift 不能用于全局快捷键");
    const auto usual = utf8 (u8"点击按键框后按下你想用的键（可加 ⌘/⌥/⇧/⌃）");

    // The file sets Shift+A for B mode; then each row is captured for it in turn.
    const auto file = sandbox.settingsFile ("hotkeys.json");
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    // 65 is the code of A and 1 is the Shift flag. The file has to exist before panel() builds the
    // window, as the first case expects the key from it.
    ASSERT_TRUE (file.replaceWithText ("{\"modeB\": {\"key\": 65, \"mods\": 1}}"));

    struct Case
    {
        const char* name;
        juce::KeyPress key;
        // Whether the key can be taken system-wide. It also decides which hint the panel shows,
        // and that is checked even without an X server.
        bool global;
    };

    const Case cases[] = {
        { "shift+A from the file", { 'A', shift, 0 }, false },
        { "shift+F7", { juce::KeyPress::F7Key, shift, 0 }, true },
        { "shift+7", { '7', shift, 0 }, false },
        { "shift+keypad 5", { juce::KeyPress::numberPad5, shift, 0 }, false },
        { "shift+left", { juce::KeyPress::leftKey, shift, 0 }, false },
        { "ctrl+shift+A", { 'A', ctrlShift, 0 }, true },
    };

    auto& p = panel();

    for (auto& c : cases)
    {
        // The first case is already in place from the file. The others are captured in the row for
        // B mode, each replacing the key before it.
        if (&c != &cases[0])
        {
            p.getHotkeyButton (1).triggerClick();
            ASSERT_TRUE (pumpUntil ([&] { return p.getCaptureIndex() == 1; }, 2000)) << c.name;
            EXPECT_TRUE (p.keyPressed (c.key)) << c.name;
        }

        EXPECT_EQ (main->getHotkey (1).key, c.key.getKeyCode()) << c.name;
        EXPECT_EQ (main->getHotkey (1).mods, c.key.getModifiers().getRawFlags()) << c.name << ": the key is kept";
        if (std::getenv ("DISPLAY") != nullptr) // the grab needs the test's X server
            EXPECT_EQ (isHotkeyGlobal (HotkeyAction::ModeB, 5000), c.global) << c.name;

        EXPECT_EQ (p.getHotkeyHintLabel().getText(), c.global ? usual : warning) << c.name;

        // Live mode is switched on anew for each case, so the false expected below must come from
        // this key and not from the round before.
        main->setMode (true);
        EXPECT_TRUE (main->keyPressed (c.key)) << c.name << ": inside the window the key switches";
        EXPECT_FALSE (engine.liveMode.load()) << c.name;
    }

    p.getResetHotkeysButton().triggerClick();
    EXPECT_EQ (p.getHotkeyHintLabel().getText(), usual);
}

TEST_F (SettingsPanelTest, SwitchesFollowChangesMadeElsewhere)
{
    auto& p = panel();
    // Changed in the window and not by a click, so the two switches do not yet show it. Inverting
    // the present values makes sure that there is a difference to pick up.
    main->setCorrectionMaster (! p.getCorrectionToggle().getToggleState());
    main->setSafeHeadroom (! p.getSafeHeadroomToggle().getToggleState());
    // The tick copies the window's state into the switches.
    p.runTimerTick();
    EXPECT_EQ (p.getCorrectionToggle().getToggleState(), main->getCorrectionMaster());
    EXPECT_EQ (p.getSafeHeadroomToggle().getToggleState(), main->getSafeHeadroom());

    // Now the other direction is tried: a click on the switch has to reach the window, and the
    // switch must end up in the opposite state.
    const bool was = main->getCorrectionMaster();
    p.getCorrectionToggle().triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return main->getCorrectionMaster() != was; }, 2000));
    EXPECT_EQ (p.getCorrectionToggle().getToggleState(), ! was);
}
