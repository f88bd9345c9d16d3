#include "support/AppProcess.h"
#include "support/ExecArgs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

AppSandbox::AppSandbox() : SandboxFolder ("tidelark-e2e"), runtime (root.getChildFile ("runtime"))
{
    runtime.createDirectory();
    runtime.setExecutePermission (true);
}

juce::File AppSandbox::logs() const
{
    return tmp.getChildFile ("tidelark-" + juce::String ((juce::uint64) geteuid()));
}

juce::String AppSandbox::logText() const
{
    juce::String text;

    for (auto* name : { "tidelark_audio_diag.log", "tidelark_ui.log" })
        text << "--- " << name << "\n" << logs().getChildFile (name).loadFileAsString().getLastCharacters (3000) << "\n";

    return text;
}

//==============================================================================
std::vector<std::string> environmentWith (const juce::StringArray& changes)
{
    std::vector<std::string> env;

    for (char** e = environ; *e != nullptr; ++e)
        env.push_back (*e);

    for (auto& change : changes)
    {
        const auto prefix = change.upToFirstOccurrenceOf ("=", false, false).toStdString() + "=";
        env.erase (std::remove_if (env.begin(), env.end(), [&] (auto& e) { return e.rfind (prefix, 0) == 0; }), env.end());

        if (change.containsChar ('='))
            env.push_back (change.toStdString());
    }

    return env;
}

//==============================================================================
AppProcess::AppProcess (const AppSandbox& sandbox, const juce::StringArray& arguments, const juce::StringArray& environment)
{
    // No sound server of the user's is found through the runtime folder: the program plays on the
    // test's JACK server unless a test hands it a PipeWire server of its own.
    auto changes = sandbox.settingsEnvironment();
    changes.addArray ({ "XDG_RUNTIME_DIR=" + sandbox.runtime.getFullPathName(), "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE" });
    changes.addArray (environment);

    // TIDELARK_E2E_BINARY runs the tests against another build of the program (an older one, to
    // see a test fail before a fix).
    const char* other = std::getenv ("TIDELARK_E2E_BINARY");
    std::vector<std::string> args { other != nullptr && *other != 0 ? other : TIDELARK_BINARY };

    for (auto& a : arguments)
        args.push_back (a.toStdString());

    CStrings argv (std::move (args)), envp (environmentWith (changes));

    startedMs = juce::Time::getMillisecondCounter();
    pid = fork();

    if (pid == 0)
    {
        ::chdir (sandbox.root.getFullPathName().toRawUTF8());
        execve (argv.get()[0], argv.get(), envp.get());
        _exit (127);
    }
}

AppProcess::~AppProcess()
{
    if (! waitForExit (0))
    {
        kill (pid, SIGKILL);
        waitForExit (5000);
    }
}

bool AppProcess::isRunning()
{
    return ! waitForExit (0);
}

void AppProcess::sendSignal (int signal)
{
    if (pid > 0 && ! ended)
        kill (pid, signal);
}

bool AppProcess::waitForExit (int timeoutMs)
{
    if (ended || pid <= 0)
        return true;

    const auto deadline = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;

    for (;;)
    {
        int status = 0;

        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            ended = true;
            endedMs = juce::Time::getMillisecondCounter();
            exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
            return true;
        }

        if ((int32_t) (juce::Time::getMillisecondCounter() - deadline) >= 0)
            return false;

        juce::Thread::sleep (10);
    }
}

namespace
{
    /** Runs a shell command for at most the given time; hung is set when it had to be ended. */
    juce::String runBounded (const juce::String& command, int seconds, bool& hung)
    {
        juce::String output;
        hung = false;

        const auto bounded = "timeout -k 5 " + juce::String (seconds) + " sh -c '" + command.replace ("'", "'\\''") + "'";

        if (auto* pipe = popen (bounded.toRawUTF8(), "r"))
        {
            char buffer[512];

            while (auto n = fread (buffer, 1, sizeof (buffer), pipe))
                output += juce::String::fromUTF8 (buffer, (int) n);

            const int status = pclose (pipe);
            hung = WIFEXITED (status) && (WEXITSTATUS (status) == 124 || WEXITSTATUS (status) == 137);
        }

        return output;
    }
} // namespace

juce::String runCommand (const juce::String& command)
{
    // A tool that hangs (a JACK client meeting a server on its way down, say) ends the test with
    // its name, instead of holding it until the test runner's own limit.
    bool hung = false;
    auto output = runBounded (command, commandTimeoutSeconds, hung);

    if (hung)
        ADD_FAILURE() << "no answer within " << commandTimeoutSeconds << " s: " << command;

    return output;
}

juce::String runJackTool (const juce::String& command)
{
    constexpr int tries = 4, secondsEach = 8;

    for (int i = 0; i < tries; ++i)
    {
        bool hung = false;
        auto output = runBounded (command, secondsEach, hung);

        if (! hung)
            return output;
    }

    ADD_FAILURE() << "no answer in " << tries << " tries of " << secondsEach << " s: " << command;
    return {};
}
