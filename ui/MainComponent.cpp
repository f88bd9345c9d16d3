/*
 * Builds the window's content and routes buttons, key presses and system-wide hotkeys to the mode
 * switch, the pages and the panels. Mode changes meet in setMode, which updates the engine, the
 * buttons and the visible page together, so both pages must exist before its first call. Messages
 * meet in showToast, which measures, places and fades one reused toast. Beside this, a timer on
 * the message thread stamps a shared atomic that the watchdog thread reads, and the destructor
 * stops that thread before the members go.
 */
#include "ui/MainComponent.h"

#include "files/DiagnosticLog.h"
#include "platform/Utf8.h"
#include "style/AppLookAndFeel.h"
#include "style/Icons.h"
#include "TideLarkVersion.h"

#include <atomic>
#include <cstdio>

const juce::String MainComponent::titleFirstHalf ("Tide");
const juce::String MainComponent::titleSecondHalf ("Lark");

namespace
{
    juce::Font boldFont (float height) { return juce::Font (height, juce::Font::bold); }
    juce::Font plainFont (float height) { return juce::Font (height, juce::Font::plain); }
} // namespace

//==============================================================================
class MainComponent::ToastComponent : public juce::Component, private juce::Timer
{
public:
    ToastComponent()
    {
        // The toast lies over the pages, so clicks must pass through it.
        setInterceptsMouseClicks (false, false);
        setAlpha (0.0f);
        setVisible (false);
    }

    // Starts again from transparent even while an earlier message is showing, so a new message
    // replaces the old one and gets its full time.
    void show (const juce::String& text)
    {
        message = text;
        phase = 0;
        holdTicks = 0;
        setAlpha (0.0f);
        setVisible (true);
        repaint();
        // At 16 ms a tick, the fade in takes about ten ticks, the hold 111 ticks or roughly 1.8 s,
        // and the fade out about nine.
        startTimer (16);
    }

    juce::String message;
    int phase = 0;
    int holdTicks = 0;

    void paint (juce::Graphics& g) override
    {
        const auto w = (float) getWidth(), h = (float) getHeight();
        g.setColour (juce::Colour (0xe61b1a1a));
        g.fillRoundedRectangle (0.0f, 0.0f, w, h, 12.0f);
        g.setColour (juce::Colour (0x59151515));
        // The half-pixel inset keeps the one-pixel outline inside the bounds; the limits stop a
        // tiny component from giving a negative size.
        g.drawRoundedRectangle (0.5f, 0.5f, std::max (w - 1.0f, 0.0f), std::max (h - 1.0f, 0.0f), 12.0f, 1.0f);
        g.setColour (juce::Colours::white);
        g.setFont (boldFont (16.0f));
        g.drawFittedText (message, getLocalBounds(), juce::Justification::centred, 2);
    }

    void timerCallback() override
    {
        if (phase == 0)
        {
            setAlpha (std::min (getAlpha() + 0.1f, 1.0f));

            if (getAlpha() >= 1.0f)
            {
                phase = 1;
                holdTicks = 0;
            }
        }
        else if (phase == 1)
        {
            if (++holdTicks > 110)
                phase = 2;
        }
        else
        {
            setAlpha (std::max (getAlpha() - 0.12f, 0.0f));

            if (getAlpha() <= 0.0f)
            {
                stopTimer();
                setVisible (false);
            }
        }

        repaint();
    }
};

// Its callback runs on the message thread, so the stamp stands still while that thread is blocked.
// It holds a bare pointer, so the atomic must outlive it.
class MainComponent::UiHeartbeat : public juce::Timer
{
public:
    explicit UiHeartbeat (std::atomic<uint32_t>* beat) : lastBeat (beat) { startTimer (500); }
    void timerCallback() override { lastBeat->store (juce::Time::getMillisecondCounter()); }

private:
    std::atomic<uint32_t>* lastBeat;
};

