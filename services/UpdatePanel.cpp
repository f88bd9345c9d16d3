/*
 * Shows an offered version on a card and handles the two ways to leave it. showInfo() has to come
 * first, since both buttons act on the offer it stores. Each button records that version and hides
 * the card; the download button then opens the address or shows a message.
 */
#include "services/UpdatePanel.h"

#include "platform/ChildProcess.h"
#include "platform/Utf8.h"
#include "services/WebFetch.h"
#include "style/AppLookAndFeel.h"

UpdatePanel::UpdatePanel (PanelHost& owner)
    : openInBrowser ([] (const juce::String& url) { platform::openInBrowser (url); }), host (owner)
{
    titleLabel.setText (utf8 (u8"发现新版本"), juce::dontSendNotification);
    titleLabel.setFont (juce::Font (19.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, Palette::accent());

    versionLabel.setFont (juce::Font (15.0f, juce::Font::bold));
    versionLabel.setColour (juce::Label::textColourId, Palette::text());
    versionLabel.setJustificationType (juce::Justification::centred);

    notesLabel.setFont (juce::Font (14.0f, juce::Font::plain));
    notesLabel.setColour (juce::Label::textColourId, Palette::textDim());
    notesLabel.setJustificationType (juce::Justification::topLeft);
    notesLabel.setInterceptsMouseClicks (false, false);

    downloadButton.setButtonText (utf8 (u8"下载更新"));
    downloadButton.setComponentID ("update-download");
    downloadButton.onClick = [this] { download(); };

    laterButton.setButtonText (utf8 (u8"稍后"));
    laterButton.setComponentID ("update-later");
    laterButton.onClick = [this] { later(); };

    for (juce::Component* c : std::initializer_list<juce::Component*> { &titleLabel, &versionLabel, &notesLabel, &downloadButton, &laterButton })
        addAndMakeVisible (c);

    setSize (panelWidth, panelHeight);
}

void UpdatePanel::showInfo (const UpdateInfo& offered)
{
    // A copy is kept because the buttons need the version and the address later, after the caller
    // has returned.
    info = offered;

    auto version = "TideLark v" + info.latest;

    if (info.date.isNotEmpty())
        version << utf8 (u8"  ·  ") << info.date;

    versionLabel.setText (version, juce::dontSendNotification);
    notesLabel.setText (info.notes.isNotEmpty() ? info.notes : utf8 (u8"修复与优化，建议更新。"), juce::dontSendNotification);

    setVisible (true);
    // Raises the card above its siblings without taking the keyboard focus.
    toFront (false);
    repaint();
}

void UpdatePanel::paint (juce::Graphics& g)
{
    drawPanelBackground (g, getLocalBounds().toFloat(), 10.0f);
}

void UpdatePanel::resized()
{
    const int w = getWidth(), h = getHeight();
    // The 44 pixels are two outer margins of 16 and a gap of 12. At a width of 420 each button is
    // 188 wide: the first spans 16 to 204, the second 216 to 404.
    const int b = (w - 44) / 2;

    titleLabel.setBounds (16, 14, w - 32, 30);
    versionLabel.setBounds (16, 48, w - 32, 24);
    notesLabel.setBounds (20, 84, w - 40, 110);
    downloadButton.setBounds (16, h - 62, b, 38);
    laterButton.setBounds (b + 28, h - 62, b, 38);
}

void UpdatePanel::download()
{
    // Recorded before the address is examined, so the version counts as offered even when no
    // browser opens and the user just sees the message.
    savePromptedVersion (info.latest);
    setVisible (false);

    // Only a secure address goes to the browser; anything else from the server is not opened.
    if (web::isBrowsableUrl (info.url))
        openInBrowser (info.url);
    else
        host.showToast (utf8 (u8"下载链接暂未开放，请稍后到官网获取"));
}

void UpdatePanel::later()
{
    savePromptedVersion (info.latest);
    setVisible (false);
}
