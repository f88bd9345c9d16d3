#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** Programs started by TideLark (curl, the browser opener) see none of its descriptors.

    A child that inherited the UDP sockets, the X connection or a test server's listener would hold
    them after TideLark closed them: a restarted TideLark could not bind its ports while an old
    fetch or a browser opened from the update card still ran. So only standard input, output and
    error reach a child, and those point at the null device or at the reading pipe.
*/
namespace platform
{
    /** One program whose standard output the caller reads. The caller's thread owns it. */
    class ChildProcess
    {
    public:
        ChildProcess() = default;

        /** Ends a child that is still running and collects it. */
        ~ChildProcess();

        /** Starts `arguments` (the first is the program's full path), not through a shell. */
        bool start (const juce::StringArray& arguments);

        /** Waits up to `timeoutMs` for output. Returns the bytes read, 0 when nothing came in time,
            or -1 once the output has ended (or on an error). */
        int read (void* buffer, int size, int timeoutMs);

        /** Ends the child at once. */
        void kill();

        /** Waits for the child to end; its exit status, or -1 when it did not exit normally. */
        int waitForExit();

    private:
        // A process id and a descriptor on POSIX; the process's handle and the pipe's on Windows.
        std::intptr_t process = -1;
        std::intptr_t output = -1;

        JUCE_DECLARE_NON_COPYABLE (ChildProcess)
    };

    /** Opens an https address in the user's browser, in a session of its own that keeps none of
        TideLark's descriptors. False when the opener could not be started. */
    bool openInBrowser (const juce::String& url);

    /** The full path of the system's curl program. */
    juce::String getCurlProgram();
} // namespace platform
