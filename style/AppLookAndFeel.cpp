/*
 * Paints the window's buttons, toggles, sliders and panels from fixed colours and pixel offsets.
 * For buttons, the background and text passes both send the component ID through classify, so the
 * two always agree on the style. Sliders are placed from the slider's own value, and a vertical
 * one goes through dbToFaderPos. Each shape is built from layers painted back to front, shadow
 * first and highlights late, so the order of the calls is part of the look. Constructing the
 * object also installs the interface fonts, which happens on the first call of getAppLookAndFeel.
 */
#include "style/AppLookAndFeel.h"

#include "style/Icons.h"
#include "style/FaderLaw.h"
#include "style/UiFonts.h"

namespace
{
    using juce::Colour;

    /** The outline on (0.5, 0.5, w - 1, h - 1). */
    void insetOutline (juce::Graphics& g, float w, float h, float radius, Colour colour)
    {
        g.setColour (colour);
        // A 1 px stroke is centred on its path, so the half-pixel inset makes it cover whole
        // pixels: with w = 100 the path runs from 0.5 to 99.5 and the ink from 0 to 100. The max
        // calls keep the size from going negative on an empty component.
        g.drawRoundedRectangle (0.5f, 0.5f, std::max (0.0f, w - 1.0f), std::max (0.0f, h - 1.0f), radius, 1.0f);
    }

    // topY and bottomY place the ends of the gradient independently of the area filled. A caller
    // can therefore fill part of a longer gradient, as the vertical fader does for its lit
    // stretch.
    void fillVertical (juce::Graphics& g, juce::Rectangle<float> area, float radius, Colour top, float topY, Colour bottom, float bottomY)
    {
        g.setGradientFill (juce::ColourGradient (top, 0.0f, topY, bottom, 0.0f, bottomY, false));
        g.fillRoundedRectangle (area, radius);
    }

    /** The shading the button classes share: a vertical gradient over the whole button, lighter
        by `brighten` under the pointer and darker by `darken` while pressed, in an inset outline. */
    void shadeButton (juce::Graphics& g, float w, float h, float radius, Colour top, Colour bottom, Colour outline,
                      bool hover, bool down, float brighten, float darken)
    {
        // The comma joins both assignments under the one condition. Hover is applied before
        // pressed, and when both flags are set the darkening works on the already brightened
        // colours.
        if (hover)
            top = top.brighter (brighten), bottom = bottom.brighter (brighten);

        if (down)
            top = top.darker (darken), bottom = bottom.darker (darken);

        fillVertical (g, { 0.0f, 0.0f, w, h }, radius, top, 0.0f, bottom, h);
        insetOutline (g, w, h, radius, outline);
    }
} // namespace

//==============================================================================
AppLookAndFeel::AppLookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme())
{
    setColour (juce::Slider::textBoxOutlineColourId, Colour (0x00000000));
    // The button and toggle painters below use their own literal colours, so changing the text
    // colours here does not change what drawButtonText or drawToggleButton paints.
    setColour (juce::TextButton::textColourOffId, Colour (0xFFF7F7F9));
    setColour (juce::TextButton::textColourOnId, Colour (0xFFFF9636));
    setColour (juce::Label::textColourId, Colour (0xFFF7F7F9));
    setColour (juce::ToggleButton::textColourId, Colour (0xFFC4C6CE));
    setColour (juce::ComboBox::textColourId, Colour (0xFFF7F7F9));
    setColour (juce::ComboBox::outlineColourId, Colour (0xFF575763));
    setColour (juce::ComboBox::backgroundColourId, Colour (0xFF29282D));

    // Fonts resolve through the framework's default look-and-feel, whatever look-and-feel the
    // component has, so the interface's faces are installed there; this one names the same
    // regular face as its default.
    uifonts::install();
    setDefaultSansSerifTypeface (uifonts::getFaces().regular);
}

// Compares the whole ID, with case, so an empty or unknown ID such as "mode-c" falls through to
// ordinary. The toolbar IDs are repeated in the table of drawToolbarIcon; one added only here
// would get the toolbar style and a label but no icon.
AppLookAndFeel::ButtonClass AppLookAndFeel::classify (const juce::String& id)
{
    for (auto* toolbarId : { "iem", "live", "custom", "save", "load", "reset-all", "settings" })
        if (id == toolbarId)
            return ButtonClass::toolbar;

    if (id == "mode-a" || id == "mode-b")
        return ButtonClass::mode;

    return ButtonClass::ordinary;
}

