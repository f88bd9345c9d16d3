#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The support card: a heading, the contact picture with its QR code, a caption and a close
    button, over the main window. It is created hidden, shown by the main component and hidden
    by its own close button; the user may drag it anywhere inside the window.

    The picture is built into the program. Picture files beside the executable are read only
    when the built-in bytes cannot be decoded, so that a damaged build still shows a contact.
*/
class SupportPanel : public juce::Component
{
public:
    static constexpr int panelWidth = 340;
    static constexpr int panelHeight = 470;

    /** A card with the built-in picture; files beside the running executable stand in for it. */
    SupportPanel();

    /** A card with the picture in the given bytes; picture files in programFolder stand in for it. */
    SupportPanel (const void* imageData, size_t imageSize, const juce::File& programFolder);

    /** The picture shown; invalid when no source could be decoded. */
    const juce::Image& getContactImage() const noexcept { return contactImage; }

    /** Where a picture of iw × ih goes on a card of w × h; empty when the card is too small for it. */
    static juce::Rectangle<float> pictureArea (int w, int h, int iw, int ih);

    /** Decodes the bytes, or else the first picture file found in programFolder. */
    static juce::Image loadContactImage (const void* imageData, size_t imageSize, const juce::File& programFolder);

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    juce::Label title;
    juce::Label caption;
    juce::TextButton closeButton;
    juce::Image contactImage;
    juce::ComponentDragger dragger;
    bool dragging = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SupportPanel)
};
