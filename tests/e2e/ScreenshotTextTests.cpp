#include "platform/Utf8.h"
#include "style/AppLookAndFeel.h"
#include "support/AppTest.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace
{

    /** Pixels bright enough to be white text on the window's dark cards and header (the orange
        second half of the title is not counted). */
    int inkIn (const juce::Image& image, juce::Rectangle<int> area)
    {
        int ink = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto c = image.getPixelAt (x, y);
                ink += std::min ({ c.getRed(), c.getGreen(), c.getBlue() }) > 128 ? 1 : 0;
            }

        return ink;
    }

    /** The columns that hold ink, as a range within `area`. */
    juce::Range<int> inkColumns (const juce::Image& image, juce::Rectangle<int> area)
    {
        juce::Range<int> columns;

        for (int x = area.getX(); x < area.getRight(); ++x)
            if (inkIn (image, { x, area.getY(), 1, area.getHeight() }) > 0)
                columns = columns.isEmpty() ? juce::Range<int> (x, x + 1) : columns.getUnionWith ({ x, x + 1 });

        return columns;
    }

    /** `text` as the program draws it, never cut short, on a dark grey like the cards' and
        buttons' (their edge pixels then blend as they do there). */
    juce::Image reference (const juce::String& text, const juce::Font& font, int w, int h, juce::Justification justification,
                           juce::Colour colour = juce::Colour (0xFFF7F7F9))
    {
        juce::Image image (juce::Image::RGB, w, h, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colour (0xFF232121));
        g.setColour (colour);
        g.setFont (font);
        g.drawText (text, juce::Rectangle<int> (0, 0, w, h), justification, false);
        return image;
    }

    juce::Image takeScreenshot (const AppSandbox& sandbox)
    {
        const auto shot = sandbox.root.getChildFile ("shot.png");
        AppProcess app (sandbox, { "--auto-quit-after", "20000", "--screenshot", shot.getFullPathName() });

        if (! app.waitForExit (30000))
            return {};

        return juce::ImageFileFormat::loadFrom (shot);
    }

} // namespace

//==============================================================================
// The real program's window, as its own screenshot shows it: every toolbar caption whole (the
// face is narrow enough for four characters in a 50-pixel button at 14 px), and the title and
// the master strip's heading drawn in a real bold face.
class ScreenshotText : public e2e::AppTest
{
};

TEST_F (ScreenshotText, ToolbarCaptionsFitAndHeadingsAreBold)
{
    getAppLookAndFeel(); // the same faces as the program's, for the references
    const auto shot = takeScreenshot (sandbox);
    ASSERT_TRUE (shot.isValid());
    ASSERT_EQ (shot.getWidth(), 1180);

    struct Caption
    {
        const char* text;
        int rightOffset; // the button's x, from the window's right edge
    };

    const Caption captions[] = { { u8"经典耳返", 500 }, { u8"直播同感", 444 }, { u8"自定义", 388 }, { u8"保存预设", 332 },
                                 { u8"加载预设", 276 }, { u8"恢复默认", 220 }, { u8"设置", 164 } };

    const juce::Font captionFont (14.0f);

    for (const auto& caption : captions)
    {
        const auto text = utf8 (caption.text);
        SCOPED_TRACE (text);
        EXPECT_LE (captionFont.getStringWidthFloat (text), 46.0f) << "the caption is wider than its button";

        // The caption's place: (2, h - 24, w - 4, 20) in a 50 x 50 button at y = 13.
        const juce::Rectangle<int> area (shot.getWidth() - caption.rightOffset + 2, 13 + 26, 46, 20);
        const auto whole = reference (text, captionFont, area.getWidth(), area.getHeight(), juce::Justification::centred);
        const juce::Rectangle<int> all (0, 0, area.getWidth(), area.getHeight());

        // A caption cut to "经典…" has two characters and three dots: far less ink, and other columns.
        const int ink = inkIn (shot, area), expected = inkIn (whole, all);
        EXPECT_NEAR (ink, expected, expected / 4) << "the caption is not drawn whole";
        const auto shown = inkColumns (shot, area), drawn = inkColumns (whole, all);
        EXPECT_NEAR (shown.getStart() - area.getX(), drawn.getStart(), 1);
        EXPECT_NEAR (shown.getLength(), drawn.getLength(), 1);
    }

    // Bold is bold: the same text in the bold face carries clearly more ink than in the regular
    // one, and the window's headings match the bold.
    struct Heading
    {
        const char* text;
        float height;
        juce::Rectangle<int> area;
        juce::Justification justification;
        juce::Colour colour;
    };

    const Heading headings[] = {
        // the title's first half, and the master strip's name
        { u8"Tide", 22.0f, { 50, 23, 60, 30 }, juce::Justification::centredLeft, juce::Colour (0xFFF7F7F9) },
        { u8"耳机监听", 17.0f, { 1180 - 132 + 5, 76 + 8 + 18, 110, 22 }, juce::Justification::centred, juce::Colour (0xFFFFFFFF) },
    };

    for (const auto& heading : headings)
    {
        const auto text = utf8 (heading.text);
        SCOPED_TRACE (text);
        const juce::Rectangle<int> all (0, 0, heading.area.getWidth(), heading.area.getHeight());
        auto inkOf = [&] (const juce::Font& font)
        {
            return inkIn (reference (text, font, all.getWidth(), all.getHeight(), heading.justification, heading.colour), all);
        };

        const int regular = inkOf (juce::Font (heading.height)), bold = inkOf (juce::Font (heading.height, juce::Font::bold));
        const int shown = inkIn (shot, heading.area);

        EXPECT_GT (bold, regular * 5 / 4) << "the bold face is no bolder than the regular";
        EXPECT_LT (std::abs (shown - bold), std::abs (shown - regular)) << "the heading is not drawn in the bold face: "
                                                                         << shown << " ink, bold " << bold << ", regular " << regular;
        EXPECT_GT (shown, regular * 9 / 8);
    }
}
