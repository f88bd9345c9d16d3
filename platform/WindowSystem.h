#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** The window system: its errors, its windows, its connection, and running the application on it. */
namespace platform
{
    /** Makes X errors harmless in a process that is not a JUCE application (tests, tools): a
        window-manager-less X server reports errors that would otherwise end the process. */
    void ignoreWindowSystemErrors();

    /** Brings the top-level window with exactly this title to the front; false if there is none. */
    bool bringWindowToFront (const juce::String& title);

    /** Calls `onLost` when the connection to the window system breaks, on the thread that found
        out, and then ends the process (the window system's library would end it anyway). Calls
        that come in while it runs, from other connections, wait for the end. Replaces the
        framework's own handler, so call it after the first window exists. */
    void setWindowSystemLostHandler (std::function<void()> onLost);

    /** Runs the framework's application (the one its `createInstance` makes) with the process's
        command line, the way this system hands it over; returns the exit code. */
    int runApplication (int argc, char* argv[]);
} // namespace platform
