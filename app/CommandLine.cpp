/*
 * Turns the start command line into a set of options. A search that finds nothing leaves that
 * field at its default, and the screenshot path stays as typed until getScreenshotFile resolves
 * it.
 */
#include "app/CommandLine.h"

#include "link/WireProtocol.h"

CommandLineOptions CommandLineOptions::parse (const juce::String& commandLine)
{
    CommandLineOptions options;

    // The trailing blank is part of the match, so the argument starts right after it.
    static const juce::String autoQuitOption ("--auto-quit-after ");
    static const juce::String screenshotOption ("--screenshot ");

    // The clamp turns a negative number into 0, which means never.
    if (const int at = commandLine.indexOf (autoQuitOption); at >= 0)
        options.autoQuitMs = std::max (0, wire::parseInt (commandLine.substring (at + autoQuitOption.length())));

    if (const int at = commandLine.indexOf (screenshotOption); at >= 0)
    {
        auto path = commandLine.substring (at + screenshotOption.length());

        // JUCE quotes an argument that contains blanks; such a path arrives as one quoted string.
        if (path.length() >= 2 && path.isQuotedString() && path.endsWithChar (path[0]))
            path = path.unquoted();

        options.screenshotPath = path;
    }

    options.autostartSim = commandLine.contains ("--autostart-sim");
    return options;
}

juce::File CommandLineOptions::getScreenshotFile() const
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (screenshotPath);
}
