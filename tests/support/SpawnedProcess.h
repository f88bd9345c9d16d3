#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <sys/types.h>
#include <vector>

/** A helper program of a test (a JACK tool, a plug-in host), started without a shell, with its
    output in a file or thrown away, and ended (SIGTERM, then SIGKILL) when the object goes. */
class SpawnedProcess
{
public:
    struct Options
    {
        /** Changes to this process's environment: "NAME=value" sets a variable, a bare "NAME"
            removes it. */
        juce::StringArray environment;

        /** Where standard output and error go; none: the null device. */
        juce::File output;

        /** Standard input from a pipe that stays open while the object lives (jalv stops at the
            end of its input). */
        bool keepInputOpen = false;
    };

    explicit SpawnedProcess (const std::vector<std::string>& arguments) : SpawnedProcess (arguments, Options()) {}
    SpawnedProcess (const std::vector<std::string>& arguments, const Options& options);
    ~SpawnedProcess();

    bool started() const { return pid > 0; }
    bool isRunning() { return ! waitForExit (0); }

    /** Waits for the program to end; true if it did within the time. */
    bool waitForExit (int timeoutMs);

    /** Its exit status once ended (-1 for a signal, or when it never started). */
    int getExitCode() const { return exitCode; }

    /** Ends the program as a service manager would: SIGTERM, and SIGKILL after 5 s. */
    void stop();

private:
    pid_t pid = -1;
    int input = -1;
    int exitCode = -1;
    bool ended = false;

    JUCE_DECLARE_NON_COPYABLE (SpawnedProcess)
};
