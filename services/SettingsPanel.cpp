/*
 * Runs a settings panel that leaves the settings themselves with the PanelHost: user actions call
 * the host, and a one-second timer reads the host's state back into the controls. Output lists
 * arrive through a callback registered when the panel is first shown. The model list and the
 * curves are fetched on background threads and delivered on the message thread, where
 * curveRequests decides whether a curve still counts. captureIndex is the hotkey capture's state:
 * a slot number while a key is awaited, negative otherwise. The text of the curve status line is
 * state as well, since refreshCurveStatus() reads it before replacing it.
 */
#include "services/SettingsPanel.h"

#include "platform/Utf8.h"
#include "services/WebFetch.h"
#include "style/AppLookAndFeel.h"

#include <thread>

namespace
{
    const juce::Colour accent { 0xfff0701f };
    const juce::Colour dim { 0xffc4c6ce };

    const char* const statusDownloading = u8"正在下载曲线…";
    const char* const statusDownloadFailed = u8"曲线下载失败，请重试或改用本地文件。";
    const char* const statusListFailed = u8"型号清单加载失败（检查网络），可改用本地文件。";
    const char* const statusCurrent = u8"当前曲线：";
    const char* const statusNoCurve = u8"未加载曲线。可从列表选择型号，或加载本地文件。";

    void styleLabel (juce::Label& label, const char* text, float height, bool bold, juce::Colour colour, juce::Justification justification)
    {
        label.setText (utf8 (text), juce::dontSendNotification);
        label.setFont (juce::Font (height, bold ? juce::Font::bold : juce::Font::plain));
        label.setColour (juce::Label::textColourId, colour);
        label.setJustificationType (justification);
        // A press on a label reaches the panel, which drags the window.
        label.setInterceptsMouseClicks (false, false);
    }

    void setHotkeyButtonColours (juce::TextButton& button, bool waiting)
    {
        button.setColour (juce::TextButton::buttonColourId, juce::Colour (waiting ? 0x4cf0701fu : 0xff2b2929u));
        button.setColour (juce::TextButton::textColourOffId, juce::Colour (waiting ? 0xffff9636u : 0xfff7f7f9u));
    }

    /** Runs `fetch` on a thread of its own and hands the answer to `deliver` on the message
        thread, unless the panel has gone by then. */
    template <typename Deliver>
    void fetchInBackground (juce::Component::SafePointer<SettingsPanel> panel, juce::String url, Deliver deliver)
    {
        // The thread is detached, so nothing waits for a slow download. It works on copies of the
        // URL and the callback, and the panel pointer is looked into only on the message thread,
        // where components are deleted; that is why the check and the delivery cannot be split by
        // a deletion.
        std::thread ([panel, url, deliver]
                     {
                         auto body = web::fetchUrlText (url);
                         web::postToMessageThread ([panel, body = std::move (body), deliver]
                                                   {
                                                       if (auto* p = panel.getComponent())
                                                           deliver (*p, body);
                                                   });
                     })
            .detach();
    }
} // namespace

