#pragma once

#include "engine/CorrectionState.h"
#include "engine/MixerEngine.h"
#include "link/TapSimulator.h"
#include "output/OutputControl.h"
#include "services/Hotkeys.h"
#include "services/PanelHost.h"
#include "services/SettingsPanel.h"
#include "services/SupportPanel.h"
#include "services/UpdatePanel.h"
#include "ui/APage.h"
#include "ui/BPage.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <condition_variable>
#include <thread>

/** The window's content: header, mode switch, toolbar, the two pages, the panels and toasts.

    It is the only writer of the engine's mode (setMode) and the one way the interface reports a
    result (showToast). Everything here runs on the message thread, except the stall watchdog,
    which only reads an atomic heartbeat and writes the UI log.
*/
class MainComponent : public juce::Component, public PanelHost
{
public:
    MainComponent (UdpReceiver& receiver, MixerEngine& engine, output::OutputControl& outputs);
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    /** With diagnostics on, tells the standard output when the first whole frame has been drawn;
        calls onFirstFrame then. */
    void paintOverChildren (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

    /** Called once, from the first paint, when the window has shown its first whole frame. */
    std::function<void()> onFirstFrame;

    //==============================================================================
    void setMode (bool live);
    void showToast (const juce::String& text) override;
    void toggleSettings();
    void hideSettings() override;
    void showSupport() override;
    void resetAll();

    /** Shows the update card with `info`. */
    void showUpdate (const UpdateInfo& info);

    /** The update check's answer: offers a newer version once, unless the user was shown it before. */
    void onUpdateInfo (const UpdateInfo& info);

    void startSimulator();

    /** Appends "t=<ms> <line>" to the UI log; any thread. */
    static void uiLog (const juce::String& line);

    // The headphone output (device list and channel pairs).
    void requestOutputList() override { outputs.requestOutputList(); }
    juce::Array<output::OutputEntry> buildOutputList() override { return outputs.getOutputList(); }
    int findCurrentOutputIndex (const juce::Array<output::OutputEntry>& list) const override { return outputs.findCurrentOutputIndex (list); }
    void selectAsioOutputPair (const juce::String& deviceName, int pair) override { outputs.selectAsioOutputPair (deviceName, pair); }
    int getAsioOutputPair() const override { return outputs.getAsioOutputPair(); }
    bool isSwitchingOutput() const override { return outputs.isSwitching(); }
    void followOutputList (std::function<void()> onNewList) override { outputs.followOutputList (std::move (onNewList)); }

    // Headphone correction.
    const juce::String& getCorrectionModel() const override { return correction.correctionModel; }
    const juce::String& getCorrectionCurveText() const override { return correction.correctionCurveText; }
    void applyCorrectionCurve (const juce::String& model, const juce::String& text) override { correction.applyCorrectionCurve (model, text); }
    void setCorrectionMaster (bool on) override { correction.setCorrectionMaster (on); }
    void setCorrectionEnabled (bool liveMode, bool on) override { correction.setCorrectionEnabled (liveMode, on); }
    void setSafeHeadroom (bool on) override { correction.setSafeHeadroom (on); }
    bool getCorrectionMaster() const override { return engine.correctionMaster.load(); }
    bool getSafeHeadroom() const override { return engine.safeHeadroom.load(); }

    //==============================================================================
    // The hotkeys: slot 0 A mode, 1 B mode, 2 toggle.

    /** Reads the hotkeys file into the slots. */
    void loadHotkeys();
    /** Writes the slots to the hotkeys file. */
    void saveHotkeys();
    /** Shows the slots in the footer line. */
    void updateHotkeyLabel();
    /** Restarts the system-wide keys with the A-mode and B-mode slots. */
    void applyHotkeys();
    /** The hotkey editor's result: slot 0 A mode, 1 B mode, any other toggle. */
    void setHotkey (int slot, int key, int mods) override;
    /** Restores the three default slots. */
    void resetHotkeys() override;
    /** The key of a slot (any slot other than 0 and 1 is the toggle). */
    Hotkey getHotkey (int slot) const override { return hotkeySlots[hotkeySlotIndex (slot)]; }

    static constexpr int headerHeight = 76;
    static constexpr int footerHeight = 26;
    static constexpr int stallThresholdMs = 5000;
    static constexpr const char* uiLogName = "tidelark_ui.log";
    static const juce::String titleFirstHalf, titleSecondHalf;

    // For tests and the pages.
    APage& getLivePage() { return *livePage; }
    BPage& getMonitorPage() { return *monitorPage; }
    juce::Component& getToast();
    juce::String getToastMessage() const;
    juce::String getHotkeyLabelText() const { return hotkeyLabel.getText(); }
    juce::Button& getButton (const juce::String& componentId);
    SettingsPanel& getSettingsPanel() { return *settingsPanel; }
    UpdatePanel& getUpdatePanel() { return *updatePanel; }

private:
    class ToastComponent;
    class UiHeartbeat;

    void placeToast();
    void watchdogLoop();
    static size_t hotkeySlotIndex (int slot) { return slot == 0 || slot == 1 ? (size_t) slot : 2; }

    UdpReceiver& receiver;
    MixerEngine& engine;
    output::OutputControl& outputs;

    std::unique_ptr<UiHeartbeat> heartbeat;
    std::thread watchdog;
    std::atomic<bool> watchdogStop { false };
    std::mutex watchdogLock;
    std::condition_variable watchdogWake;
    std::atomic<uint32_t> lastBeat { 0 };

    CorrectionState correction;

    juce::TextButton modeAButton, modeBButton;
    juce::Label hotkeyLabel;
    juce::TextButton iemButton, liveButton, customButton, saveButton, loadButton, resetButton, settingsButton;
    std::unique_ptr<ToastComponent> toast;
    std::array<Hotkey, 3> hotkeySlots = hotkeys::defaults();

    std::unique_ptr<APage> livePage;
    std::unique_ptr<BPage> monitorPage;
    std::unique_ptr<TapSimulator> simulator;
    std::unique_ptr<UpdatePanel> updatePanel;
    std::unique_ptr<SupportPanel> supportPanel;
    std::unique_ptr<SettingsPanel> settingsPanel;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
