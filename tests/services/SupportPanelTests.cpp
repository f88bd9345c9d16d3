/*
 * Tests the support card from the outside: which picture it takes, where it places its parts and
 * how it reacts to the mouse. Drawing is checked by building a panel from bytes and a folder,
 * rendering it to an image and searching the pixels for a known colour. Mouse tests send hand-made
 * events to whichever component lies under the press. The last test finds the card inside a whole
 * MainComponent and checks showing, raising and closing there.
 */
#include "platform/Utf8.h"
#include "services/SupportPanel.h"
#include "style/AppLookAndFeel.h"
#include "support/SettingsSandbox.h"
#include "support/TestTap.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

namespace
{
    /** A PNG of one colour, as a picture source would hold it. */
    juce::MemoryBlock pngOf (juce::Colour colour, int w = 621, int h = 1104)
    {
        juce::Image image (juce::Image::RGB, w, h, false);
        image.clear (image.getBounds(), colour);
        juce::MemoryOutputStream out;
        juce::PNGImageFormat().writeImageToStream (image, out);
        return out.getMemoryBlock();
    }

    void writePng (const juce::File& file, juce::Colour colour)
    {
        file.getParentDirectory().createDirectory();
        const auto png = pngOf (colour, 30, 40);
        file.replaceWithData (png.getData(), png.getSize());
    }

    /** The card as it appears on screen, in the window's look. */
    juce::Image render (SupportPanel& panel)
    {
        // Drawing depends on the look, so it is set just for the snapshot. At scale 1.0 a pixel
        // has the same coordinates as in the card, so found boxes can be compared with component
        // bounds.
        panel.setLookAndFeel (&getAppLookAndFeel());
        auto image = panel.createComponentSnapshot (panel.getLocalBounds(), true, 1.0f);
        panel.setLookAndFeel (nullptr);
        return image;
    }

    // Compares channel by channel and ignores alpha. With tolerance 12, a green of 0xC0 (192)
    // still matches 0xB4 (180) but not 0xB3.
    bool near (juce::Colour a, juce::Colour b, int tolerance = 12)
    {
        return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
               && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
    }

    /** Bounding box of the pixels close to `colour` within `area`. */
    juce::Rectangle<int> extentOf (const juce::Image& image, juce::Colour colour, juce::Rectangle<int> area = { 0, 0, 1 << 20, 1 << 20 })
    {
        juce::Rectangle<int> box;
        area = area.getIntersection (image.getBounds());

        // The first match has to start the box, and each later one widens it. Matches at (3, 4)
        // and (7, 5) give x 3, y 4, width 5, height 2; no match leaves the box empty.
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (near (image.getPixelAt (x, y), colour))
                    box = box.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : box.getUnion ({ x, y, 1, 1 });

        return box;
    }

    juce::MouseEvent mouseAt (juce::Component& target, juce::Point<float> at, juce::Point<float> down, juce::ModifierKeys mods)
    {
        // Positions must be in the target's own coordinates. The last argument marks the event as
        // a drag when the position differs from the press.
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, mods, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &target, &target,
                                 juce::Time::getCurrentTime(), down, juce::Time::getCurrentTime(), 1, at != down);
    }

    /** A press, a drag and a release at window positions, each sent to the component that the
        window would give it to: the one under the press. */
    juce::Component* pressAndDrag (juce::Component& window, juce::Point<int> from, juce::Point<int> to,
                                   juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        // Finds the deepest visible component that accepts the click, so labels that let clicks
        // through are passed over. Null means a point outside the window.
        auto* target = window.getComponentAt (from);

        if (target == nullptr)
            return nullptr;

        // The press stays fixed in the target's coordinates for all three events. With the card at
        // (420, 65), a press at (460, 94) is (40, 29); the drag to (360, 44) is (-60, -21), a move
        // of (-100, -50).
        const auto down = target->getLocalPoint (&window, from).toFloat();
        target->mouseDown (mouseAt (*target, down, down, mods));
        // The card moves under the pointer, so each later position is taken afresh.
        target->mouseDrag (mouseAt (*target, target->getLocalPoint (&window, to).toFloat(), down, mods));
        // Once the card has followed the drag, the release falls on (40, 29) again in that
        // example, so this event does not count as dragged.
        target->mouseUp (mouseAt (*target, target->getLocalPoint (&window, to).toFloat(), down, mods));
        return target;
    }

    juce::TextButton& closeButtonOf (SupportPanel& panel)
    {
        for (auto* child : panel.getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                return *button;

        throw std::runtime_error ("the card has no button");
    }

    const juce::Colour pictureColour { 0xFF20C040 };
    const char notAnImage[] = "this is not a picture";
} // namespace