//==============================================================================
MainComponent::MainComponent (UdpReceiver& r, MixerEngine& e, output::OutputControl& o)
    : receiver (r),
      engine (e),
      outputs (o),
      correction (e, [this] (const juce::String& message) { showToast (message); }),
      toast (std::make_unique<ToastComponent>())
{
    setWantsKeyboardFocus (true);
    setLookAndFeel (&getAppLookAndFeel());
    outputs.setToastHandler ([this] (const juce::String& message) { showToast (message); });

    struct ButtonSpec
    {
        juce::TextButton& button;
        const char* label;
        const char* id;
        const char* tooltip;
        bool toggles;
        std::function<void()> action;
    };

    // The actions use the pages through this and run only on a click, so the table can be built
    // before the pages exist. The component ids are what getButton searches for.
    const ButtonSpec buttons[] = {
        { modeAButton, u8"A · 直播", "mode-a", nullptr, true, [this] { setMode (true); } },
        { modeBButton, u8"B · 监听", "mode-b", nullptr, true, [this] { setMode (false); } },
        { iemButton, u8"经典耳返", "iem", nullptr, false, [this] { monitorPage->applyScene ("iem"); } },
        { liveButton, u8"直播同感", "live", nullptr, false, [this] { monitorPage->applyScene ("live"); } },
        { customButton, u8"自定义", "custom", u8"应用你保存的自定义监听比例", false, [this] { monitorPage->applyCustomScene(); } },
        { saveButton, u8"保存预设", "save", nullptr, false, [this] { monitorPage->savePreset(); } },
        { loadButton, u8"加载预设", "load", u8"从 JSON 文件导入预设", false, [this] { monitorPage->loadPreset(); } },
        { resetButton, u8"恢复默认", "reset-all", u8"恢复默认：A 模式=直播增益归 0；B 模式=监听混音归 0", false, [this] { resetAll(); } },
        { settingsButton, u8"设置", "settings", u8"耳机输出与快捷键设置", true, [this] { toggleSettings(); } },
    };

    for (auto& spec : buttons)
    {
        spec.button.setButtonText (utf8 (spec.label));
        spec.button.setComponentID (spec.id);
        spec.button.onClick = spec.action;
        // A toggling button flips itself before its action runs; setMode and toggleSettings then
        // set the state explicitly, so clicking the active mode button leaves it lit.
        spec.button.setClickingTogglesState (spec.toggles);

        if (spec.tooltip != nullptr)
            spec.button.setTooltip (utf8 (spec.tooltip));
    }

    hotkeyLabel.setColour (juce::Label::textColourId, juce::Colour (0xffc4c6ce));
    hotkeyLabel.setFont (plainFont (12.0f));

    for (juce::Component* c : std::initializer_list<juce::Component*> { &modeAButton, &modeBButton, &hotkeyLabel, &iemButton, &liveButton, &customButton,
                                                                        &saveButton, &loadButton, &resetButton, &settingsButton })
        addAndMakeVisible (c);

    auto toastCallback = [this] (const juce::String& message) { showToast (message); };
    auto correctionCallback = [this] (bool liveStrip, bool state) { setCorrectionEnabled (liveStrip, state); };
    livePage = std::make_unique<APage> (receiver, engine, toastCallback, correctionCallback);
    monitorPage = std::make_unique<BPage> (receiver, engine, toastCallback, correctionCallback);
    addAndMakeVisible (*livePage);
    addAndMakeVisible (*monitorPage);
    // Added after the pages, so it is drawn above them, and left hidden until a message is shown.
    addChildComponent (*toast);

    // This already runs resized(), before the panels exist, which is why resized() tests them for
    // null and is called again once they are made.
    setSize (1180, 600);
    setMode (false);

    loadHotkeys();
    updateHotkeyLabel();
    applyHotkeys();

    // Stamped before the watchdog starts, so its first check measures from here and not from the
    // initial 0.
    lastBeat = juce::Time::getMillisecondCounter();
    heartbeat = std::make_unique<UiHeartbeat> (&lastBeat);
    watchdog = std::thread ([this] { watchdogLoop(); });

    receiver.holdMonitorOnlyTaps();
    correction.loadCorrection();

    updatePanel = std::make_unique<UpdatePanel> (*this);
    addChildComponent (*updatePanel);
    supportPanel = std::make_unique<SupportPanel>();
    addChildComponent (*supportPanel);
    settingsPanel = std::make_unique<SettingsPanel> (*this);
    settingsPanel->setVisible (false);
    resized();

    // The callback holds a SafePointer, so an answer that comes after this component has gone is
    // dropped.
    getUpdateChecker().requestCheck ([safeThis = juce::Component::SafePointer<MainComponent> (this)] (const UpdateInfo& info)
    {
        if (safeThis != nullptr)
            safeThis->onUpdateInfo (info);
    });
}

