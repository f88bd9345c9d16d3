/*
 * Checks the icons, the look-and-feel and the interface fonts, mostly by painting into off-screen
 * images and reading pixels back. Small local helpers paint a callback or a button, find the box a
 * colour fills, or fetch a glyph's outline, and the tests compare the results with expected
 * bounds, colours or reference glyphs. Some state is shared by the whole process: the icon cache
 * with its parse counter, and the one look-and-feel object. Tests therefore clear the cache and
 * count from a starting value, and the font tests fetch the look-and-feel before they make a font.
 */
#include "style/AppLookAndFeel.h"
#include "style/Icons.h"
#include "style/UiFonts.h"
#include "ui/Faders.h"

#include <gtest/gtest.h>

#if TIDELARK_EMBEDDED_FONTS
 #include "TideLarkFonts.h"
#endif

namespace
{
    // The image starts fully transparent, so pixels that `paint` leaves alone have alpha 0 and can
    // never match in extentOf. One unit of drawing is one pixel.
    juce::Image render (int w, int h, const std::function<void (juce::Graphics&)>& paint)
    {
        juce::Image image (juce::Image::ARGB, w, h, true);
        juce::Graphics g (image);
        paint (g);
        return image;
    }

    /** Bounding box of the pixels close to `colour`. */
    juce::Rectangle<int> extentOf (const juce::Image& image, juce::Colour colour)
    {
        // Stays empty when nothing matches, which callers read as "this colour was not drawn". Its
        // right edge is exclusive: a last matching column of 29 gives getRight() == 30.
        juce::Rectangle<int> box;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto c = image.getPixelAt (x, y);

                // Each channel must be less than 40 away and the pixel nearly opaque, so faint
                // antialiased edges drop out and the box may be slightly smaller than the shape.
                // For pure red, (220, 30, 30) matches and (215, 0, 0) does not.
                if (c.getAlpha() > 200 && std::abs (c.getRed() - colour.getRed()) < 40 && std::abs (c.getGreen() - colour.getGreen()) < 40
                    && std::abs (c.getBlue() - colour.getBlue()) < 40)
                    box = box.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : box.getUnion ({ x, y, 1, 1 });
            }

        return box;
    }
} // namespace

//==============================================================================
TEST (Icons, ParsedOnceAndRecolouredOnACopy)
{
    // Another test may already have drawn this icon, so the cache is emptied to force a parse
    // here. Clearing does not reset the counter, hence the comparisons relative to `before`.
    clearIconCache();
    const int before = getIconParseCount();

    const auto image = render (60, 30, [] (juce::Graphics& g)
                               {
                                   drawMicIcon (g, { 0.0f, 0.0f, 30.0f, 30.0f }, juce::Colours::red);
                                   drawMicIcon (g, { 30.0f, 0.0f, 30.0f, 30.0f }, juce::Colours::blue);
                               });

    EXPECT_EQ (getIconParseCount(), before + 1) << "one key, one parse";
    EXPECT_FALSE (extentOf (image, juce::Colours::red).isEmpty());
    // The red icon owns columns 0 to 29, so its exclusive right edge is at most 30. The blue check
    // below allows one column of bleed to the left of 30.
    EXPECT_LT (extentOf (image, juce::Colours::red).getRight(), 31);
    EXPECT_GE (extentOf (image, juce::Colours::blue).getX(), 29);

    // The cached drawable itself stays black.
    auto* cached = getIconDrawable ("mic", "");
    ASSERT_NE (cached, nullptr);
    const auto plain = render (30, 30, [&] (juce::Graphics& g) { cached->drawWithin (g, { 0.0f, 0.0f, 30.0f, 30.0f }, juce::RectanglePlacement::centred, 1.0f); });
    EXPECT_FALSE (extentOf (plain, juce::Colours::black).isEmpty());
    EXPECT_TRUE (extentOf (plain, juce::Colours::red).isEmpty());

    // `cached` came out of this cache and is not used again after the clear.
    clearIconCache();
    render (30, 30, [] (juce::Graphics& g) { drawMicIcon (g, { 0.0f, 0.0f, 30.0f, 30.0f }, juce::Colours::red); });
    // One parse for the first draws and one for this draw. The direct getIconDrawable call in
    // between must have reused the cached entry, or the count would be three higher.
    EXPECT_EQ (getIconParseCount(), before + 2) << "after clearing, the next draw parses again";
}

