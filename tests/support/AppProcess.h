#pragma once

#include "support/SettingsSandbox.h"

#include <juce_core/juce_core.h>

#include <sys/types.h>

/** A folder of its own for one run of the real binary: settings, temporary files and runtime
    files all live below it, so a test never touches a user's files or another test's. The test
    process's own environment is left as it is. */
struct AppSandbox : SandboxFolder
{
    AppSandbox();

    /** The program's private folder for logs and, without a runtime folder, its lock. */
    juce::File logs() const;

    /** The audio and interface logs' text, to show when a test of the running program fails. */
    juce::String logText() const;

    juce::File runtime;
};

/** The real TideLark binary, started in a sandbox on the test's X display. */
class AppProcess
{
public:
    /** `environment` changes the sandbox's environment: "NAME=value" sets a variable, a bare
        "NAME" removes it. */
    AppProcess (const AppSandbox& sandbox, const juce::StringArray& arguments, const juce::StringArray& environment = {});
    ~AppProcess();

    bool isRunning();

    /** Sends the process a signal. */
    void sendSignal (int signal);

    /** The process's id, which is also its main (message) thread's. */
    pid_t getPid() const noexcept { return pid; }

    /** Waits for the process to end; true if it did within the time. */
    bool waitForExit (int timeoutMs);

    /** The exit status once ended (-1 for a signal). */
    int getExitCode() const { return exitCode; }

    /** Milliseconds from start to exit, once ended. */
    uint32_t getRunTimeMs() const { return endedMs - startedMs; }

private:
    pid_t pid = -1;
    int exitCode = -1;
    bool ended = false;
    uint32_t startedMs = 0, endedMs = 0;
};

/** The longest a command of runCommand may take before it is ended and the test fails. */
constexpr int commandTimeoutSeconds = 60;

/** Runs a shell command and returns what it printed. */
juce::String runCommand (const juce::String& command);

/** Runs a command that opens a JACK client (jack_lsp and the like) and returns what it printed.

    The system's libjack can leave a client hanging for ever in jack_client_close when another
    client comes or goes in that moment (its notification thread is cancelled while it holds a
    process-wide lock). Such a tool has long answered by then, so it is given a few seconds and
    asked again if it hangs; the test fails only if every try hangs.
*/
juce::String runJackTool (const juce::String& command);