MainComponent::~MainComponent()
{
    // The handler captures this, so it is removed before anything is taken down.
    outputs.setToastHandler (nullptr);

    {
        // Setting the flag under the lock keeps the wake-up from falling between the watchdog's
        // test and its sleep; a missed one would hold up the join for as long as 2 s.
        std::lock_guard<std::mutex> lock (watchdogLock);
        watchdogStop = true;
    }

    watchdogWake.notify_all();

    // A std::thread that is still joinable when destroyed ends the program, so the join has to
    // come before the members are destroyed.
    if (watchdog.joinable())
        watchdog.join();

    // The heartbeat member is declared before lastBeat and would be destroyed after it, so the
    // timer is released here while its target still exists.
    heartbeat.reset();
    stopHotkeys();

    if (simulator != nullptr)
    {
        simulator->signalThreadShouldExit();
        simulator->stopThread (2000);
    }

    // The pages and panels go while this object is whole, since they hold callbacks or references
    // into it. The toast is left to the member destructors, so a late message from them still
    // finds it.
    settingsPanel.reset();
    supportPanel.reset();
    updatePanel.reset();
    simulator.reset();
    monitorPage.reset();
    livePage.reset();
    setLookAndFeel (nullptr);
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff1b1a1a), 0.0f, 0.0f, juce::Colour (0xff0e0d0d), 0.0f, (float) headerHeight, false));
    g.fillRect (0, 0, w, headerHeight);

    if (w > 0)
    {
        g.setColour (juce::Colour (0xff000000));
        g.drawHorizontalLine (headerHeight, 0.0f, (float) w);
        g.setColour (juce::Colour (0x26ffffff));
        g.drawHorizontalLine (headerHeight - 1, 0.0f, (float) w);
    }

    drawHeadphonesIcon (g, { 18.0f, 26.0f, 24.0f, 24.0f }, juce::Colour (0xffff9636));

    const auto first = boldFont (22.0f);
    const float w1 = first.getStringWidthFloat (titleFirstHalf);
    g.setFont (first);
    g.setColour (juce::Colour (0xfff7f7f9));
    // The box is 8 pixels wider than the text, so rounding down does not shorten it to an
    // ellipsis. With w1 = 46.3 it is 54 wide, and the second half starts at x = 96, right after
    // the first.
    g.drawText (titleFirstHalf, juce::Rectangle<int> (50, 23, (int) std::floor (w1 + 8.0f), 30), juce::Justification::centredLeft, true);
    g.setFont (plainFont (22.0f));
    g.setColour (juce::Colour (0xfff0701f));
    g.drawText (titleSecondHalf, juce::Rectangle<int> ((int) std::floor (w1 + 50.0f), 23, 60, 30), juce::Justification::centredLeft, true);

    g.setFont (plainFont (11.0f));
    g.setColour (juce::Colour (0x33ffffff));
    g.drawText ("v" + juce::String (tidelarkVersion),
                juce::Rectangle<int> (w - 82, h - 22, 70, 14), juce::Justification::centredRight, true);
}

void MainComponent::paintOverChildren (juce::Graphics&)
{
    // bench/startup times the start to this line. Children are painted by now, so the frame is whole.
    static std::atomic<bool> firstFrameTold { false };

    // The flag is static, so the line is printed once per process, not once per component.
    // Diagnostics are tested first, so the flag is not used up while they are off.
    if (diagnostics::highRateEnabled() && ! firstFrameTold.exchange (true))
    {
        std::fputs ("first-frame\n", stdout);
        // Standard output is usually buffered when it is a pipe, so a reading process would
        // otherwise get the line late.
        std::fflush (stdout);
    }

    // The member is emptied before the call, so later paints, or one caused by the callback
    // itself, do not run it again.
    if (auto call = std::exchange (onFirstFrame, nullptr))
        call();
}

bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    // A text character of 0 makes KeyPress compare only the key code and modifiers.
    auto matches = [&] (const Hotkey& slot) { return key == juce::KeyPress (slot.key, juce::ModifierKeys (slot.mods), 0); };

    // The first match wins: if two slots hold the same keys, the lower slot acts. Returning false
    // passes an unmatched key on to the parent.
    if (matches (hotkeySlots[0]))
        setMode (true);
    else if (matches (hotkeySlots[1]))
        setMode (false);
    else if (matches (hotkeySlots[2]))
        setMode (! engine.liveMode);
    else
        return false;

    return true;
}

//==============================================================================
void MainComponent::loadHotkeys()
{
    hotkeys::load (hotkeySlots);
}

void MainComponent::saveHotkeys()
{
    hotkeys::save (hotkeySlots);
}

void MainComponent::updateHotkeyLabel()
{
    hotkeyLabel.setText (hotkeys::summary (hotkeySlots), juce::dontSendNotification);
}