TEST (Icons, NonSquareAreasKeepTheAspectAndCentre)
{
    const auto image = render (120, 40, [] (juce::Graphics& g) { drawHeadphonesIcon (g, { 0.0f, 0.0f, 120.0f, 40.0f }, juce::Colours::white); });
    const auto box = extentOf (image, juce::Colours::white);

    ASSERT_FALSE (box.isEmpty());
    // A 120 x 40 area leaves a 40-pixel square for the icon, plus 2 pixels of tolerance. A
    // stretched icon would come out close to 120 wide.
    EXPECT_LE (box.getWidth(), 42) << "scaled to the height, not stretched";
    EXPECT_NEAR (box.getCentreX(), 60, 3);
}

TEST (Icons, MappingsDrawNothingOutsideThem)
{
    // "settings2" and "reset" sit next to the real ids "settings" and "reset-all", so matching by
    // prefix in either direction would draw something and fail here.
    for (const juce::String id : { "mode-a", "settings2", "", "reset" })
        EXPECT_TRUE (extentOf (render (30, 30, [&] (juce::Graphics& g) { drawToolbarIcon (id, g, { 0, 0, 30, 30 }, juce::Colours::white); }), juce::Colours::white).isEmpty()) << id;

    // 0 and 7 are the direct neighbours of the valid roles 1 to 6, which are checked below.
    for (int role : { 0, 7, 8, -1 })
        EXPECT_TRUE (extentOf (render (30, 30, [&] (juce::Graphics& g) { drawRoleIcon (role, g, { 0, 0, 30, 30 }, juce::Colours::white); }), juce::Colours::white).isEmpty()) << role;

    for (const juce::String id : { "iem", "live", "custom", "save", "load", "reset-all", "settings" })
        EXPECT_FALSE (extentOf (render (30, 30, [&] (juce::Graphics& g) { drawToolbarIcon (id, g, { 0, 0, 30, 30 }, juce::Colours::white); }), juce::Colours::white).isEmpty()) << id;

    for (int role = 1; role <= 6; ++role)
        EXPECT_FALSE (extentOf (render (30, 30, [&] (juce::Graphics& g) { drawRoleIcon (role, g, { 0, 0, 30, 30 }, juce::Colours::white); }), juce::Colours::white).isEmpty()) << role;
}

//==============================================================================
namespace
{
    // Paints the button once with the program's look. The size has to be set before the snapshot,
    // which takes its area from the local bounds, and scale 1 keeps image pixels equal to
    // component coordinates. The look is detached again so that the button does not keep pointing
    // to it.
    juce::Image paintButton (juce::Button& button, int w, int h)
    {
        button.setLookAndFeel (&getAppLookAndFeel());
        button.setSize (w, h);
        auto image = button.createComponentSnapshot (button.getLocalBounds(), true, 1.0f);
        button.setLookAndFeel (nullptr);
        return image;
    }
} // namespace

TEST (LookAndFeel, ButtonsAreClassifiedByTheirWholeId)
{
    using C = AppLookAndFeel::ButtonClass;
    EXPECT_EQ (AppLookAndFeel::classify ("settings"), C::toolbar);
    EXPECT_EQ (AppLookAndFeel::classify ("reset-all"), C::toolbar);
    EXPECT_EQ (AppLookAndFeel::classify ("mode-b"), C::mode);
    // One extra character or a different case is enough to leave the toolbar class.
    EXPECT_EQ (AppLookAndFeel::classify ("settings2"), C::ordinary);
    EXPECT_EQ (AppLookAndFeel::classify ("Settings"), C::ordinary);
    EXPECT_EQ (AppLookAndFeel::classify (""), C::ordinary);

    // Pixels: the toolbar's gradient top, an ordinary button's grey gradient.
    juce::TextButton toolbar ("x"), ordinary ("x");
    toolbar.setComponentID ("settings");
    ordinary.setComponentID ("settings2");
    // Row 2 of 50 lies 2 / 50 = 4 % of the way from the top colour to the bottom one, and well
    // above the centred text.
    EXPECT_EQ (paintButton (toolbar, 50, 50).getPixelAt (25, 2), juce::Colour (0xFF292727).interpolatedWith (juce::Colour (0xFF1D1C1C), 2.0f / 50.0f));
    // Red in the toolbar's gradient never exceeds 0x29, so a value above 0x38 cannot come from
    // toolbar painting. Column 3 keeps clear of the text.
    EXPECT_EQ (paintButton (ordinary, 50, 50).getPixelAt (3, 25).getRed() > 0x38, true);
}