//==============================================================================
TEST (SupportPanel, BuiltInPictureIsAPortraitCardWithTheSupportCode)
{
    SupportPanel panel;
    const auto& image = panel.getContactImage();

    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 621);
    EXPECT_EQ (image.getHeight(), 1104);

    // Read the code as a phone would: from the picture the card shows.
    const auto file = juce::File::createTempFile (".png");
    {
        // The inner block closes the stream, so the PNG is complete on disk before the other
        // process opens it.
        juce::FileOutputStream out (file);
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }

    juce::ChildProcess zbar;
    ASSERT_TRUE (zbar.start (juce::StringArray { TIDELARK_ZBARIMG, "-q", "--raw", file.getFullPathName() }, juce::ChildProcess::wantStdOut))
        << "zbarimg (Debian package zbar-tools) is needed to read the code";
    // Reads until the program closes its output, so the file can be deleted afterwards. trim
    // removes the line end after the decoded text.
    const auto decoded = zbar.readAllProcessOutput().trim();
    file.deleteFile();

    // The build writes the address with one line end after it.
    const auto address = juce::File (TIDELARK_SUPPORT_ADDRESS_FILE).loadFileAsString().dropLastCharacters (1);
    // A missing file loads as an empty string, which would equal an empty decoding; this check
    // keeps such a pair from passing.
    EXPECT_TRUE (address.isNotEmpty());
    EXPECT_EQ (decoded, address);
}

// Checks each card size twice, through the static pictureArea and by the pixels a panel of that
// size draws, so the two cannot drift apart.
TEST (SupportPanel, PictureIsScaledIntoTheCardOrLeftOutWhenTooSmall)
{
    // A quarter pixel covers the rounding of the framework's image drawing.
    struct Case
    {
        int w, h;
        juce::Rectangle<float> expected;
    };

    // A card 470 high leaves 470 - 128 = 342 for a picture 1104 high, so the width becomes
    // 192.375, centred in 340 at x = 73.8125. With height 328 the room is 200, giving a width of
    // 112.5 at x = 443.75; at 128 no height remains.
    const float s = 342.0f / 1104.0f;
    const Case cases[] = {
        { 340, 470, { (340.0f - 621.0f * s) / 2.0f, 78.0f, 621.0f * s, 342.0f } },
        { 59, 470, {} },
        { 340, 127, {} },
        { 60, 128, {} },
        { 1000, 328, { (1000.0f - 621.0f * (200.0f / 1104.0f)) / 2.0f, 78.0f, 621.0f * (200.0f / 1104.0f), 200.0f } },
    };

    const auto png = pngOf (pictureColour);

    for (const auto& c : cases)
    {
        const auto area = SupportPanel::pictureArea (c.w, c.h, 621, 1104);
        EXPECT_NEAR (area.getWidth(), c.expected.getWidth(), 0.01f) << c.w << " x " << c.h;
        EXPECT_NEAR (area.getHeight(), c.expected.getHeight(), 0.01f) << c.w << " x " << c.h;

        if (! c.expected.isEmpty())
        {
            EXPECT_NEAR (area.getX(), c.expected.getX(), 0.01f) << c.w << " x " << c.h;
            EXPECT_NEAR (area.getY(), c.expected.getY(), 0.01f) << c.w << " x " << c.h;
        }

        SupportPanel panel (png.getData(), png.getSize(), juce::File());
        panel.setSize (c.w, c.h);
        const auto drawn = extentOf (render (panel), pictureColour);

        if (c.expected.isEmpty())
        {
            EXPECT_TRUE (drawn.isEmpty()) << c.w << " x " << c.h << ": no picture, got " << drawn.toString();
        }
        else
        {
            // Scaled edges can blend with the background and miss the colour, so the found box
            // must lie between two bounds. For 340 x 470, outer is (72, 77, 196, 344) and inner is
            // (75, 79, 190, 340).
            const auto outer = c.expected.expanded (1.0f).getSmallestIntegerContainer();
            const auto inner = c.expected.reduced (1.0f).toNearestInt();
            EXPECT_TRUE (outer.contains (drawn)) << c.w << " x " << c.h << ": " << drawn.toString();
            EXPECT_TRUE (drawn.contains (inner)) << c.w << " x " << c.h << ": " << drawn.toString();
        }
    }
}