//==============================================================================
void AppLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool hover, bool down)
{
    const float w = (float) button.getWidth(), h = (float) button.getHeight();
    const bool on = button.getToggleState();

    switch (classify (button.getComponentID()))
    {
        case ButtonClass::toolbar:
        {
            // A disabled button is finished here, so hover, pressed and toggled states leave no
            // trace on it.
            if (! button.isEnabled())
            {
                g.setColour (Colour (0xFF1B1A1A));
                g.fillRoundedRectangle (0.0f, 0.0f, w, h, 8.0f);
                insetOutline (g, w, h, 8.0f, Colour (0xFF101010));
                return;
            }

            shadeButton (g, w, h, 8.0f, Colour (on ? 0xFF2B2320 : 0xFF292727), Colour (on ? 0xFF1C1512 : 0xFF1D1C1C),
                         Colour (on ? 0xD9F0701F : 0xFF0A0A0A), hover, down, 0.08f, 0.1f);

            if (on)
            {
                // A faint orange wash, about 12 % opaque, over the finished shading. It is inset
                // by 1 px with the radius cut from 8 to 7, so it follows the inside of the
                // outline.
                g.setColour (Colour (0x1FF0701F));
                g.fillRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, 7.0f);
            }

            return;
        }

        case ButtonClass::mode:
        {
            g.setColour (Colour (0xFF3A3838));
            g.fillRoundedRectangle (0.0f, 0.0f, w, h, 4.0f);
            insetOutline (g, w, h, 4.0f, Colour (on ? 0xCCF0701F : 0xFF242323));

            // The highlight starts at 4 and is w - 8 wide, so it needs w above 8. At w = 60 it
            // runs from 4 to 56.
            if (w - 4.0f > 4.0f)
            {
                g.setColour (Colour (0x1EFFFFFF));
                g.fillRect (4.0f, 1.0f, w - 8.0f, 1.0f);
            }

            if (on)
            {
                g.setColour (Colour (0x1AF0701F));
                g.fillRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, 3.0f);
            }

            return;
        }

        case ButtonClass::ordinary:
        {
            // The shadow is the button's own shape moved down 2 px, and must be painted before the
            // body.
            g.setColour (Colour (0x2A000000));
            g.fillRoundedRectangle (0.0f, 2.0f, w, h, 5.0f);

            Colour top (0xFF4E4B4A), bottom (0xFF343231);

            if (on)
            {
                // The glow reaches 2 px beyond the button on each side. The two body colours set
                // below are translucent, so this glow and the shadow show through the gradient;
                // painting them later would cover it instead.
                g.setColour (Colour (0x38F0701F));
                g.fillRoundedRectangle (-2.0f, -2.0f, w + 4.0f, h + 4.0f, 6.0f);
                top = Colour (0x59F0701F);
                bottom = Colour (0x26F0701F);
            }

            shadeButton (g, w, h, 5.0f, top, bottom, Colour (on ? 0xB2F0701F : 0xFF1B1A1A), hover, down, 0.1f, 0.12f);

            if (w - 8.0f > 0.0f)
            {
                g.setColour (Colour (0x2EFFFFFF));
                g.fillRect (4.0f, 1.0f, w - 8.0f, 1.0f);
            }

            // This veil adds to the darkening that shadeButton has already applied, and its 1.5 px
            // inset leaves the outline untouched.
            if (down)
            {
                g.setColour (Colour (0x35000000));
                g.fillRoundedRectangle (1.5f, 1.5f, std::max (0.0f, w - 3.0f), std::max (0.0f, h - 3.0f), 4.0f);
            }

            return;
        }
    }
}

