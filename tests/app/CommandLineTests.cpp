/*
 * Feeds command-line strings to CommandLineOptions::parse and compares the auto-quit delay,
 * screenshot path and autostart flag that come out. One test walks a table of inputs, the other
 * checks how getScreenshotFile turns the parsed path into a file.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

TEST (CommandLine, Options)
{
    struct Case
    {
        const char* commandLine;
        int autoQuitMs;
        const char* screenshot;
        bool sim;
    };

    // A missing, negative or non-numeric delay gives 0, and letters after the digits are dropped,
    // so "250ms" gives 250. The screenshot path takes the rest of the line, so "--auto-quit-after
    // 10" after it ends up in the path and is still read as 10.
    const Case cases[] = {
        { "", 0, "", false },
        { "--auto-quit-after 3000", 3000, "", false },
        { "--auto-quit-after   250ms", 250, "", false },
        { "--auto-quit-after 0", 0, "", false },
        { "--auto-quit-after x", 0, "", false },
        { "--auto-quit-after -5", 0, "", false },
        { "--auto-quit-after 9000 --screenshot shot.png", 9000, "shot.png", false },
        { "--screenshot shot.png --auto-quit-after 10", 10, "shot.png --auto-quit-after 10", false },
        { "--autostart-sim --screenshot /tmp/a b.png", 0, "/tmp/a b.png", true },
        { "--autostart-sim --screenshot \"/tmp/with space.png\"", 0, "/tmp/with space.png", true },
        { "--screenshot", 0, "", false },
        { "x--autostart-simy", 0, "", true },
        { "--AUTOSTART-SIM", 0, "", false },
    };

    for (auto& c : cases)
    {
        const auto options = CommandLineOptions::parse (c.commandLine);
        EXPECT_EQ (options.autoQuitMs, c.autoQuitMs) << c.commandLine;
        EXPECT_EQ (options.screenshotPath, juce::String (c.screenshot)) << c.commandLine;
        EXPECT_EQ (options.autostartSim, c.sim) << c.commandLine;
    }
}

TEST (CommandLine, RelativeScreenshotPathsResolveAgainstTheWorkingFolder)
{
    const auto options = CommandLineOptions::parse ("--screenshot out/shot.png");
    EXPECT_EQ (options.getScreenshotFile(), juce::File::getCurrentWorkingDirectory().getChildFile ("out/shot.png"));
    EXPECT_EQ (CommandLineOptions::parse ("--screenshot /abs/x.png").getScreenshotFile(), juce::File ("/abs/x.png"));
}