TEST (SupportPanel, LayoutAndTextsOfTheCard)
{
    const auto png = pngOf (pictureColour);
    SupportPanel panel (png.getData(), png.getSize(), juce::File());

    EXPECT_EQ (panel.getWidth(), 340);
    EXPECT_EQ (panel.getHeight(), 470);

    juce::StringArray texts;

    for (auto* child : panel.getChildren())
    {
        EXPECT_TRUE (child->isVisible());

        if (auto* label = dynamic_cast<juce::Label*> (child))
        {
            texts.add (label->getText());
            bool self = true, children = true;
            label->getInterceptsMouseClicks (self, children);
            EXPECT_FALSE (self) << label->getText() << " lets clicks through to the card";
        }
    }

    EXPECT_EQ (texts, juce::StringArray (utf8 (u8"联系客服"), utf8 (u8"微信扫码添加客服，获取帮助与支持")));

    auto& close = closeButtonOf (panel);
    EXPECT_EQ (close.getButtonText(), utf8 (u8"关闭"));
    EXPECT_EQ (close.getBounds(), juce::Rectangle<int> (110, 432, 120, 28));

    // An odd width: the division rounds toward zero.
    panel.setSize (341, 470);
    EXPECT_EQ (close.getBounds(), juce::Rectangle<int> (110, 432, 120, 28));
    // The labels keep a margin of 16 on both sides: 341 - 32 = 309. The caption ends at 412 + 20 =
    // 432, just where the button begins.
    EXPECT_EQ (panel.getChildComponent (0)->getBounds(), juce::Rectangle<int> (16, 14, 309, 30));
    EXPECT_EQ (panel.getChildComponent (1)->getBounds(), juce::Rectangle<int> (16, 412, 309, 20));
}

TEST (SupportPanel, MissingPictureShowsTheNotice)
{
    const auto empty = juce::File::createTempFile ("tidelark-support");
    ASSERT_TRUE (empty.createDirectory());

    SupportPanel missing (notAnImage, sizeof (notAnImage), empty);
    EXPECT_FALSE (missing.getContactImage().isValid());

    const auto png = pngOf (pictureColour);
    SupportPanel shown (png.getData(), png.getSize(), empty);

    // The notice sits in the middle of the card, where the picture would be; the caption is far below.
    const juce::Rectangle<int> middle (16, 200, 308, 70);
    const auto notice = extentOf (render (missing), Palette::textDim(), middle);
    EXPECT_FALSE (notice.isEmpty()) << "the notice is drawn";
    EXPECT_NEAR (notice.getCentreX(), 170, 6);
    EXPECT_NEAR (notice.getCentreY(), 235, 6);
    EXPECT_GT (notice.getWidth(), 60) << "seven characters, not an ellipsis";

    // The strip is wider than the picture, so it also holds plain card. If the background matched
    // the notice's colour, this check would fail.
    EXPECT_TRUE (extentOf (render (shown), Palette::textDim(), middle).isEmpty()) << "no notice over a picture";
    empty.deleteRecursively();
}

TEST (SupportPanel, PictureFilesBesideTheProgramStandInForBadBytes)
{
    // The panel is given bin as its folder. When its bytes cannot be decoded, it looks for
    // ../Resources/wechat_qr.png first and then for wechat_qr.png in bin itself.
    const auto root = juce::File::createTempFile ("tidelark-support");
    const auto bin = root.getChildFile ("bin");
    const auto resources = root.getChildFile ("Resources/wechat_qr.png");
    const auto beside = bin.getChildFile ("wechat_qr.png");
    const auto red = juce::Colour (0xFFFF0000), blue = juce::Colour (0xFF0000FF);

    struct Case
    {
        const char* name;
        bool inResources, besideProgram, resourcesIsFolder, validBytes;
        juce::Colour expected; // transparent: no picture
    };

    const Case cases[] = {
        { "only ../Resources", true, false, false, false, red },
        { "only beside the program", false, true, false, false, blue },
        { "both: ../Resources first", true, true, false, false, red },
        { "../Resources is a folder", false, true, true, false, blue },
        { "none", false, false, false, false, juce::Colours::transparentBlack },
        { "valid bytes win over files", true, true, false, true, pictureColour },
    };

    for (const auto& c : cases)
    {
        // Each case starts from an empty tree, or a file from the case before could supply the
        // picture.
        root.deleteRecursively();
        ASSERT_TRUE (bin.createDirectory());

        if (c.inResources)
            writePng (resources, red);
        // Creates a folder under the picture's own name. A mere test that the path exists would
        // choose it, but the file in bin has to win.
        if (c.resourcesIsFolder)
            resources.createDirectory();
        if (c.besideProgram)
            writePng (beside, blue);

        const auto png = pngOf (pictureColour);
        SupportPanel panel (c.validBytes ? png.getData() : notAnImage, c.validBytes ? png.getSize() : sizeof (notAnImage), bin);
        const auto& image = panel.getContactImage();

        if (c.expected.isTransparent())
        {
            EXPECT_FALSE (image.isValid()) << c.name;
            continue;
        }

        ASSERT_TRUE (image.isValid()) << c.name;
        EXPECT_TRUE (near (image.getPixelAt (5, 5), c.expected)) << c.name;
    }

    // A file that is there but is not a picture leaves the card without one.
    root.deleteRecursively();
    bin.createDirectory();
    beside.replaceWithText ("not a png");
    EXPECT_FALSE (SupportPanel (notAnImage, sizeof (notAnImage), bin).getContactImage().isValid());
    root.deleteRecursively();
}

