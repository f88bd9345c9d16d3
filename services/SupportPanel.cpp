/*
 * Builds a small card around one picture and lets the user drag it. The constructor sets up the
 * child components and decodes the picture once; painting then scales the stored image, or writes
 * a line of text when decoding gave nothing. Both labels pass mouse clicks through to the card, so
 * a press on the heading or the caption starts a drag as well.
 */
#include "services/SupportPanel.h"

#include "platform/Utf8.h"
#include "style/AppLookAndFeel.h"

#include "TideLarkSupportCard.h"

namespace
{
    juce::File executableFolder()
    {
        // The executable file is asked for rather than the application file, which on macOS would
        // be the bundle: the relative path to Resources below starts from the folder of the binary
        // itself.
        return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    }
} // namespace

//==============================================================================
SupportPanel::SupportPanel()
    : SupportPanel (TideLarkSupportCard::support_card_png, (size_t) TideLarkSupportCard::support_card_pngSize, executableFolder())
{
}

SupportPanel::SupportPanel (const void* imageData, size_t imageSize, const juce::File& programFolder)
{
    title.setText (utf8 (u8"联系客服"), juce::dontSendNotification);
    title.setFont (juce::Font (19.0f, juce::Font::bold));
    title.setColour (juce::Label::textColourId, Palette::accent());
    title.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (title);

    caption.setText (utf8 (u8"微信扫码添加客服，获取帮助与支持"), juce::dontSendNotification);
    caption.setFont (juce::Font (14.0f));
    caption.setColour (juce::Label::textColourId, Palette::textDim());
    caption.setJustificationType (juce::Justification::centred);
    caption.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (caption);

    closeButton.setButtonText (utf8 (u8"关闭"));
    // Closing just hides the card, so the decoded picture stays ready for the next showing.
    closeButton.onClick = [this] { setVisible (false); };
    addAndMakeVisible (closeButton);

    // Setting the size runs resized() at once, which gives the children added above their bounds.
    setSize (panelWidth, panelHeight);
    contactImage = loadContactImage (imageData, imageSize, programFolder);
}

juce::Image SupportPanel::loadContactImage (const void* imageData, size_t imageSize, const juce::File& programFolder)
{
    // The stream reads the caller's bytes in place without copying them, so they must stay alive
    // until this call returns.
    if (imageData != nullptr && imageSize > 0)
    {
        // Each of the framework's formats is offered the stream in turn, which is rewound between them.
        juce::MemoryInputStream in (imageData, imageSize, false);
        auto image = juce::ImageFileFormat::loadFrom (in);

        if (image.isValid())
            return image;
    }

    auto candidate = programFolder.getChildFile ("../Resources/wechat_qr.png");

    // The second place is tried when the first file does not exist, not when it fails to decode.
    if (! candidate.existsAsFile())
        candidate = programFolder.getChildFile ("wechat_qr.png");

    if (candidate.existsAsFile())
        return juce::ImageFileFormat::loadFrom (candidate);

    return {};
}

juce::Rectangle<float> SupportPanel::pictureArea (int w, int h, int iw, int ih)
{
    // An image without width or height would divide by zero below. A card smaller than the margins
    // gives scale 0 and so an empty area, which paint() skips.
    if (iw <= 0 || ih <= 0)
        return {};

    // One scale for both sides keeps the aspect ratio; the 128 and 60 pixels leave room for
    // the heading, the caption, the button and the margins.
    const float s = std::min ((float) std::max (0, h - 128) / (float) ih, (float) std::max (0, w - 60) / (float) iw);
    const float pw = (float) iw * s, ph = (float) ih * s;

    // For a 500 × 500 picture on a 340 × 470 card the scale is min (342 / 500, 280 / 500) = 0.56,
    // so the picture is 280 × 280 at x = 30, y = 95 + 14 = 109.
    return { ((float) w - pw) / 2.0f, ((float) h - ph) / 2.0f + 14.0f, pw, ph };
}

//==============================================================================
void SupportPanel::paint (juce::Graphics& g)
{
    drawPanelBackground (g, getLocalBounds().toFloat(), 10.0f);

    if (! contactImage.isValid())
    {
        g.setColour (Palette::textDim());
        g.setFont (juce::Font (14.0f));
        g.drawText (utf8 (u8"二维码资源缺失"), getLocalBounds(), juce::Justification::centred, true);
        return;
    }

    const auto area = pictureArea (getWidth(), getHeight(), contactImage.getWidth(), contactImage.getHeight());

    if (area.isEmpty() || g.isClipEmpty())
        return;

    // The area already has the picture's proportions, so stretching to fit does not distort it.
    g.drawImage (contactImage, area, juce::RectanglePlacement::stretchToFit);
}

void SupportPanel::resized()
{
    const int w = getWidth(), h = getHeight();

    title.setBounds (16, 14, w - 32, 30);
    caption.setBounds (16, h - 58, w - 32, 20);
    closeButton.setBounds ((w - 120) / 2, h - 38, 120, 28);
}

void SupportPanel::mouseDown (const juce::MouseEvent& e)
{
    // Remembered for mouseDrag(), so that a drag with another button does not move the card from a
    // stale starting point.
    dragging = e.mods.isLeftButtonDown();

    if (dragging)
        dragger.startDraggingComponent (this, e);
}

void SupportPanel::mouseDrag (const juce::MouseEvent& e)
{
    if (dragging)
        dragger.dragComponent (this, e, nullptr);
}

void SupportPanel::mouseUp (const juce::MouseEvent&)
{
    dragging = false;
}
