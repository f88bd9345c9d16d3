/*
 * Looks at and acts on the X desktop from the test process, through short-lived Xlib connections
 * and through xdotool commands. Screen captures feed the mode check, which compares the orange
 * pixels of the two mode buttons. Window ids travel as decimal strings and become numbers only to
 * be compared with Xlib's. X errors from captures and grabs go to one shared counter, which is
 * complete only once the server has answered.
 */
#include "support/Desktop.h"

#include "support/TestTap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>

namespace e2e
{
    namespace
    {
        /** Errors on the test's own short-lived connections, counted instead of ending the process. */
        std::atomic<int> xErrors { 0 };

        int countXError (Display*, XErrorEvent*)
        {
            ++xErrors;
            return 0;
        }

        // Xlib keeps one error handler for the whole process, not one per connection, so the
        // earlier handler is put back at the end. The count restarts at zero each time; a nested
        // scope would wipe the outer one's count.
        struct ScopedErrorCount
        {
            ScopedErrorCount() : previous (XSetErrorHandler (countXError)) { xErrors = 0; }
            ~ScopedErrorCount() { XSetErrorHandler (previous); }
            XErrorHandler previous;
        };

        struct Combination
        {
            KeySym keysym = NoSymbol;
            unsigned int modifiers = 0;
        };

        // The last part is the key and those before it are modifiers: "ctrl+shift+F5" gives
        // ControlMask | ShiftMask and the keysym of F5. The key keeps its case because
        // XStringToKeysym is case-sensitive. An unknown modifier is passed over; an unknown key
        // gives NoSymbol.
        Combination parse (const juce::String& combination)
        {
            Combination c;
            auto parts = juce::StringArray::fromTokens (combination, "+", "");

            for (int i = 0; i < parts.size() - 1; ++i)
            {
                const auto name = parts[i].trim().toLowerCase();

                if (name == "ctrl" || name == "control")
                    c.modifiers |= ControlMask;
                else if (name == "shift")
                    c.modifiers |= ShiftMask;
                else if (name == "alt")
                    c.modifiers |= Mod1Mask;
                else if (name == "super")
                    c.modifiers |= Mod4Mask;
            }

            c.keysym = XStringToKeysym (parts[parts.size() - 1].trim().toRawUTF8());
            return c;
        }

        unsigned long toId (const juce::String& id) { return (unsigned long) id.trim().getLargeIntValue(); }
    } // namespace

    //==============================================================================
    juce::Image captureScreen (juce::Rectangle<int> area)
    {
        // At least 1 × 1 and cleared to black, so the caller gets a valid image even when the
        // display or the capture fails.
        juce::Image image (juce::Image::RGB, std::max (1, area.getWidth()), std::max (1, area.getHeight()), true);
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return image;

        {
            // An area reaching off the screen makes XGetImage fail with BadMatch; under this
            // handler it returns null and the image stays black.
            ScopedErrorCount errors;

            if (auto* shot = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(), (unsigned int) area.getWidth(),
                                        (unsigned int) area.getHeight(), AllPlanes, ZPixmap))
            {
                for (int y = 0; y < area.getHeight(); ++y)
                {
                    for (int x = 0; x < area.getWidth(); ++x)
                    {
                        const auto p = XGetPixel (shot, x, y);
                        // Expects the usual 24-bit layout with red on top: 0xff8000 becomes 255,
                        // 128, 0.
                        image.setPixelAt (x, y, juce::Colour ((uint8_t) ((p >> 16) & 0xff), (uint8_t) ((p >> 8) & 0xff), (uint8_t) (p & 0xff)));
                    }
                }

                XDestroyImage (shot);
            }
        }

