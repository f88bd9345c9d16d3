/*
 * Runs programs through posix_spawn, either with their output piped back to the caller or detached
 * to show a web page. Both ways build the same three helpers first: the argument array, the
 * descriptor actions and the signal attributes. For a piped child, start() stores the process id
 * and the pipe's read end, read() polls that pipe, and waitForExit() or the destructor collects
 * the process. Output should be read to its end, or the child killed, before waiting for it.
 */
#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char** environ;

namespace platform
{
    namespace
    {
        /** argv for posix_spawn; the strings live as long as the array. */
        struct Arguments
        {
            explicit Arguments (const juce::StringArray& from)
            {
                for (const auto& argument : from)
                    texts.push_back (argument.toStdString());

                // Pointers are taken only once all the texts are in place: a growing vector moves
                // its strings, and a short string's characters move with it.
                for (auto& text : texts)
                    pointers.push_back (text.data());

                pointers.push_back (nullptr);
            }

            std::vector<std::string> texts;
            std::vector<char*> pointers;
        };

        /** Standard input and error from /dev/null, standard output to `outputFd` (or /dev/null),
            and every other descriptor closed in the child. */
        struct Actions
        {
            explicit Actions (int outputFd)
            {
                posix_spawn_file_actions_init (&actions);
                posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);

                if (outputFd >= 0)
                    posix_spawn_file_actions_adddup2 (&actions, outputFd, 1);
                else
                    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);

                posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
                // The actions run in the order added, so this comes last: with a pipe on 5 and 6,
                // 6 is first copied to 1, then everything from 3 up is closed.
                posix_spawn_file_actions_addclosefrom_np (&actions, 3);
            }

            ~Actions() { posix_spawn_file_actions_destroy (&actions); }

            posix_spawn_file_actions_t actions;
        };

        /** Signal dispositions and mask as a fresh program expects them, whatever this process set. */
        struct Attributes
        {
            explicit Attributes (short extraFlags)
            {
                posix_spawnattr_init (&attributes);

                sigset_t none, all;
                sigemptyset (&none);
                sigfillset (&all);
                // Blocked and ignored signals survive exec, so the mask is emptied and each signal
                // set back to its default. Both settings count only with their flags below.
                posix_spawnattr_setsigmask (&attributes, &none);
                posix_spawnattr_setsigdefault (&attributes, &all);
                posix_spawnattr_setflags (&attributes, (short) (POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
            }

            ~Attributes() { posix_spawnattr_destroy (&attributes); }

            posix_spawnattr_t attributes;
        };

        // Blocks until the child ends, starting again when a signal interrupts the wait. A child
        // ended by a signal gives -1, as does a failed wait.
        int reap (int pid)
        {
            int status = 0;

            while (waitpid (pid, &status, 0) < 0)
                if (errno != EINTR)
                    return -1;

            return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        }
    } // namespace

    //==============================================================================
    ChildProcess::~ChildProcess()
    {
        // The kill comes first, or the wait could last as long as the child does.
        if (process > 0)
        {
            ::kill ((pid_t) process, SIGKILL);
            reap ((int) process);
        }

        if (output >= 0)
            ::close ((int) output);
    }

    bool ChildProcess::start (const juce::StringArray& arguments)
    {
        if (process > 0 || arguments.isEmpty())
            return false;

        int fds[2];

        // Both ends close on exec, so a child started meanwhile by another thread holds neither.
        if (pipe2 (fds, O_CLOEXEC) != 0)
            return false;

        Arguments argv (arguments);
        Actions actions (fds[1]);
        Attributes attributes (0);

        pid_t pid = -1;
        // The result is an error number, not errno. The parent's write end is closed next either
        // way: while it stayed open, read() would never see the output end.
        const int result = posix_spawn (&pid, argv.pointers[0], &actions.actions, &attributes.attributes, argv.pointers.data(), environ);
        ::close (fds[1]);

        if (result != 0)
        {
            ::close (fds[0]);
            return false;
        }

        process = pid;
        output = fds[0];
        return true;
    }

    int ChildProcess::read (void* buffer, int size, int timeoutMs)
    {
        if (output < 0)
            return -1;

        pollfd ready { (int) output, POLLIN, 0 };
        const int polled = ::poll (&ready, 1, timeoutMs);

        if (polled == 0 || (polled < 0 && errno == EINTR))
            return 0;

        if (polled < 0)
            return -1;

        const auto count = ::read ((int) output, buffer, (size_t) size);

        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            return 0;

        // A count of 0 is the end of the pipe. Ten bytes read with a size of 4 come back as 4, 4,
        // 2 and then -1.
        return count > 0 ? (int) count : -1;
    }

    void ChildProcess::kill()
    {
        if (process > 0)
            ::kill ((pid_t) process, SIGKILL);
    }

    int ChildProcess::waitForExit()
    {
        if (process <= 0)
            return -1;

        // There is no timeout here, and a child blocked on a full pipe never ends. The id is then
        // forgotten, since the system may give it to another process.
        const int status = reap ((int) process);
        process = -1;
        return status;
    }

    //==============================================================================
    bool openInBrowser (const juce::String& url)
    {
        if (! url.startsWith ("https://"))
            return false;

        Actions actions (-1);
        Attributes attributes (POSIX_SPAWN_SETSID);

        // The address is one argument of the opener, never text for a shell.
        for (const char* opener : { "xdg-open", "x-www-browser", "firefox", "chromium" })
        {
            Arguments argv ({ opener, url });
            pid_t pid = -1;

            // A nonzero result, such as for an opener not found on the PATH, moves on to the next
            // name. Success means only that the opener started.
            if (posix_spawnp (&pid, opener, &actions.actions, &attributes.attributes, argv.pointers.data(), environ) == 0)
            {
                // The opener may run as long as the browser does; it is collected when it ends.
                std::thread ([pid] { reap (pid); }).detach();
                return true;
            }
        }

        return false;
    }

    juce::String getCurlProgram()
    {
        return "/usr/bin/curl";
    }
} // namespace platform