//==============================================================================
SettingsPanel::SettingsPanel (PanelHost& owner) : host (owner)
{
    const auto left = juce::Justification::centredLeft;
    const auto right = juce::Justification::centredRight;

    styleLabel (title, u8"设置", 23.0f, true, accent, left);
    styleLabel (outputHeading, u8"耳机输出", 15.0f, true, accent, left);
    styleLabel (correctionHeading, u8"耳机频响校正", 15.0f, true, accent, left);
    styleLabel (hotkeyHeading, u8"全局快捷键", 15.0f, true, accent, left);
    styleLabel (supportHeading, u8"联系客服", 15.0f, true, accent, left);
    styleLabel (outputCaption, u8"输出设备", 13.0f, false, dim, right);
    styleLabel (enableCaption, u8"启用", 13.0f, false, dim, right);
    styleLabel (safeHeadroomCaption, "Safe Headroom", 13.0f, false, dim, right);
    styleLabel (modelCaption, u8"耳机型号", 13.0f, false, dim, right);
    styleLabel (curveStatusLabel, "", 12.0f, false, dim, juce::Justification::topLeft);
    styleLabel (hotkeyHintLabel, "", 12.0f, false, dim, left);

    for (int slot = 0; slot < 3; ++slot)
    {
        styleLabel (hotkeyCaptions[slot], hotkeys::slotNames[slot], 14.0f, false, dim, left);
        // The slot is captured by value because the loop variable is gone by the time of a click.
        hotkeyButtons[slot].onClick = [this, slot] { startCapture (slot); };
    }

    correctionToggle.setButtonText (utf8 (u8"耳机频响校正"));
    safeHeadroomToggle.setButtonText (utf8 (u8"Safe Headroom（安全余量）"));
    correctionToggle.setColour (juce::ToggleButton::tickColourId, accent);
    safeHeadroomToggle.setColour (juce::ToggleButton::tickColourId, accent);
    safeHeadroomToggle.setColour (juce::ToggleButton::textColourId, dim);
    // The host is asked during construction, so it must already be able to answer. Setting the
    // state silently keeps onClick from sending the same value straight back.
    correctionToggle.setToggleState (host.getCorrectionMaster(), juce::dontSendNotification);
    safeHeadroomToggle.setToggleState (host.getSafeHeadroom(), juce::dontSendNotification);

    correctionToggle.onClick = [this]
    {
        // A toggle button has already flipped when onClick runs, so this is the new state.
        host.setCorrectionMaster (correctionToggle.getToggleState());
        refreshCurveStatus();
    };
    safeHeadroomToggle.onClick = [this] { host.setSafeHeadroom (safeHeadroomToggle.getToggleState()); };

    loadFileButton.setButtonText (utf8 (u8"加载本地曲线文件"));
    resetHotkeysButton.setButtonText (utf8 (u8"恢复默认快捷键"));
    supportButton.setButtonText (utf8 (u8"企业微信二维码"));
    closeButton.setButtonText (utf8 (u8"关闭"));

    outputBox.onChange = [this] { outputChosen(); };
    modelBox.onChange = [this] { modelChosen(); };
    loadFileButton.onClick = [this] { chooseCurveFile(); };

    resetHotkeysButton.onClick = [this]
    {
        // Ending the capture first redraws the old keys at most; the refreshes after the reset are
        // what show the defaults.
        cancelCapture();
        host.resetHotkeys();
        refreshHotkeyButtons();
        refreshHint();
    };

    supportButton.onClick = [this]
    {
        cancelCapture();
        host.showSupport();
    };

    closeButton.onClick = [this]
    {
        cancelCapture();
        host.hideSettings();
    };

    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &title, &outputHeading, &outputBox, &correctionHeading, &enableCaption, &correctionToggle, &safeHeadroomCaption,
             &safeHeadroomToggle, &modelCaption, &modelBox, &loadFileButton, &curveStatusLabel, &hotkeyHeading,
             &hotkeyCaptions[0], &hotkeyCaptions[1], &hotkeyCaptions[2], &hotkeyButtons[0], &hotkeyButtons[1], &hotkeyButtons[2],
             &resetHotkeysButton, &supportHeading, &supportButton, &hotkeyHintLabel, &closeButton, &outputCaption })
        addAndMakeVisible (c);

    // Needed for startCapture(), which takes the keyboard focus for the panel itself.
    setWantsKeyboardFocus (true);
    setSize (panelWidth, panelHeight);

    refreshHotkeyButtons();
    refreshHint();
    refreshCurveStatus();
    // Downloading the model list is left to the timer, so constructing the panel does not start
    // it.
    startTimer (1000);
}

SettingsPanel::~SettingsPanel()
{
    // The registered callback holds a bare `this`, so it must be withdrawn before the panel goes.
    // This also requires the host to outlive the panel.
    if (outputsListed)
        host.followOutputList (nullptr);

    stopTimer();
}

