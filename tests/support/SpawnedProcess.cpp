/*
 * Starts a child process with its standard streams redirected, then polls for its end and stops it
 * by signals. The constructor leaves pid at -1 if the pipe or the spawn fails, and the other
 * methods then count the child as ended. waitForExit() is where the child is reaped, and stop()
 * goes through it before each signal, so a pid that was already collected is not signalled.
 */
#include "support/SpawnedProcess.h"

#include "support/ExecArgs.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

SpawnedProcess::SpawnedProcess (const std::vector<std::string>& arguments, const Options& options)
{
    int pipeEnds[2] { -1, -1 };

    // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
    // seeing the end of its input; the dup2 below clears the flag on the copy at descriptor 0.
    if (options.keepInputOpen && pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);

    if (options.keepInputOpen)
        posix_spawn_file_actions_adddup2 (&actions, pipeEnds[0], 0);
    else
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);

    const auto outputPath = options.output == juce::File() ? std::string ("/dev/null") : options.output.getFullPathName().toStdString();
    posix_spawn_file_actions_addopen (&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Has to follow the open of descriptor 1, which it copies.
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);

    // A child of its own process group, so that a signal meant for the test runner's group
    // (Ctrl+C) reaches it only through this object.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    // Without an empty mask the child would inherit the calling thread's, and a blocked SIGTERM
    // would leave stop() waiting its full 5 s.
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup (&attributes, 0);
    sigset_t none;
    sigemptyset (&none);
    posix_spawnattr_setsigmask (&attributes, &none);

    CStrings argv (arguments), envp (environmentWith (options.environment));

    if (posix_spawnp (&pid, arguments.front().c_str(), &actions, &attributes, argv.get(), envp.get()) != 0)
        pid = -1;

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);

    if (options.keepInputOpen)
    {
        close (pipeEnds[0]);
        input = pipeEnds[1];
    }
}

SpawnedProcess::~SpawnedProcess()
{
    stop();
}

bool SpawnedProcess::waitForExit (int timeoutMs)
{
    if (ended || pid <= 0)
        return true;

    // The counter wraps at 2^32, so the signed difference is tested: from 4294967290 with 10 ms
    // the deadline is 4, and at 4294967295 the difference is -5, still early.
    const auto deadline = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;

    for (;;)
    {
        int status = 0;

        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            ended = true;
            exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
            return true;
        }

        if ((int32_t) (juce::Time::getMillisecondCounter() - deadline) >= 0)
            return false;

        juce::Thread::sleep (20);
    }
}

void SpawnedProcess::stop()
{
    if (pid > 0 && ! waitForExit (0))
    {
        kill (pid, SIGTERM);

        if (! waitForExit (5000))
        {
            kill (pid, SIGKILL);
            waitForExit (5000);
        }
    }

    if (input >= 0)
    {
        // Resetting to -1 lets the destructor run stop() again after an explicit call without
        // closing a reused descriptor.
        close (input);
        input = -1;
    }
}