void MainComponent::applyHotkeys()
{
    // The hotkey thread only posts; the mode changes on the message thread, and not at all once
    // this component has gone.
    juce::Component::SafePointer<MainComponent> safeThis (this);

    // Slot 2 is not passed on, so the toggle works only through keyPressed, when this component
    // receives the key.
    startHotkeys (hotkeySlots[0], hotkeySlots[1], [safeThis] (HotkeyAction action)
                  {
                      juce::MessageManager::callAsync ([safeThis, action]
                                                       {
                                                           if (auto* self = safeThis.getComponent())
                                                               self->setMode (action == HotkeyAction::ModeA);
                                                       });
                  });
}

void MainComponent::setHotkey (int slot, int key, int mods)
{
    // Slots 0 and 1 map to themselves and any other number to 2. The slot is stored first because
    // saving, the label and the restart all read hotkeySlots.
    hotkeySlots[hotkeySlotIndex (slot)] = { key, mods };
    saveHotkeys();
    updateHotkeyLabel();
    applyHotkeys();
    showToast (utf8 (u8"快捷键已更新"));
}

void MainComponent::resetHotkeys()
{
    hotkeySlots = hotkeys::defaults();
    saveHotkeys();
    updateHotkeyLabel();
    applyHotkeys();
    showToast (utf8 (u8"已恢复默认快捷键"));
}

void MainComponent::resized()
{
    const int w = getWidth(), h = getHeight();
    const int titleWidth = (int) std::ceil (plainFont (22.0f).getStringWidthFloat (titleSecondHalf))
                         + (int) std::ceil (boldFont (22.0f).getStringWidthFloat (titleFirstHalf));

    // The buttons follow the measured title: a width of 90 puts A at 168 to 288 and B at 296 to
    // 416, leaving 8 pixels between them.
    modeAButton.setBounds (titleWidth + 78, 18, 120, 40);
    modeBButton.setBounds (titleWidth + 206, 18, 120, 40);
    hotkeyLabel.setBounds (12, h - 24, 460, 18);

    // Distances from the right edge to each button's left side, in steps of 56: a 50-pixel button
    // and a 6-pixel gap.
    const std::pair<juce::TextButton*, int> toolbar[] = { { &iemButton, 500 }, { &liveButton, 444 }, { &customButton, 388 }, { &saveButton, 332 },
                                                          { &loadButton, 276 }, { &resetButton, 220 }, { &settingsButton, 164 } };

    for (auto& [button, fromRight] : toolbar)
        button->setBounds (w - fromRight, 13, 50, 50);

    // A height of 600 leaves 600 - 76 - 26 = 498 for the page; below 102 the result is 0, not
    // negative.
    const int pageHeight = std::max (0, std::max (0, h - headerHeight) - footerHeight);

    if (livePage != nullptr)
        livePage->setBounds (0, headerHeight, w, pageHeight);

    if (monitorPage != nullptr)
        monitorPage->setBounds (0, headerHeight, w, pageHeight);

    placeToast();

    if (updatePanel != nullptr)
        updatePanel->setBounds ((w - 420) / 2, (h - 280) / 2, 420, 280);

    if (supportPanel != nullptr)
        supportPanel->setBounds ((w - 340) / 2, (h - 470) / 2, 340, 470);
}

//==============================================================================
void MainComponent::setMode (bool live)
{
    // Read before the engine's flag is overwritten. It is true only on a real change from live to
    // monitor, so choosing monitor mode twice does not reapply the layout.
    const bool backToMonitor = ! live && engine.liveMode;

    if (live != engine.liveMode)
        uiLog (live ? "MODE A" : "MODE B");

    // The buffers are reset on every call, also when the mode stays the same.
    receiver.resetAllBuffers();
    engine.liveMode = live;

    modeAButton.setToggleState (live, juce::dontSendNotification);
    modeBButton.setToggleState (! live, juce::dontSendNotification);
    livePage->setVisible (live);
    monitorPage->setVisible (! live);

    // These five act on the monitor page only. Reset stays enabled because resetAll handles both
    // modes.
    for (auto* button : { &iemButton, &liveButton, &customButton, &saveButton, &loadButton })
        button->setEnabled (! live);

    if (backToMonitor)
        monitorPage->reapplySavedLayout();
}

void MainComponent::showToast (const juce::String& message)
{
    toast->repaint();
    // The message is set before placing because placeToast takes the width from it.
    toast->message = message;
    placeToast();
    toast->show (message);
}

void MainComponent::placeToast()
{
    if (toast == nullptr)
        return;

    const int w = getWidth(), h = getHeight();
    const int textWidth = (int) boldFont (16.0f).getStringWidthFloat (toast->message);
    // Text of 100 pixels gets the minimum of 180, 300 gets 360, and 2000 in a window 1180 wide is
    // cut to 1140. The lower limit of 88 for the top edge keeps the toast clear of the header.
    const int width = textWidth + 60 < 180 ? 180 : std::min (textWidth + 60, w - 40);
    toast->setBounds ((w - width) / 2, std::max (88, h / 2 - 23), width, 46);
}