//==============================================================================
void SettingsPanel::paint (juce::Graphics& g)
{
    drawPanelBackground (g, getLocalBounds().toFloat(), 10.0f);

    g.setColour (juce::Colour (0x24ffffff));

    // Each divider lies 8 pixels above a section heading placed in resized(): 112 for 120, 298 for
    // 306, 482 for 490. Move the two together.
    for (int y : { 112, 298, 482 })
        g.fillRect (20, y, getWidth() - 40, 1);
}

void SettingsPanel::resized()
{
    // The panel's width less a margin of 20 on both sides.
    const int a = getWidth() - 40;

    title.setBounds (20, 16, a, 34);
    outputHeading.setBounds (20, 50, a, 20);
    outputCaption.setBounds (20, 74, 90, 26);
    outputBox.setBounds (118, 74, 250, 28);
    correctionHeading.setBounds (20, 120, a, 20);
    enableCaption.setBounds (20, 144, 90, 26);
    correctionToggle.setBounds (118, 144, 250, 26);
    safeHeadroomCaption.setBounds (20, 174, 90, 26);
    safeHeadroomToggle.setBounds (118, 174, 250, 26);
    modelCaption.setBounds (20, 204, 90, 26);
    modelBox.setBounds (118, 204, 250, 28);
    loadFileButton.setBounds (118, 236, 250, 26);
    curveStatusLabel.setBounds (20, 266, a, 32);
    hotkeyHeading.setBounds (20, 306, a, 20);

    for (int i = 0; i < 3; ++i)
    {
        // Rows are 32 apart: their tops are 330, 362 and 394, and the last ends at 420, 10 above
        // the hint line. A fourth row would run into the hint.
        hotkeyCaptions[i].setBounds (20, 330 + 32 * i, 90, 26);
        hotkeyButtons[i].setBounds (118, 330 + 32 * i, 250, 26);
    }

    hotkeyHintLabel.setBounds (20, 430, a, 18);
    resetHotkeysButton.setBounds (118, 452, 250, 26);
    supportHeading.setBounds (20, 490, a, 20);
    supportButton.setBounds (118, 514, 250, 30);
    closeButton.setBounds (118, 554, 250, 28);
}

//==============================================================================
void SettingsPanel::visibilityChanged()
{
    // The list is asked for when the panel is first shown, not at start-up: listing the outputs
    // asks every other device for its channels, which with JACK means a client for each. It is
    // built on the output's own thread and shown when it comes; from then on it follows devices
    // that come and go, and the one in use plays on undisturbed.
    if (isVisible() && ! outputsListed)
    {
        // Set before the calls, so showing the panel again does not register twice; the destructor
        // reads it to know whether there is a callback to withdraw. Following comes before
        // requesting, so that even a list delivered at once is not missed.
        outputsListed = true;
        host.followOutputList ([this] { fillOutputBox(); });
        host.requestOutputList();
    }
}

// Polls because the host announces new output lists but not changes to the other settings.
// Controls are updated without notification; otherwise a poll would look like a user's choice and
// be sent back to the host.
void SettingsPanel::timerCallback()
{
    // The box follows the output in use, except while a choice is still being carried out.
    if (const int current = host.findCurrentOutputIndex (outputChoices);
        current >= 0 && current + 1 != outputBox.getSelectedId() && ! host.isSwitchingOutput())
        outputBox.setSelectedId (current + 1, juce::dontSendNotification);

    // refreshHpList() sets the flag itself, so later ticks do not ask again, not even after a
    // failed download.
    if (! hpListRequested)
        refreshHpList();

    if (correctionToggle.getToggleState() != host.getCorrectionMaster())
        correctionToggle.setToggleState (host.getCorrectionMaster(), juce::dontSendNotification);

    if (safeHeadroomToggle.getToggleState() != host.getSafeHeadroom())
        safeHeadroomToggle.setToggleState (host.getSafeHeadroom(), juce::dontSendNotification);

    refreshCurveStatus();
}