TEST (LookAndFeel, ADisabledToolbarButtonIsFlatWhateverItsState)
{
    for (bool on : { false, true })
    {
        juce::TextButton button ("x");
        button.setComponentID ("save");
        button.setToggleState (on, juce::dontSendNotification);
        button.setEnabled (false);
        const auto image = paintButton (button, 50, 50);
        // Rows 10 and 40 lie on either side of the text. The same colour in both rules out a
        // gradient, and the loop rules out a different look for the toggled state.
        EXPECT_EQ (image.getPixelAt (25, 10), juce::Colour (0xFF1B1A1A)) << on;
        EXPECT_EQ (image.getPixelAt (25, 40), juce::Colour (0xFF1B1A1A)) << on;
    }
}

TEST (LookAndFeel, FaderLightsTheTrackUpToTheCap)
{
    // No value is set before the first reading, so the fader is first seen at the bottom of its
    // travel.
    LogFader fader;
    fader.configureAsLevelFader (-60.0);
    fader.setLookAndFeel (&getAppLookAndFeel());
    fader.setSize (40, 300);

    auto litRows = [&]
    {
        const auto image = fader.createComponentSnapshot (fader.getLocalBounds(), true, 1.0f);
        juce::Array<int> rows;

        for (int y = 0; y < 300; ++y)
        {
            // Column 20 is the middle of the 40-pixel width, where the track runs.
            const auto c = image.getPixelAt (20, y);

            // Accepts a band of orange instead of one exact colour: (255, 160, 40) counts as lit,
            // while greys and white fail on blue.
            if (c.getRed() > 200 && c.getGreen() > 130 && c.getGreen() < 190 && c.getBlue() < 80)
                rows.add (y);
        }

        return rows;
    };

    EXPECT_TRUE (litRows().isEmpty()) << "at the bottom of the law the lit track hides under the cap";

    fader.setValue (12.0, juce::dontSendNotification);
    const auto rows = litRows();
    ASSERT_FALSE (rows.isEmpty());
    // 88 % of 300 is 264, so the last lit row, counted from 0, is 263.
    EXPECT_NEAR (rows.getLast(), 263, 3) << "down to the bottom of the travel, 88 % of the height";
    // 12 % of 300 is 36. With the cap at the top of the travel it covers the first rows of the
    // track, so the lit part may start up to 30 rows lower.
    EXPECT_GE (rows.getFirst(), 36) << "never above 12 % of the height";
    EXPECT_LE (rows.getFirst(), 36 + 30) << "from the top of the travel, below the cap";

    fader.setLookAndFeel (nullptr);
}

TEST (LookAndFeel, ASliderWithAnEmptyRangeDrawsItsThumbAtTheLeft)
{
    juce::Slider slider;
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    // Minimum and maximum are equal, so a position computed as (value - min) / (max - min) would
    // be 0 / 0.
    slider.setRange (1.0, 1.0, 0.0);
    slider.setValue (1.0, juce::dontSendNotification);

    juce::Image image (juce::Image::ARGB, 200, 22, true);
    {
        // The inner scope ends the Graphics before the pixels are read.
        juce::Graphics g (image);
        getAppLookAndFeel().drawLinearSlider (g, 0, 0, 200, 22, 0.0f, 0.0f, 0.0f, juce::Slider::LinearHorizontal, slider);
    }

    // The thumb is the 20-pixel disc around thumbX = x + 10.
    const auto light = extentOf (image, juce::Colour (0xFFD0D0D0));
    ASSERT_FALSE (light.isEmpty());
    // A 20-pixel disc centred on x = 10 covers columns 0 to 19, so its exclusive right edge is 20
    // at most.
    EXPECT_LT (light.getRight(), 21);
}

