#pragma once

#include "services/PanelHost.h"
#include "services/UpdateChecker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The card that offers a newer version: its number and date, the release notes, and a button
    to download it or to leave it for later. Either button records the version, so that each
    version is offered once. Message thread only. */
class UpdatePanel : public juce::Component
{
public:
    static constexpr int panelWidth = 420;
    static constexpr int panelHeight = 280;

    explicit UpdatePanel (PanelHost& owner);

    /** Fills the card from `info` and shows it. */
    void showInfo (const UpdateInfo& info);

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Opens an address in the browser (the system's, by default); tests replace it to see what
        would be opened. */
    std::function<void (const juce::String&)> openInBrowser;

    // For tests.
    juce::Button& getDownloadButton() { return downloadButton; }
    juce::Button& getLaterButton() { return laterButton; }
    const juce::Label& getVersionLabel() const { return versionLabel; }
    const juce::Label& getNotesLabel() const { return notesLabel; }

private:
    void download();
    void later();

    PanelHost& host;
    juce::Label titleLabel, versionLabel, notesLabel;
    juce::TextButton downloadButton, laterButton;
    UpdateInfo info;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdatePanel)
};