//==============================================================================
void SettingsPanel::fillOutputBox()
{
    // The list and the box are rebuilt together, because outputChosen() uses the item IDs to index
    // this very list. With three entries of which the middle one has no label, the items get IDs 1
    // and 3, and ID 3 still leads back to index 2.
    outputChoices = host.buildOutputList();
    outputBox.clear (juce::dontSendNotification);

    // Item IDs are the entries' indices + 1, so an entry without a label costs no position.
    for (int i = 0; i < outputChoices.size(); ++i)
        if (outputChoices.getReference (i).label.isNotEmpty())
            outputBox.addItem (outputChoices.getReference (i).label, i + 1);

    // When the output in use is not in the list, the first item is displayed, but silently: no
    // switch is requested.
    if (const int current = host.findCurrentOutputIndex (outputChoices); current >= 0)
        outputBox.setSelectedId (current + 1, juce::dontSendNotification);
    else if (outputBox.getNumItems() > 0)
        outputBox.setSelectedItemIndex (0, juce::dontSendNotification);
}

void SettingsPanel::outputChosen()
{
    cancelCapture();

    // The switch is carried out on the output's thread; the box shows the choice meanwhile, and
    // then the output in use, also when the chosen one could not be opened.
    const int index = outputBox.getSelectedId() - 1;

    // With nothing selected the ID is 0 and the index -1, which this check rejects along with
    // positions past the end.
    if (juce::isPositiveAndBelow (index, outputChoices.size()))
        host.selectAsioOutputPair (outputChoices.getReference (index).deviceName, outputChoices.getReference (index).pairIndex);
}

//==============================================================================
void SettingsPanel::refreshHpList()
{
    // Set before the download starts, so a tick that comes while it is still running does not
    // start a second one.
    hpListRequested = true;
    const auto url = web::vendorUrl (modelListPath);

    // Without a vendor host there is nothing to wait for: the failure comes back as a download's
    // would, after this tick, so that the line shows until the next one.
    if (url.isEmpty())
    {
        // The panel may be deleted before the message is handled, hence the safe pointer. The
        // empty body takes modelListArrived() down its failure path.
        juce::MessageManager::callAsync ([safe = SafePointer<SettingsPanel> (this)]
                                         {
                                             if (auto* panel = safe.getComponent())
                                                 panel->modelListArrived ({});
                                         });
        return;
    }

    fetchInBackground (this, url, [] (SettingsPanel& panel, const juce::String& body) { panel.modelListArrived (body); });
}

void SettingsPanel::modelListArrived (const juce::String& body)
{
    // Box and URLs are emptied together: item i of the box must belong to modelUrls[i], which
    // modelChosen() relies on.
    modelBox.clear (juce::dontSendNotification);
    modelUrls.clear();

    const auto document = web::parseDocument (body);

    // A body that does not parse to an array adds nothing, so the box stays empty and the failure
    // line is set at the end.
    if (const auto* list = document.getArray())
    {
        for (const auto& element : *list)
        {
            // A malformed element is skipped on its own; the rest of the list is still used.
            if (! element.isObject() || element.isArray())
                continue;

            const auto name = element["name"].toString();
            const auto url = element["url"].toString();

            // An address the fetch would refuse is no entry at all, so positions keep matching.
            if (name.isNotEmpty() && url.isNotEmpty() && web::isAllowedUrl (url))
            {
                // The size is read before the URL is added, so the first item gets ID 1; 0 is the
                // box's value for no selection.
                modelBox.addItem (name, modelUrls.size() + 1);
                modelUrls.add (url);
            }
        }
    }

    // Reselects the model in use by its name, the first match if names repeat. It must be silent:
    // a notification would run modelChosen() and download the curve again.
    if (const auto& model = host.getCorrectionModel(); model.isNotEmpty())
    {
        for (int i = 0; i < modelBox.getNumItems(); ++i)
        {
            if (modelBox.getItemText (i) == model)
            {
                modelBox.setSelectedItemIndex (i, juce::dontSendNotification);
                break;
            }
        }
    }

    // This text lasts until the next refreshCurveStatus(), which does not hold it back as it does
    // the download messages.
    if (modelBox.getNumItems() == 0)
        setStatus (utf8 (statusListFailed));
}

