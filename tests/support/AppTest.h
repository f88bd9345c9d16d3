#pragma once

#include "support/AppProcess.h"
#include "support/EndToEnd.h"

#include <gtest/gtest.h>

#include <memory>

/** Skips an end-to-end test that needs what the machine lacks. */
#define E2E_REQUIRE_DISPLAY() \
    if (! e2e::haveDisplay()) \
    GTEST_SKIP() << "needs an X server (the test command starts Xvfb)"

#define E2E_REQUIRE_JACK()  \
    if (! e2e::haveJack()) \
    GTEST_SKIP() << "needs a running JACK server (the test command starts one)"

#define E2E_REQUIRE_DISPLAY_AND_JACK()               \
    if (! e2e::haveDisplay() || ! e2e::haveJack()) \
    GTEST_SKIP() << "needs an X server and a JACK server (the test command starts both)"

namespace e2e
{
    /** The real program in a sandbox of its own on the test's X display; a test is skipped
        without an X server. A test that prepares the sandbox (settings files, say) does so
        before it calls startApp. */
    class AppTest : public ::testing::Test
    {
    protected:
        void SetUp() override { E2E_REQUIRE_DISPLAY(); }

        /** Starts the program and waits for its window, and where JACK runs for it to play into
            the system's ports; false, with the test failed and the program's logs shown, when
            either does not come in time. */
        bool startApp (const juce::StringArray& arguments, const juce::StringArray& environment = {})
        {
            app = std::make_unique<AppProcess> (sandbox, arguments, environment);

            if (! window.find (20000))
            {
                ADD_FAILURE() << "the window did not appear\n" << sandbox.logText();
                return false;
            }

            // The shared test server can keep a client's open waiting for seconds now and then
            // (libjack's calls on a server without real-time scheduling); the program answers
            // that with its "not answering" toast and plays once the call returns.
            if (haveJack() && ! waitForPlayingPorts (30000))
            {
                ADD_FAILURE() << "the program does not play into the system's ports\n" << sandbox.logText()
                              << "--- the server's ports\n" << runJackTool ("jack_lsp -c 2>&1");
                return false;
            }

            return true;
        }

        AppSandbox sandbox;
        std::unique_ptr<AppProcess> app;
        AppWindow window;
    };

    /** The same for the tests that listen to the program's output: skipped without JACK too. */
    class JackAppTest : public AppTest
    {
    protected:
        void SetUp() override { E2E_REQUIRE_DISPLAY_AND_JACK(); }
    };
} // namespace e2e