TEST (SupportPanel, DraggedByItsTitleAndClosedByItsButton)
{
    juce::Component window;
    window.setSize (1180, 600);
    window.setVisible (true); // only visible components are found under the pointer
    const auto png = pngOf (pictureColour);
    SupportPanel panel (png.getData(), png.getSize(), juce::File());
    window.addAndMakeVisible (panel);
    panel.setTopLeftPosition (420, 65);

    // A press on the title reaches the card, and the card follows the pointer, even past the window's edge.
    EXPECT_EQ (pressAndDrag (window, { 460, 94 }, { 360, 44 }), &panel);
    EXPECT_EQ (panel.getPosition(), juce::Point<int> (320, 15));
    pressAndDrag (window, { 500, 300 }, { 1300, 300 });
    // A move of 800 takes x from 320 to 1120. Only 60 of the card's 340 pixels remain inside the
    // window's 1180, so the position is not clamped.
    EXPECT_EQ (panel.getPosition(), juce::Point<int> (1120, 15));
    panel.setTopLeftPosition (420, 65);

    // Only the left button drags.
    pressAndDrag (window, { 460, 94 }, { 360, 44 }, juce::ModifierKeys::rightButtonModifier);
    EXPECT_EQ (panel.getPosition(), juce::Point<int> (420, 65));

    // The close button takes its own press, so the card does not move; its click hides the card.
    auto& close = closeButtonOf (panel);
    // The button's centre in the card is (170, 446), so the press lands at (590, 511) in the
    // window. Had the card received it, the card would have moved by (-80, -60).
    const auto closeCentre = panel.getPosition() + close.getBounds().getCentre();
    EXPECT_EQ (pressAndDrag (window, closeCentre, closeCentre + juce::Point<int> (-80, -60)), &close);
    EXPECT_EQ (panel.getPosition(), juce::Point<int> (420, 65));

    close.triggerClick();
    // triggerClick only posts a message, so the message loop has to run before the click takes
    // effect.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_FALSE (panel.isVisible());
    EXPECT_EQ (panel.getPosition(), juce::Point<int> (420, 65));
}

//==============================================================================
TEST (SupportPanel, TheMainComponentShowsItCentredAndInFront)
{
    const SettingsSandbox sandbox ("tidelark-ui");

    // Each object is built from ones above it, and C++ destroys them in reverse order, so main is
    // gone before the receiver, engine and outputs it was given.
    UdpReceiver receiver ({ findFreeUdpPort(), findFreeUdpPort() });
    MixerEngine engine (receiver);
    juce::AudioDeviceManager deviceManager;
    output::OutputControl outputs { deviceManager, receiver, engine, nullptr };
    MainComponent main (receiver, engine, outputs);

    SupportPanel* panel = nullptr;

    for (auto* child : main.getChildren())
        if (auto* p = dynamic_cast<SupportPanel*> (child))
            panel = p;

    ASSERT_NE (panel, nullptr) << "the card is a child of the main component";
    EXPECT_FALSE (panel->isVisible());
    EXPECT_EQ (panel->getBounds(), juce::Rectangle<int> ((1180 - 340) / 2, (600 - 470) / 2, 340, 470));
    EXPECT_TRUE (panel->getContactImage().isValid());

    // The second round calls showSupport while the card is already open, which must neither hide
    // it nor take it from the front.
    for (int i = 0; i < 2; ++i)
    {
        main.showSupport();
        EXPECT_TRUE (panel->isVisible());
        EXPECT_EQ (main.getChildren().getLast(), panel) << "in front of everything else";
        EXPECT_FALSE (panel->hasKeyboardFocus (true));
    }

    closeButtonOf (*panel).triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_FALSE (panel->isVisible());
}