        XCloseDisplay (display);
        return image;
    }

    ShownMode shownMode (const AppWindow& window)
    {
        // The mode buttons' places in the content; the lit one has an orange outline.
        const juce::Rectangle<int> buttonA (140, 18, 120, 40), buttonB (268, 18, 120, 40);

        auto orangePixels = [&] (juce::Rectangle<int> button)
        {
            const auto image = captureScreen (button.withPosition (window.toScreen (button.getPosition())));
            int n = 0;

            for (int y = 0; y < image.getHeight(); ++y)
            {
                for (int x = 0; x < image.getWidth(); ++x)
                {
                    const auto c = image.getPixelAt (x, y);
                    // Orange has far more red than blue: (255, 140, 0) counts, while white does
                    // not, its red and blue being equal.
                    n += (c.getRed() > 150 && c.getRed() - c.getBlue() > 100) ? 1 : 0;
                }
            }

            return n;
        };

        const int a = orangePixels (buttonA), b = orangePixels (buttonB);
        // The lit button's glow reaches a little into its neighbour.
        constexpr int lit = 100;

        // With 400 orange pixels in A, B may have at most 99 (99 * 4 = 396); 100 would already
        // give unknown. So does a failed, all-black capture.
        if (a >= lit && b * 4 < a)
            return ShownMode::live;

        if (b >= lit && a * 4 < b)
            return ShownMode::monitor;

        return ShownMode::unknown;
    }

    //==============================================================================
    juce::String findWindowId (const juce::String& titleRegex)
    {
        const auto ids = juce::StringArray::fromLines (runCommand ("xdotool search --onlyvisible --name '" + titleRegex + "' 2>/dev/null").trim());
        return ids[0].trim();
    }

    juce::String focusedWindowId()
    {
        return runCommand ("xdotool getwindowfocus 2>/dev/null").trim();
    }

    // XQueryTree lists only the root's direct children, so a window inside a window manager's
    // frame is not found by its own id. An index left at -1 makes the answer false.
    bool isStackedAbove (const juce::String& upper, const juce::String& lower)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return false;

        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        int upperIndex = -1, lowerIndex = -1;

        if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count))
        {
            // Bottom to top.
            for (unsigned int i = 0; i < count; ++i)
            {
                if (children[i] == toId (upper))
                    upperIndex = (int) i;
                if (children[i] == toId (lower))
                    lowerIndex = (int) i;
            }

            if (children != nullptr)
                XFree (children);
        }

        XCloseDisplay (display);
        return upperIndex >= 0 && lowerIndex >= 0 && upperIndex > lowerIndex;
    }

    void pressKeys (const juce::String& combination)
    {
        runCommand ("xdotool key " + combination);
    }

    //==============================================================================
    OtherWindow::OtherWindow (juce::Point<int> topLeft)
    {
        // Numbered titles keep the anchored search below from finding another OtherWindow of this
        // process.
        static int counter = 0;
        title = "tidelark-test-other-" + juce::String (++counter);

        // xmessage closes by itself after 300 seconds, even if the destructor never runs.
        if (! process.start (juce::StringArray { "xmessage", "-title", title, "-geometry", "+" + juce::String (topLeft.x) + "+" + juce::String (topLeft.y),
                                                 "-timeout", "300", "another application" }))
            return;

        pumpUntil ([this] { return (id = findWindowId ("^" + title + "$")).isNotEmpty(); }, 10000);
    }

    OtherWindow::~OtherWindow()
    {
        // Deleting a juce::ChildProcess does not end the process it started.
        process.kill();
    }

    bool OtherWindow::focus()
    {
        if (! isOpen())
            return false;

        runCommand ("xdotool windowfocus --sync " + id + " 2>/dev/null");
        return pumpUntil ([this] { return focusedWindowId() == id; }, 5000);
    }

    //==============================================================================
    bool isKeyHeldElsewhere (const juce::String& combination)
    {
        // Only the success of the probe's grab is looked at, so a key without a keycode also
        // counts as held. A KeyHolder in this same process counts as another client, since it has
        // its own connection.
        KeyHolder probe (combination);
        return ! probe.isHeld();
    }

    struct KeyHolder::Connection
    {
        Display* display = nullptr;
        KeyCode code = 0;
        unsigned int modifiers = 0;
    };

    KeyHolder::KeyHolder (const juce::String& combination) : connection (std::make_unique<Connection>())
    {
        const auto c = parse (combination);
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return;

        connection->display = display;
        connection->code = XKeysymToKeycode (display, c.keysym);
        connection->modifiers = c.modifiers;

        // Keycode 0 is AnyKey to XGrabKey, so going on would ask for every key with these
        // modifiers. The connection stays open until the destructor closes it.
        if (connection->code == 0)
            return;

        ScopedErrorCount errors;
        XGrabKey (display, connection->code, c.modifiers, DefaultRootWindow (display), False, GrabModeAsync, GrabModeAsync);
        // XGrabKey has no reply; if another client has the combination, a BadAccess error arrives
        // later. XSync waits for it, so the count can be read on the next line.
        XSync (display, False);
        held = xErrors == 0;
    }

    KeyHolder::~KeyHolder()
    {
        if (auto* display = connection->display)
        {
            if (held)
            {
                XUngrabKey (display, connection->code, connection->modifiers, DefaultRootWindow (display));
                XSync (display, False);
            }

            XCloseDisplay (display);
        }
    }
} // namespace e2e
