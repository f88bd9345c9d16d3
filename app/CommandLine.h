#pragma once

#include <juce_core/juce_core.h>

/** The options for demonstrations and automation.

    Options are found as substrings anywhere in the command line. The two that take an argument
    read it to the end of the line, so "--auto-quit-after" must come before "--screenshot".
*/
struct CommandLineOptions
{
    /** Quit after this many milliseconds; 0 = never. */
    int autoQuitMs = 0;

    /** Where to write a picture of the window; empty = no picture. */
    juce::String screenshotPath;

    /** Start the built-in tap simulator and show its channels at once. */
    bool autostartSim = false;

    static CommandLineOptions parse (const juce::String& commandLine);

    /** The screenshot file, relative paths resolved against the working folder. */
    juce::File getScreenshotFile() const;
};
