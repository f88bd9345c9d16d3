/*
 * Checks the system-wide keys in two ways. A table compares what grabForKey makes of key codes and
 * modifier flags with the X keysym and masks expected, which needs no X server. Then a live run
 * lets a second client hold one of two wanted keys, presses both with xdotool, and checks that the
 * other one still works and is released at the end.
 */
#include "platform/GlobalHotkeys.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace
{
    // The framework's key codes and flags, taken before the X headers define KeyPress as a macro.
    const int F5 = juce::KeyPress::F5Key, F7 = juce::KeyPress::F7Key, F8 = juce::KeyPress::F8Key, F9 = juce::KeyPress::F9Key;
    const int leftKey = juce::KeyPress::leftKey, returnKey = juce::KeyPress::returnKey, deleteKey = juce::KeyPress::deleteKey;
    const int F24 = juce::KeyPress::F24Key, numberPad5 = juce::KeyPress::numberPad5;
    constexpr int shift = juce::ModifierKeys::shiftModifier, ctrl = juce::ModifierKeys::ctrlModifier, alt = juce::ModifierKeys::altModifier;
    constexpr int leftButton = juce::ModifierKeys::leftButtonModifier, windowsKey = 8;
} // namespace

#include <X11/Xlib.h>
#include <X11/keysym.h>

TEST (GlobalHotkeys, WhichKeysAreGrabbedAndHow)
{
    struct Case
    {
        const char* name;
        int key, mods;
        // Zero marks a key that must be refused. Its modifiers are then not compared.
        unsigned long keysym;
        unsigned int modifiers;
    };

    // Letters give the lower-case keysym whichever case comes in, and Shift is carried by the
    // mask: ctrl+shift+A is XK_a with ControlMask and ShiftMask. Shift alone is enough for a
    // function key but not for a key that types or edits. Comma, slash and Return are refused even
    // with Ctrl.
    const Case cases[] = {
        { "ctrl+alt+F5", F5, ctrl | alt, XK_F5, ControlMask | Mod1Mask },
        { "ctrl+shift+F7", F7, ctrl | shift, XK_F7, ControlMask | ShiftMask },
        { "ctrl+M", 'M', ctrl, XK_m, ControlMask },
        { "ctrl+m, as the framework reports it here", 'm', ctrl, XK_m, ControlMask },
        { "windows key+S", 'S', windowsKey, XK_s, Mod4Mask },
        { "alt+7", '7', alt, XK_7, Mod1Mask },
        { "ctrl+shift+space", ' ', ctrl | shift, XK_space, ControlMask | ShiftMask },
        { "shift+F5", F5, shift, XK_F5, ShiftMask },
        { "shift+F24", F24, shift, XK_F24, ShiftMask },
        { "ctrl+shift+A", 'A', ctrl | shift, XK_a, ControlMask | ShiftMask },
        // Shift alone on a key that types or edits text would take it from every application.
        { "shift+space", ' ', shift, 0, 0 },
        { "shift+A", 'A', shift, 0, 0 },
        { "shift+a, as the framework reports it here", 'a', shift, 0, 0 },
        { "shift+7", '7', shift, 0, 0 },
        { "shift+keypad 5", numberPad5, shift, 0, 0 },
        { "shift+left", leftKey, shift, 0, 0 },
        { "shift+delete", deleteKey, shift, 0, 0 },
        { "ctrl+left", leftKey, ctrl, XK_Left, ControlMask },
        { "mouse-button bits count for nothing", F5, ctrl | leftButton, XK_F5, ControlMask },
        { "F5 alone", F5, 0, 0, 0 },
        { "M alone", 'M', 0, 0, 0 },
        { "only mouse-button bits", F5, leftButton, 0, 0 },
        { "ctrl+comma", ',', ctrl, 0, 0 },
        { "ctrl+slash", '/', ctrl, 0, 0 },
        { "ctrl+return (no printable key, no extended key)", returnKey, ctrl, 0, 0 },
        { "no key", 0, ctrl, 0, 0 },
        { "a negative key", -5, ctrl, 0, 0 },
        { "F5 with bits of another system's scheme", F5 | 0x100, ctrl, 0, 0 },
    };

    for (auto& c : cases)
    {
        const auto grab = platform::grabForKey (c.key, c.mods);
        EXPECT_EQ (grab.isValid(), c.keysym != 0) << c.name;
        EXPECT_EQ (grab.keysym, c.keysym) << c.name;

        if (grab.isValid())
            EXPECT_EQ (grab.modifiers, c.modifiers) << c.name;
    }
}

//==============================================================================
namespace
{
    /** Another client of the X server, holding a key of its own. */
    struct OtherClient
    {
        OtherClient() : display (XOpenDisplay (nullptr)) {}
        ~OtherClient()
        {
            if (display != nullptr)
                XCloseDisplay (display);
        }

        void grab (KeySym keysym, unsigned int modifiers)
        {
            // XGrabKey merely queues the request. XSync sends it and waits for the server, so on
            // return the key is held or the error has been delivered.
            XGrabKey (display, XKeysymToKeycode (display, keysym), modifiers, DefaultRootWindow (display), False, GrabModeAsync, GrabModeAsync);
            XSync (display, False);
        }

        Display* display;
    };
} // namespace

TEST (GlobalHotkeys, AKeyAnotherClientHoldsIsLeftOutAndTheOtherStillWorks)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server (the test command starts one)";

    OtherClient other;
    ASSERT_NE (other.display, nullptr);
    // Done before GlobalHotkeys is made; otherwise that would get the key first and this grab
    // would be the one to fail.
    other.grab (XK_F8, ControlMask | ShiftMask);

    std::atomic<int> pressed[2] { { 0 }, { 0 } };
    constexpr int ctrlShift = ctrl | shift;

    {
        // The callback receives the key's position in this list, so F8 counts in pressed[0] and F9
        // in pressed[1].
        platform::GlobalHotkeys keys ({ platform::grabForKey (F8, ctrlShift), platform::grabForKey (F9, ctrlShift) },
                                      [&] (int index) { ++pressed[index]; });

        EXPECT_FALSE (keys.isGrabbed (0, 5000)) << "the other client holds ctrl+shift+F8";
        EXPECT_TRUE (keys.isGrabbed (1, 5000));

        // F8 is pressed first. Once an F9 press has been counted, an F8 press would have had its
        // chance to arrive, which gives the 0 below its meaning.
        std::system ("xdotool key ctrl+shift+F8");
        EXPECT_TRUE (pressUntil ("ctrl+shift+F9", [&] { return pressed[1].load() > 0; }));
        EXPECT_EQ (pressed[0].load(), 0);
    }

    // The thread released its grab when it stopped: the other client can take ctrl+shift+F9 now.
    int errors = 0;
    // XSetErrorHandler takes a plain function, so the lambda cannot capture anything and reaches
    // the counter through this static pointer.
    static int* errorCount = nullptr;
    errorCount = &errors;
    auto* previous = XSetErrorHandler ([] (Display*, XErrorEvent*) { ++*errorCount; return 0; });
    // If F9 were still held, the server would answer with an error, and Xlib's default handler
    // ends the process on one. The XSync inside grab makes sure that it arrives while the counting
    // handler is in place.
    other.grab (XK_F9, ControlMask | ShiftMask);
    XSetErrorHandler (previous);
    EXPECT_EQ (errors, 0);
}
