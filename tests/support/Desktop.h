#pragma once

#include "support/EndToEnd.h"

#include <juce_graphics/juce_graphics.h>

#include <memory>

/** The X desktop around the program, seen from outside: pixels on the screen, other clients'
    windows and keyboard focus, keys sent with xdotool, and key grabs. Key combinations are
    written as xdotool writes them: "ctrl+shift+F5", "super+s", "F6". */
namespace e2e
{
    /** What is on the screen in `area` (screen coordinates). */
    juce::Image captureScreen (juce::Rectangle<int> area);

    /** Which mode the window shows, judged by the orange outline of the lit mode button. */
    enum class ShownMode
    {
        unknown,
        live,
        monitor
    };

    ShownMode shownMode (const AppWindow& window);

    /** The X id (decimal, as xdotool prints it) of the first visible window whose title matches
        the regular expression, or an empty string. */
    juce::String findWindowId (const juce::String& titleRegex);

    /** The window that has the keyboard focus. */
    juce::String focusedWindowId();

    /** True when window `upper` is stacked above window `lower` (both top-level). */
    bool isStackedAbove (const juce::String& upper, const juce::String& lower);

    /** Sends a key combination to whichever window has the focus, or to the client that grabbed it. */
    void pressKeys (const juce::String& combination);

    /** A window of another X client (xmessage) at a place of the screen, which can take the focus. */
    class OtherWindow
    {
    public:
        /** Opens the window with its top-left corner at `topLeft`; isOpen() tells whether it came up. */
        explicit OtherWindow (juce::Point<int> topLeft);
        ~OtherWindow();

        bool isOpen() const { return id.isNotEmpty(); }
        const juce::String& getId() const { return id; }

        /** Gives it the keyboard focus; true once it has it. */
        bool focus();

    private:
        juce::ChildProcess process;
        juce::String title, id;
    };

    /** True when some other client holds a grab of the combination: tried by grabbing it from a
        connection of the test's own, which is released again at once when it succeeds. */
    bool isKeyHeldElsewhere (const juce::String& combination);

    /** A grab of a key combination by a client of the test's own, held for its lifetime. */
    class KeyHolder
    {
    public:
        explicit KeyHolder (const juce::String& combination);
        ~KeyHolder();

        /** True when the grab succeeded. */
        bool isHeld() const { return held; }

    private:
        struct Connection;
        std::unique_ptr<Connection> connection;
        bool held = false;
    };
} // namespace e2e