TEST (LookAndFeel, ChineseTextIsDrawn)
{
    // Called only for its effect, as the result is dropped: the fonts below name no typeface and
    // take whatever the process provides by default.
    getAppLookAndFeel();
    const auto image = render (200, 40, [] (juce::Graphics& g)
                               {
                                   g.setColour (juce::Colours::white);
                                   g.setFont (juce::Font (24.0f));
                                   g.drawText (juce::String::fromUTF8 (u8"监听混音"), 0, 0, 200, 40, juce::Justification::centredLeft, false);
                               });

    // Four real glyphs: plenty of ink, spread over four glyph-wide columns, and no hollow boxes
    // (a missing glyph is drawn as an outlined rectangle whose middle stays empty).
    const auto box = extentOf (image, juce::Colours::white);
    ASSERT_FALSE (box.isEmpty()) << "the text vanished";
    // 56 is 14 pixels for each of the four characters, so a line with glyphs missing or collapsed
    // onto each other falls short.
    EXPECT_GT (box.getWidth(), 56);

    int ink = 0;

    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 200; ++x)
            ink += image.getPixelAt (x, y).getAlpha() > 128 ? 1 : 0;

    EXPECT_GT (ink, 250);

    // Width and ink alone could also be reached by a row of boxes, so the glyph index is asked for
    // directly.
    const juce::Font font (24.0f);
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    font.getGlyphPositions (juce::String::fromUTF8 (u8"监"), glyphs, offsets);
    ASSERT_EQ (glyphs.size(), 1);
    EXPECT_NE (glyphs[0], 0) << "glyph 0 is the font's missing-glyph box";
}

//==============================================================================
namespace
{
    /** The outline that the face lays out for `c`. */
    juce::Path outlineOf (juce::Typeface& face, juce::juce_wchar c)
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        face.getGlyphPositions (juce::String::charToString (c), glyphs, offsets);

        juce::Path outline;
        // getFirst() gives 0 for an empty array, so a character that yields no glyph at all ends
        // up with the outline of glyph 0.
        face.getOutlineForGlyph (glyphs.getFirst(), outline);
        return outline;
    }

    /** Whether the face draws `c` with a glyph of its own, not with its missing-glyph shape. */
    bool hasGlyph (juce::Typeface& face, juce::juce_wchar c)
    {
        // private use: in no face of the program
        return outlineOf (face, c).toString() != outlineOf (face, 0xE000).toString();
    }
} // namespace

