#pragma once

#include "services/Hotkeys.h"
#include "services/PanelHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The settings window: headphone output, headphone correction (switches, the vendor's model
    list, local curve files), the three hotkeys with their key-capture editor, and the way to
    customer support.

    It does none of the work itself: the host switches outputs, installs and saves curves and
    hotkeys. What it adds is the layout, the two downloads and their status line, and the capture
    editor. The downloads run on detached threads and come back through a safe pointer, so the
    panel may go while one runs. Message thread only.
*/
class SettingsPanel : public juce::Component, private juce::Timer
{
public:
    static constexpr int panelWidth = 400;
    static constexpr int panelHeight = 594;

    explicit SettingsPanel (PanelHost& owner);
    ~SettingsPanel() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress& key) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void focusLost (FocusChangeType cause) override;
    void visibilityChanged() override;

    /** Starts the download of the vendor's headphone model list. */
    void refreshHpList();

    /** Loads a curve file as the local-file button's chooser does once a file is picked. */
    void loadCurveFile (const juce::File& file);

    /** The name a curve file is loaded under: its file name up to the last dot. */
    static juce::String curveNameForFile (const juce::File& file);

    // For tests.
    int getCaptureIndex() const { return captureIndex; }
    juce::ComboBox& getOutputBox() { return outputBox; }
    juce::ComboBox& getModelBox() { return modelBox; }
    const juce::StringArray& getModelUrls() const { return modelUrls; }
    juce::Label& getCurveStatusLabel() { return curveStatusLabel; }
    juce::Label& getHotkeyHintLabel() { return hotkeyHintLabel; }
    juce::TextButton& getHotkeyButton (int slot) { return hotkeyButtons[slot]; }
    juce::Label& getHotkeyCaption (int slot) { return hotkeyCaptions[slot]; }
    juce::ToggleButton& getCorrectionToggle() { return correctionToggle; }
    juce::ToggleButton& getSafeHeadroomToggle() { return safeHeadroomToggle; }
    juce::TextButton& getResetHotkeysButton() { return resetHotkeysButton; }
    juce::TextButton& getSupportButton() { return supportButton; }
    juce::TextButton& getCloseButton() { return closeButton; }
    juce::TextButton& getLoadFileButton() { return loadFileButton; }
    void runTimerTick() { timerCallback(); }

    static constexpr const char* modelListPath = "/api/tidelark/headphones";

private:
    void timerCallback() override;

    void fillOutputBox();
    void outputChosen();
    void modelChosen();
    void chooseCurveFile();
    void modelListArrived (const juce::String& body);
    void curveArrived (int request, const juce::String& name, const juce::String& body);

    void cancelCapture();
    void startCapture (int slot);
    void refreshHotkeyButtons();
    void refreshHint();
    void refreshCurveStatus();
    void setStatus (const juce::String& text);

    PanelHost& host;
    int captureIndex = -1;

    juce::Label title, outputHeading;
    juce::ComboBox outputBox;
    juce::Array<output::OutputEntry> outputChoices;
    bool outputsListed = false;
    juce::Label correctionHeading, enableCaption;
    juce::ToggleButton correctionToggle;
    juce::Label safeHeadroomCaption;
    juce::ToggleButton safeHeadroomToggle;
    juce::Label modelCaption;
    juce::ComboBox modelBox;
    juce::TextButton loadFileButton;
    juce::Label curveStatusLabel;
    bool hpListRequested = false;
    juce::StringArray modelUrls;
    /** Counts the curves asked for (downloads and local files); an answer to any but the last is dropped. */
    int curveRequests = 0;
    juce::Label hotkeyHeading;
    juce::Label hotkeyCaptions[3];
    juce::TextButton hotkeyButtons[3];
    juce::TextButton resetHotkeysButton;
    juce::Label supportHeading;
    juce::TextButton supportButton;
    juce::Label hotkeyHintLabel;
    juce::TextButton closeButton;
    juce::Label outputCaption;
    juce::ComponentDragger dragger;

    std::unique_ptr<juce::FileChooser> chooser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsPanel)
};