// Hover and pressed states are ignored here; only the toggle state and, on the toolbar, the
// enabled state change the text.
void AppLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const int w = button.getWidth(), h = button.getHeight();
    const bool on = button.getToggleState();
    const auto text = button.getButtonText();

    switch (classify (button.getComponentID()))
    {
        case ButtonClass::toolbar:
        {
            // Disabled is tested first, so a button that is both on and disabled gets the faint
            // grey rather than orange. Icon and label share the colour.
            const Colour colour (! button.isEnabled() ? 0x73C4C6CE : (on ? 0xFFFF9636 : 0xFFF7F7F9));
            // The cast drops the half pixel of an odd remainder: with w = 75, 26.5 becomes 26. The
            // icon ends at y = 26 and the label starts at h - 24, so they stay apart only from a
            // height of 50.
            drawToolbarIcon (button.getComponentID(), g, { (float) (int) ((w - 22) / 2.0f), 4.0f, 22.0f, 22.0f }, colour);
            g.setColour (colour);
            g.setFont (juce::Font (14.0f));
            g.drawText (text, juce::Rectangle<int> (2, h - 24, w - 4, 20), juce::Justification::centred, true);
            return;
        }

        case ButtonClass::mode:
            g.setColour (Colour (on ? 0xFFFF9636 : 0xFFF7F7F9));
            g.setFont (juce::Font (14.0f));
            g.drawText (text, button.getLocalBounds(), juce::Justification::centred, true);
            return;

        case ButtonClass::ordinary:
            g.setColour (Colour (on ? 0xFFFF9636 : 0xFFF7F7F9));
            g.setFont (juce::Font (15.0f));
            g.drawText (text, button.getLocalBounds(), juce::Justification::centred, true);
            return;
    }
}

void AppLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool, bool)
{
    // The body is 2 px smaller than the component and drawn from (1, 1), leaving a 1 px margin: a
    // width of 100 gives a body from 1 to 99.
    const float w = (float) std::max (0, button.getWidth() - 2), h = (float) std::max (0, button.getHeight() - 2);
    const bool on = button.getToggleState();

    g.setColour (Colour (0x22000000));
    g.fillRoundedRectangle (1.0f, 3.0f, w, h, 4.0f);

    Colour top (0xFF4E4B4A), bottom (0xFF343231);

    if (on)
    {
        // The body colours set below are opaque, unlike those of an ordinary button, so this glow
        // is seen only around the edge.
        g.setColour (Colour (0x40F0701F));
        g.fillRoundedRectangle (-1.0f, -1.0f, w + 4.0f, h + 4.0f, 5.0f);
        top = Colour (0xFF5A4A38);
        bottom = Colour (0xFF3A2B20);
    }

    fillVertical (g, { 1.0f, 1.0f, w, h }, 4.0f, top, 1.0f, bottom, h + 1.0f);
    g.setColour (Colour (0xFF1B1A1A));
    // Starts at 1.5 because the body starts at 1; insetOutline draws from the component's origin
    // and would miss it by a pixel.
    g.drawRoundedRectangle (1.5f, 1.5f, std::max (0.0f, w - 1.0f), std::max (0.0f, h - 1.0f), 4.0f, 1.0f);

    if (w - 2.0f > 4.0f)
    {
        g.setColour (Colour (0x25FFFFFF));
        g.fillRect (4.0f, 2.0f, w - 6.0f, 1.0f);
    }

    g.setColour (Colour (0x35000000));
    // Shades the lower 45 % of the body and ends exactly at its bottom edge: with h = 20 it runs
    // from 12 to 21.
    g.fillRoundedRectangle (2.0f, 0.55f * h + 1.0f, std::max (0.0f, w - 2.0f), 0.45f * h, 3.0f);

    g.setColour (Colour (on ? 0xFFF7F7F9 : 0xFFC4C6CE));
    g.setFont (juce::Font (14.0f, juce::Font::bold));
    g.drawText (button.getButtonText(), juce::Rectangle<float> (1.0f, 1.0f, w, h), juce::Justification::centred, true);
}