TEST (UiFonts, FacesComeFromTheEmbeddedFontsOrFallBackToWenQuanYi)
{
   #if TIDELARK_EMBEDDED_FONTS
    const void* regular = TideLarkFonts::NotoSansCJKscRegular_otf;
    const size_t regularSize = (size_t) TideLarkFonts::NotoSansCJKscRegular_otfSize;
    const void* bold = TideLarkFonts::NotoSansCJKscBold_otf;
    const size_t boldSize = (size_t) TideLarkFonts::NotoSansCJKscBold_otfSize;
   #else
    // GTEST_SKIP returns from the test, but the code after it must still compile, so the four
    // names are declared here too.
    GTEST_SKIP() << "built without Noto Sans CJK";
    const void* regular = nullptr;
    const void* bold = nullptr;
    const size_t regularSize = 0, boldSize = 0;
   #endif

    // Neither null nor empty, so it gets past a check for absent data and reaches the font parser.
    const char garbage[] = "not a font at all, just some bytes that FreeType refuses";

    struct Case
    {
        const char* what;
        const void* regularData;
        size_t regularSize;
        const void* boldData;
        size_t boldSize;
        const char* family;
        // Null means that no separate bold is expected: both members must then be the very same
        // typeface object.
        const char* boldStyle;
    };

    // With only the regular data, the bold member keeps the Noto family but reports the style
    // "Regular". Absent and unreadable data must end in the same fallback.
    const Case cases[] = {
        { "both faces", regular, regularSize, bold, boldSize, "Noto Sans CJK SC", "Bold" },
        { "no bold face", regular, regularSize, nullptr, 0, "Noto Sans CJK SC", "Regular" },
        { "no faces", nullptr, 0, nullptr, 0, "WenQuanYi Micro Hei", nullptr },
        { "unreadable faces", garbage, sizeof (garbage), garbage, sizeof (garbage), "WenQuanYi Micro Hei", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto faces = uifonts::makeFaces (c.regularData, c.regularSize, c.boldData, c.boldSize);
        ASSERT_NE (faces.regular, nullptr);
        ASSERT_NE (faces.bold, nullptr);
        EXPECT_EQ (faces.regular->getName(), c.family);
        EXPECT_EQ (faces.bold->getName(), c.family);

        if (c.boldStyle != nullptr)
            EXPECT_EQ (faces.bold->getStyle(), c.boldStyle);
        else
            EXPECT_EQ (faces.bold, faces.regular) << "WenQuanYi Micro Hei has no bold";

        // Checked in every case, since a fallback that could not draw Chinese would be of no use.
        EXPECT_TRUE (hasGlyph (*faces.regular, 0x76D1)) << "监";
    }
}

TEST (UiFonts, FontsWithoutATypefaceGetTheFaceOfTheirWeight)
{
    getAppLookAndFeel();
    const auto& faces = uifonts::getFaces();

    EXPECT_EQ (juce::Font (14.0f).getTypefacePtr(), faces.regular);
    EXPECT_EQ (juce::Font (22.0f, juce::Font::bold).getTypefacePtr(), faces.bold);
    // Only the weight picks the face: italic adds nothing, and the three heights make no
    // difference.
    EXPECT_EQ (juce::Font (17.0f, juce::Font::bold | juce::Font::italic).getTypefacePtr(), faces.bold);

    // The framework's own look (the settings panel's) resolves through the same faces.
    juce::Label outside;
    // The label was never given a look-and-feel, so it reports the default one.
    EXPECT_EQ (outside.getLookAndFeel().getTypefaceForFont (juce::Font (14.0f, juce::Font::bold)), faces.bold);
}

TEST (UiFonts, EveryCharacterOfTheInterfaceIsInTheFace)
{
    getAppLookAndFeel();
    auto& face = *uifonts::getFaces().regular;

    // Collects every miss, so that one failing run lists them all with their files.
    juce::StringArray missing;

    for (auto folder : { "app", "ui", "services", "style" })
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File (TIDELARK_SOURCE_DIR).getChildFile (folder), true, "*.cpp;*.h"))
        {
            // Only what the program shows: the text inside string literals.
            const auto source = entry.getFile().loadFileAsString();
            // A small scanner, not a C++ parser. The state is dropped at each line end, so an
            // unpaired quote in a comment or a character literal upsets its own line only.
            bool inString = false;

            for (auto p = source.getCharPointer(); ! p.isEmpty();)
            {
                // Yields whole characters, not UTF-8 bytes: 监 arrives as 0x76D1. After a backslash
                // inside a string the next character is skipped, so in "a\"b" the middle quote
                // does not end the string.
                const auto c = p.getAndAdvance();

                if (c == '\\' && inString)
                    p.getAndAdvance();
                else if (c == '"')
                    inString = ! inString;
                else if (c == '\n')
                    inString = false;
                else if (inString && c > 0x7E && ! hasGlyph (face, c))
                    missing.addIfNotAlreadyThere (juce::String::charToString (c) + " in " + entry.getFile().getFileName());
            }
        }

    EXPECT_TRUE (missing.isEmpty()) << missing.joinIntoString (", ");
}