void SettingsPanel::modelChosen()
{
    // The position is -1 when nothing is selected, and the check below then leaves.
    const int position = modelBox.getSelectedItemIndex();

    if (! juce::isPositiveAndBelow (position, modelUrls.size()))
        return;

    cancelCapture();

    const auto name = modelBox.getItemText (position);
    const auto url = modelUrls[position];

    if (url.isEmpty())
        return;

    // Set before the fetch; refreshCurveStatus() leaves this text in place, so it survives the
    // timer until the answer comes.
    setStatus (utf8 (statusDownloading));
    // The counter is raised as the lambda is made, so the lambda carries its own request's number.
    // If a first choice gets 1 and a second gets 2, the answer to 1 finds the counter at 2 and
    // curveArrived() drops it.
    fetchInBackground (this, url, [name, request = ++curveRequests] (SettingsPanel& panel, const juce::String& body) { panel.curveArrived (request, name, body); });
}

void SettingsPanel::curveArrived (int request, const juce::String& name, const juce::String& body)
{
    // The last choice stands: a late answer for one made before it is dropped, so the box and
    // the curve in use never disagree.
    if (request != curveRequests)
        return;

    // An empty body counts as a failed download: the curve in use is not touched, and the message
    // stays until another choice or file replaces it.
    if (body.isEmpty())
    {
        setStatus (utf8 (statusDownloadFailed));
        return;
    }

    // A body that is no curve (an error page) is refused with a toast and the curve in use
    // stays, so the line names the model actually loaded, not the one asked for.
    host.applyCorrectionCurve (name, body);
    // The downloading text has to be cleared first, or refreshCurveStatus() would take the
    // download as still running and leave the line as it is.
    setStatus ({});
    refreshCurveStatus();
}

//==============================================================================
void SettingsPanel::chooseCurveFile()
{
    cancelCapture();

    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // Held in a member because launchAsync() returns at once and the chooser must live until its
    // callback has run.
    chooser = std::make_unique<juce::FileChooser> (utf8 (u8"选择耳机曲线文件（AutoEQ/Oratory 参数文本）"),
                                                   home.isDirectory() ? home : juce::File(), "*.txt;*.csv;*.param");

    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [safe = SafePointer<SettingsPanel> (this)] (const juce::FileChooser& fc)
                          {
                              // The dialog can outlast the panel, and a cancelled dialog yields an
                              // empty File; both cases end here without loading anything.
                              if (auto* panel = safe.getComponent())
                                  if (const auto file = fc.getResult(); file != juce::File())
                                      panel->loadCurveFile (file);
                          });
}

juce::String SettingsPanel::curveNameForFile (const juce::File& file)
{
    const auto name = file.getFileName();
    const int dot = name.lastIndexOfChar ('.');
    // Cuts the last extension only: "my.curve.txt" becomes "my.curve". A name with no dot (-1) or
    // with its only dot in front (0), such as ".txt", is kept whole, so the result is not empty.
    return dot > 0 ? name.substring (0, dot) : name;
}

void SettingsPanel::loadCurveFile (const juce::File& file)
{
    // A folder, or a path whose attributes cannot be read, is ignored.
    if (! file.existsAsFile())
        return;

    ++curveRequests; // a download still under way no longer counts
    // Removes a download message that would otherwise keep refreshCurveStatus() from naming the
    // new curve.
    setStatus ({});
    host.applyCorrectionCurve (curveNameForFile (file), file.loadFileAsString());
    refreshCurveStatus();
}

//==============================================================================
void SettingsPanel::setStatus (const juce::String& status)
{
    curveStatusLabel.setText (status, juce::dontSendNotification);
}