// The three positions handed in by JUCE are ignored and the thumb is computed from the slider's
// value. LinearVertical gets the fader; every other style falls through to the horizontal drawing.
void AppLookAndFeel::drawLinearSlider (juce::Graphics& g, int xi, int yi, int widthi, int heighti, float, float, float,
                                       juce::Slider::SliderStyle style, juce::Slider& slider)
{
    const float x = (float) xi, y = (float) yi, width = (float) widthi, height = (float) heighti;

    if (style == juce::Slider::LinearVertical)
    {
        g.setColour (Colour (0xFF1F1E1E));
        g.fillRoundedRectangle (x, y, width, height, 4.0f);

        g.setColour (Colour (0x40000000));

        if (x + 4.0f < x + width - 4.0f)
            g.fillRect (x + 4.0f, (float) (int) (y + 1.0f), width - 8.0f, 1.0f);

        if (y + 4.0f < y + height - 4.0f)
            g.fillRect ((float) (int) (x + width) - 2.0f, y + 4.0f, 1.0f, height - 8.0f);

        // The same travel as FaderTravel::thumbY, shifted by y: a height of 200 at y = 0 gives a
        // track from 24 to 176. Changing one without the other would part the drawn cap from the
        // position that function reports.
        const float top = y + FaderTravel::topFraction * height;
        const float bottom = y + height - FaderTravel::topFraction * height;
        const float cx = x + width / 2.0f;

        g.setColour (Colour (0xFF141414));
        g.fillRoundedRectangle (cx - 2.0f, top, 4.0f, bottom - top, 2.0f);
        g.setColour (Colour (0xFF000000));
        g.drawRoundedRectangle (cx - 2.0f, top, 4.0f, bottom - top, 2.0f, 1.0f);

        // The value is read as decibels. On that 200 px fader 0 dB gives p = 0.82, so thumbY is
        // 176 - 0.82 * 152 = 51.36.
        const float p = dbToFaderPos (slider.getValue());
        const float thumbY = bottom - p * (bottom - top);

        // The gradient is tied to the whole track, so the colour at a given height stays put while
        // the thumb moves. The test skips the fill when the value lies so low that p is zero or
        // negative.
        if (thumbY < bottom)
            fillVertical (g, { cx - 2.0f, thumbY, 4.0f, bottom - thumbY }, 2.0f, Colour (0xFFE6A62F), top, Colour (0xFFE69D28), bottom);

        // The cap is 52 px high and narrows slightly at the middle, where its centre line marks
        // the value. At p = 1 it rises 26 px above the track, which fits in the component only
        // when 0.12 of the height is at least 26, from about 217 px.
        juce::Path cap;
        cap.startNewSubPath (cx - 11.7f, thumbY - 26.0f);
        cap.lineTo (cx + 11.7f, thumbY - 26.0f);
        cap.lineTo (cx + 10.92f, thumbY - 2.08f);
        cap.lineTo (cx + 10.92f, thumbY + 2.08f);
        cap.lineTo (cx + 11.7f, thumbY + 26.0f);
        cap.lineTo (cx - 11.7f, thumbY + 26.0f);
        cap.lineTo (cx - 10.92f, thumbY + 2.08f);
        cap.lineTo (cx - 10.92f, thumbY - 2.08f);
        cap.closeSubPath();

        g.setColour (Colour (0x55000000));
        g.fillPath (cap, juce::AffineTransform::translation (0.0f, 3.0f));

        // The stops are fractions of the cap's 52 px, so 0.49 and 0.51 put the dark band about
        // half a pixel either side of thumbY.
        juce::ColourGradient metal (Colour (0xFFF0F0F0), 0.0f, thumbY - 26.0f, Colour (0xFF4A4A4A), 0.0f, thumbY + 26.0f, false);
        metal.addColour (0.30, Colour (0xFFC8C8C8));
        metal.addColour (0.47, Colour (0xFF9A9A9A));
        metal.addColour (0.49, Colour (0xFF222222));
        metal.addColour (0.51, Colour (0xFF222222));
        metal.addColour (0.53, Colour (0xFF8A8A8A));
        metal.addColour (0.72, Colour (0xFFB8B8B8));
        g.setGradientFill (metal);
        g.fillPath (cap);

        g.setColour (Colour (0xFF1C1C1C));
        g.strokePath (cap, juce::PathStrokeType (1.0f));

        g.setColour (Colour (0x30FFFFFF));

        // Grip lines every 3 px from -22 to 20 around the centre. Those at -1 and 2 are skipped to
        // leave room for the slot painted next, and the cast puts each line on a whole pixel row.
        for (float ly = thumbY - 22.0f; ly < thumbY + 22.0f; ly += 3.0f)
            if (std::abs (ly - thumbY) > 3.0f)
                g.fillRect (cx - 9.0f, (float) (int) ly, 18.0f, 1.0f);

        fillVertical (g, { cx - 10.0f, thumbY - 3.0f, 20.0f, 6.0f }, 2.0f, Colour (0xFF000000), thumbY - 3.0f, Colour (0xFF1A1A1A), thumbY + 3.0f);
        g.setColour (Colour (0x40FFFFFF));
        g.fillRect (cx - 8.0f, (float) (int) (thumbY + 3.0f) - 1.0f, 16.0f, 1.0f);
        return;
    }

    const float half = height / 2.0f, cy = y + half;

    g.setColour (Colour (0xFF1F1E1E));
    g.fillRoundedRectangle (x, y, width, height, half);

    // The corners take up half the height at each end, so a straight highlight exists only when
    // the width exceeds the height.
    if (width > 2.0f * half)
    {
        g.setColour (Colour (0x40000000));
        g.fillRect (x + half, (float) (int) (y + 1.0f), width - 2.0f * half, 1.0f);
    }

    g.setColour (Colour (0xFF171717));
    g.fillRoundedRectangle (x + 0.1f * width, cy - 1.5f, 0.8f * width, 3.0f, 1.5f);
    g.setColour (Colour (0xFF000000));
    g.drawRoundedRectangle (x + 0.1f * width, cy - 1.5f, 0.8f * width, 3.0f, 1.5f, 1.0f);

    const double minimum = slider.getMinimum(), maximum = slider.getMaximum();
    // A slider with an empty range would divide by zero, so its thumb rests at the left end. The
    // fraction is linear in the value.
    const float p = maximum > minimum ? (float) ((slider.getValue() - minimum) / (maximum - minimum)) : 0.0f;
    // The 10 px at each end equal the thumb's radius and keep the disc inside: at width 120 and p
    // = 0.5 the centre is 10 + 50 = 60 from x.
    const float thumbX = x + 10.0f + p * (width - 20.0f);

    g.setColour (Colour (0x44000000));
    g.fillEllipse (thumbX - 10.0f, cy - 8.0f, 20.0f, 20.0f);

    // A radial gradient centred up and to the left of the thumb's middle. The second point sets a
    // radius of 5 px, beyond which the disc is plain grey.
    g.setGradientFill (juce::ColourGradient (Colour (0xFFFFFFFF), thumbX - 3.0f, cy - 4.0f, Colour (0xFF8C8C8C), thumbX - 3.0f + 5.0f, cy - 4.0f, true));
    g.fillEllipse (thumbX - 10.0f, cy - 10.0f, 20.0f, 20.0f);
    g.setColour (Colour (0xFF4A4A4A));
    g.drawEllipse (thumbX - 10.0f, cy - 10.0f, 20.0f, 20.0f, 1.0f);

    g.setColour (Colour (0xFF3A3A3A));
    g.fillEllipse (thumbX - 2.5f, cy - 2.5f, 5.0f, 5.0f);
    g.setColour (Colour (0x50FFFFFF));
    g.drawEllipse (thumbX - 2.5f, cy - 2.5f, 5.0f, 5.0f, 0.7f);
}