TEST (UiFonts, TheHotkeyHintDrawsItsKeySymbolsAndKeepsItsLayout)
{
   #if ! TIDELARK_KEY_SYMBOL_FONTS
    GTEST_SKIP() << "built without the key symbols' face";
   #else
    getAppLookAndFeel();
    const auto hint = juce::String::fromUTF8 (u8"点击按键框后按下你想用的键（可加 ⌘/⌥/⇧/⌃）");
    // 17 for this text. The characters before it, 0 to 16, contain no key symbol and serve as the
    // layout comparison further down.
    const auto firstSymbol = hint.indexOfChar (0x2318);
    // The reference: faces built straight from the Noto data, to be compared with what a font
    // without a typeface resolves to.
    const auto plainNoto = uifonts::makeFaces (TideLarkFonts::NotoSansCJKscRegular_otf, (size_t) TideLarkFonts::NotoSansCJKscRegular_otfSize,
                                               TideLarkFonts::NotoSansCJKscBold_otf, (size_t) TideLarkFonts::NotoSansCJKscBold_otfSize);

    for (const bool bold : { false, true })
    {
        SCOPED_TRACE (bold ? "bold" : "regular");
        const juce::Font font (24.0f, bold ? juce::Font::bold : juce::Font::plain);
        const auto noto = juce::Font (bold ? plainNoto.bold : plainNoto.regular).withHeight (24.0f);

        const auto lineOf = [] (const juce::Font& f, const juce::String& text)
        {
            juce::GlyphArrangement glyphs;
            glyphs.addLineOfText (f, text, 0.0f, f.getAscent());
            return glyphs;
        };

        // One glyph drawn alone, at the same whole-pixel origin, so equal glyphs give equal pixels.
        const auto drawn = [&] (const juce::PositionedGlyph& glyph)
        {
            return render (40, 30, [&] (juce::Graphics& g)
                           {
                               g.setColour (juce::Colours::black);
                               glyph.draw (g, juce::AffineTransform::translation (2.0f - glyph.getLeft(), 0.0f));
                           });
        };

        auto line = lineOf (font, hint);
        auto notoLine = lineOf (noto, hint);
        // U+E000 is a private-use character, so this draws the missing-glyph shape. The
        // arrangement is a temporary, so its glyph has to be drawn within the same expression.
        const auto box = drawn (lineOf (font, juce::String::charToString (0xE000)).getGlyph (0));
        // One glyph per character is what lets `i` index both the text and the line below.
        ASSERT_EQ (line.getNumGlyphs(), hint.length());

        for (int i = 0; i < hint.length(); ++i)
        {
            if (! juce::String::fromUTF8 (u8"⌘⌥⇧⌃").containsChar (hint[i]))
                continue;

            SCOPED_TRACE (juce::String::charToString (hint[i]).toStdString());
            const auto cell = drawn (line.getGlyph (i));
            // Needed beside the box comparison: a blank cell differs from the box as well and
            // would pass that check alone.
            EXPECT_FALSE (extentOf (cell, juce::Colours::black).isEmpty());

            // Holds until the first differing pixel, which also ends both loops.
            bool likeTheBox = true;

            for (int y = 0; y < box.getHeight() && likeTheBox; ++y)
                for (int x = 0; x < box.getWidth() && likeTheBox; ++x)
                    likeTheBox = cell.getPixelAt (x, y) == box.getPixelAt (x, y);

            EXPECT_FALSE (likeTheBox) << "drawn as the missing-glyph box";
        }

        // The Chinese text lies exactly where the Noto face alone puts it.
        EXPECT_EQ (font.getAscent(), noto.getAscent());
        // Ascent and descent set the line height, so a symbol face that altered either would shift
        // text vertically.
        EXPECT_EQ (font.getDescent(), noto.getDescent());

        // Includes the first symbol itself, because its left edge depends only on the characters
        // before it. Later positions depend on the symbols' own widths and are not compared.
        for (int i = 0; i <= firstSymbol; ++i)
            EXPECT_EQ (line.getGlyph (i).getLeft(), notoLine.getGlyph (i).getLeft()) << i;

        const auto text = hint.substring (0, firstSymbol);
        EXPECT_EQ (font.getStringWidthFloat (text), noto.getStringWidthFloat (text));
    }
   #endif
}