void SettingsPanel::refreshCurveStatus()
{
    const auto current = curveStatusLabel.getText();

    // Download messages are recognised by their opening words, so these prefixes must match the
    // start of statusDownloading and statusDownloadFailed. If a text is reworded without its
    // prefix, the next tick wipes the message.
    if (current.startsWith (utf8 (u8"正在下载")) || current.startsWith (utf8 (u8"曲线下载失败")))
        return;

    const auto& model = host.getCorrectionModel();
    setStatus (model.isNotEmpty() ? utf8 (statusCurrent) + model : utf8 (statusNoCurve));
}

//==============================================================================
void SettingsPanel::startCapture (int slot)
{
    captureIndex = slot;
    // Restores all three buttons first, so a slot that was already waiting goes back to showing
    // its key when another one is clicked.
    refreshHotkeyButtons();
    hotkeyButtons[slot].setButtonText (utf8 (u8"请按下新键…"));
    setHotkeyButtonColours (hotkeyButtons[slot], true);
    refreshHint();
    // Brings the next key press to the panel rather than to the clicked button, and lets
    // focusLost() end the capture if the user goes elsewhere.
    grabKeyboardFocus();
}

void SettingsPanel::cancelCapture()
{
    // With no capture running this does nothing, so handlers can call it without checking. A
    // cancelled capture tells the host nothing, and the slot keeps its key.
    if (captureIndex < 0)
        return;

    // Must precede refreshHint(), which picks its text by this value.
    captureIndex = -1;
    refreshHotkeyButtons();
    refreshHint();
}

void SettingsPanel::refreshHotkeyButtons()
{
    for (int slot = 0; slot < 3; ++slot)
    {
        hotkeyButtons[slot].setButtonText (hotkeys::describe (host.getHotkey (slot)));
        setHotkeyButtonColours (hotkeyButtons[slot], false);
    }
}

void SettingsPanel::refreshHint()
{
    // A mode key with Shift alone works in the window but is not made global; the line says so
    // for as long as one is set.
    const bool windowOnly = hotkeys::isWindowOnlyShift (host.getHotkey (0)) || hotkeys::isWindowOnlyShift (host.getHotkey (1));

    // The prompt of a running capture takes precedence over the Shift warning. The toggle slot is
    // left out of the warning because it is not made global in any case.
    hotkeyHintLabel.setText (captureIndex >= 0 ? utf8 (u8"请按下新的快捷键…")
                             : windowOnly      ? utf8 (u8"仅 Shift 不能用于全局快捷键")
                                               : utf8 (u8"点击按键框后按下你想用的键（可加 ⌘/⌥/⇧/⌃）"),
                             juce::dontSendNotification);
}

bool SettingsPanel::keyPressed (const juce::KeyPress& key)
{
    // Returning false passes the key on to the parent components, so keys keep working there while
    // no capture runs.
    if (captureIndex < 0)
        return false;

    const int slot = captureIndex;
    // Cleared before the host is called: should that call move the focus, focusLost() finds
    // nothing to cancel. One press ends the capture, and no key is treated specially, so Escape is
    // stored like any other.
    captureIndex = -1;
    host.setHotkey (slot, key.getKeyCode(), key.getModifiers().getRawFlags());
    // The buttons are filled from the host, not from the key pressed, so they show what the host
    // really holds.
    refreshHotkeyButtons();
    refreshHint();
    return true;
}

void SettingsPanel::focusLost (FocusChangeType)
{
    // Without this a capture would stay pending, and the first key typed after returning to the
    // panel would become a hotkey.
    cancelCapture();
}

//==============================================================================
void SettingsPanel::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isLeftButtonDown())
        return;

    cancelCapture();
    // Records where the panel was grabbed; dragComponent() in mouseDrag() moves it relative to
    // that point, so this has to come first.
    dragger.startDraggingComponent (this, e);
}

void SettingsPanel::mouseDrag (const juce::MouseEvent& e)
{
    // No constrainer is passed to the drag, so it sets no limits on where the panel can be moved.
    if (e.mods.isLeftButtonDown())
        dragger.dragComponent (this, e, nullptr);
}