juce::Component& MainComponent::getToast()
{
    return *toast;
}

juce::String MainComponent::getToastMessage() const
{
    return toast->message;
}

// Searches direct children only. An unknown id stops a debug build; otherwise the A button is
// returned so that the reference is valid.
juce::Button& MainComponent::getButton (const juce::String& componentId)
{
    for (auto* child : getChildren())
        if (child->getComponentID() == componentId)
            if (auto* button = dynamic_cast<juce::Button*> (child))
                return *button;

    jassertfalse;
    return modeAButton;
}

void MainComponent::toggleSettings()
{
    auto& panel = *settingsPanel;

    // Closing here only hides the panel and keeps its desktop window for the next opening;
    // hideSettings also removes the window, so the next opening creates it again.
    if (panel.isVisible())
    {
        panel.setVisible (false);
        settingsButton.setToggleState (false, juce::dontSendNotification);
        return;
    }

    if (! panel.isOnDesktop())
        panel.addToDesktop (juce::ComponentPeer::windowIsTemporary | juce::ComponentPeer::windowHasDropShadow);

    panel.setAlwaysOnTop (true);
    // As a desktop window the panel is placed in screen coordinates: for content 1180 wide at x =
    // 100, a panel 500 wide gets dx = 340 and x = 440. A panel larger than the content lines up
    // with its top left corner.
    const auto origin = getScreenPosition();
    const int dx = std::max (0, (getWidth() - panel.getWidth()) / 2);
    const int dy = std::max (0, (getHeight() - panel.getHeight()) / 2);
    panel.setTopLeftPosition (origin.x + dx, origin.y + dy);
    panel.setVisible (true);
    panel.toFront (true);
    settingsButton.setToggleState (true, juce::dontSendNotification);
}

void MainComponent::hideSettings()
{
    settingsPanel->setVisible (false);
    settingsPanel->removeFromDesktop();
    settingsButton.setToggleState (false, juce::dontSendNotification);
}

void MainComponent::showSupport()
{
    supportPanel->setVisible (true);
    supportPanel->toFront (false);
}

void MainComponent::showUpdate (const UpdateInfo& info)
{
    updatePanel->showInfo (info);
    updatePanel->toFront (false);
}

void MainComponent::onUpdateInfo (const UpdateInfo& info)
{
    if (! info.valid || info.latest.isEmpty())
        return;

    // The stored version is compared for equality only, so a later release is offered even if an
    // earlier one was already shown.
    if (isNewerVersion (info.latest, tidelarkVersion) && loadPromptedVersion() != info.latest)
        showUpdate (info);
}

void MainComponent::resetAll()
{
    // The engine's flag decides which page is reset; the other page's settings are not touched
    // here.
    if (engine.liveMode)
    {
        livePage->resetStreamGains();
        showToast (utf8 (u8"已恢复宿主原始比例"));
    }
    else
    {
        monitorPage->touched = true;
        monitorPage->resetToDefaults();

        if (monitorPage->onToast != nullptr)
            monitorPage->onToast (utf8 (u8"已恢复默认：轨道 0dB，直播参考关闭"));
    }
}

void MainComponent::startSimulator()
{
    // The pointer stays set until the destructor, so later calls do nothing, even if the thread
    // has ended by itself.
    if (simulator != nullptr)
        return;

    simulator = std::make_unique<TapSimulator>();
    simulator->startThread();
}

//==============================================================================
void MainComponent::uiLog (const juce::String& line)
{
    diagnostics::append (uiLogName, "t=" + juce::String ((juce::int64) juce::Time::getMillisecondCounter()) + " " + line + "\n");
}

void MainComponent::watchdogLoop()
{
    std::unique_lock<std::mutex> lock (watchdogLock);

    while (! watchdogStop)
    {
        const uint32_t now = juce::Time::getMillisecondCounter();
        const uint32_t last = lastBeat;

        if (last != 0 && now - last > (uint32_t) stallThresholdMs)
            uiLog ("UI_STALL " + juce::String ((juce::int64) (now - last)) + "ms");

        // The wait releases the lock while it sleeps, which lets the destructor take it and set
        // the flag. Without a stop the loop comes round about every 2 s, so a lasting stall is
        // logged repeatedly with a growing figure.
        watchdogWake.wait_for (lock, std::chrono::milliseconds (2000), [this] { return watchdogStop.load(); });
    }
}