//==============================================================================
AppLookAndFeel& getAppLookAndFeel()
{
    static AppLookAndFeel lookAndFeel;
    return lookAndFeel;
}

void drawPanelBackground (juce::Graphics& g, juce::Rectangle<float> area, float r)
{
    const float x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();

    g.setColour (Colour (0x22000000));
    g.fillRoundedRectangle (x, y + 2.0f, w, h, r);
    g.setColour (Colour (0xFF2B2929));
    g.fillRoundedRectangle (area, r);

    g.setColour (Colour (0x35000000));

    // The shading lines run between the rounded corners, so each is drawn only when the side is
    // longer than two radii. The 2 px offset puts them just inside the outline: for y = 0 and h =
    // 100 the line fills row 98 and the outline row 99.
    if (x + w - r > x + r)
        g.fillRect (x + r, (float) (int) (y + h) - 2.0f, w - 2.0f * r, 1.0f);

    if (y + h - r > y + r)
        g.fillRect ((float) (int) (x + w) - 2.0f, y + r, 1.0f, h - 2.0f * r);

    g.setColour (Colour (0xFF161515));
    g.drawRoundedRectangle (x + 0.5f, y + 0.5f, std::max (0.0f, w - 1.0f), std::max (0.0f, h - 1.0f), r, 1.0f);
}
