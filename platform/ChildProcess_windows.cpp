#include "platform/ChildProcess.h"
#include "platform/Wide_windows.h"

#include <windows.h>
#include <shellapi.h>

#include <vector>

namespace platform
{
    namespace
    {
        HANDLE asHandle (std::intptr_t value) { return reinterpret_cast<HANDLE> (value); }
        std::intptr_t fromHandle (HANDLE handle) { return reinterpret_cast<std::intptr_t> (handle); }

        /** One argument quoted the way the C runtime splits a command line: a program sees
            exactly the text given, whatever quotes, blanks or backslashes it holds. */
        juce::String quoteArgument (const juce::String& argument)
        {
            if (argument.isNotEmpty() && ! argument.containsAnyOf (" \t\n\v\""))
                return argument;

            juce::String quoted ("\"");
            int backslashes = 0;

            for (auto c : argument)
            {
                if (c == '\\')
                {
                    ++backslashes;
                    continue;
                }

                // Backslashes before a quote are doubled, and the quote is escaped.
                quoted << juce::String::repeatedString ("\\", c == '"' ? backslashes * 2 + 1 : backslashes);
                backslashes = 0;
                quoted << juce::String::charToString (c);
            }

            return quoted + juce::String::repeatedString ("\\", backslashes * 2) + "\"";
        }

        HANDLE openNullDevice (DWORD access)
        {
            SECURITY_ATTRIBUTES inherit { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
            return ::CreateFileW (L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        }
    } // namespace

    //==============================================================================
    ChildProcess::~ChildProcess()
    {
        if (process != -1)
        {
            ::TerminateProcess (asHandle (process), 1);
            ::WaitForSingleObject (asHandle (process), INFINITE);
            ::CloseHandle (asHandle (process));
        }

        if (output != -1)
            ::CloseHandle (asHandle (output));
    }

    bool ChildProcess::start (const juce::StringArray& arguments)
    {
        if (process != -1 || arguments.isEmpty())
            return false;

        SECURITY_ATTRIBUTES inherit { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
        HANDLE readEnd = nullptr, writeEnd = nullptr;

        if (! ::CreatePipe (&readEnd, &writeEnd, &inherit, 0))
            return false;

        // Only the child's end may be inherited, and only through the list below.
        ::SetHandleInformation (readEnd, HANDLE_FLAG_INHERIT, 0);

        const HANDLE input = openNullDevice (GENERIC_READ);
        const HANDLE errors = openNullDevice (GENERIC_WRITE);
        bool started = false;
        PROCESS_INFORMATION info {};

        if (input != INVALID_HANDLE_VALUE && errors != INVALID_HANDLE_VALUE)
        {
            // The standard handles are the only ones the child inherits, whatever else of this
            // process is inheritable (sockets, a test server's listener).
            HANDLE inherited[] = { input, writeEnd, errors };
            SIZE_T size = 0;
            ::InitializeProcThreadAttributeList (nullptr, 1, 0, &size);
            std::vector<char> attributeMemory (size);
            auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST> (attributeMemory.data());

            if (::InitializeProcThreadAttributeList (attributes, 1, 0, &size)
                && ::UpdateProcThreadAttribute (attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof (inherited), nullptr, nullptr))
            {
                STARTUPINFOEXW startup {};
                startup.StartupInfo.cb = sizeof (startup);
                startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
                startup.StartupInfo.hStdInput = input;
                startup.StartupInfo.hStdOutput = writeEnd;
                startup.StartupInfo.hStdError = errors;
                startup.lpAttributeList = attributes;

                juce::StringArray quoted;

                for (const auto& argument : arguments)
                    quoted.add (quoteArgument (argument));

                // The program is named by its full path, so the search path is never asked.
                const auto program = arguments[0];
                auto commandLine = quoted.joinIntoString (" ");
                std::vector<wchar_t> commandLineBuffer;

                for (auto* p = commandLine.toWideCharPointer(); *p != 0; ++p)
                    commandLineBuffer.push_back (*p);

                commandLineBuffer.push_back (0);

                started = ::CreateProcessW (program.toWideCharPointer(), commandLineBuffer.data(), nullptr, nullptr, TRUE,
                                            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                            &startup.StartupInfo, &info) != 0;
            }

            if (attributes != nullptr && size > 0)
                ::DeleteProcThreadAttributeList (attributes);
        }

        if (input != INVALID_HANDLE_VALUE)
            ::CloseHandle (input);
        if (errors != INVALID_HANDLE_VALUE)
            ::CloseHandle (errors);

        ::CloseHandle (writeEnd); // the child holds its own copy; the output ends when it exits

        if (! started)
        {
            ::CloseHandle (readEnd);
            return false;
        }

        ::CloseHandle (info.hThread);
        process = fromHandle (info.hProcess);
        output = fromHandle (readEnd);
        return true;
    }

    int ChildProcess::read (void* buffer, int size, int timeoutMs)
    {
        if (output == -1)
            return -1;

        // An anonymous pipe cannot be waited on: it is looked at every few milliseconds.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);

        for (;;)
        {
            DWORD available = 0;

            if (! ::PeekNamedPipe (asHandle (output), nullptr, 0, nullptr, &available, nullptr))
                return -1; // broken: the child has ended and everything was read

            if (available > 0)
            {
                DWORD count = 0;

                if (! ::ReadFile (asHandle (output), buffer, (DWORD) juce::jmin ((DWORD) size, available), &count, nullptr))
                    return -1;

                return (int) count;
            }

            if ((juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
                return 0;

            ::Sleep (5);
        }
    }

    void ChildProcess::kill()
    {
        if (process != -1)
            ::TerminateProcess (asHandle (process), 1);
    }

    int ChildProcess::waitForExit()
    {
        if (process == -1)
            return -1;

        DWORD code = 1;
        ::WaitForSingleObject (asHandle (process), INFINITE);
        const bool known = ::GetExitCodeProcess (asHandle (process), &code) != 0;
        ::CloseHandle (asHandle (process));
        process = -1;
        return known ? (int) code : -1;
    }

    //==============================================================================
    bool openInBrowser (const juce::String& url)
    {
        if (! url.startsWith ("https://"))
            return false;

        // The shell opens the user's browser; the address is handed over as a whole, never parsed.
        const auto result = ::ShellExecuteW (nullptr, L"open", url.toWideCharPointer(), nullptr, nullptr, SW_SHOWNORMAL);
        return reinterpret_cast<INT_PTR> (result) > 32;
    }

    juce::String getCurlProgram()
    {
        // Windows 10 and later ship curl.exe in the system folder; the search path is not asked,
        // so a curl.exe in the working folder is never the one started.
        wchar_t path[MAX_PATH + 1] {};
        const auto length = ::GetSystemDirectoryW (path, (UINT) std::size (path));

        if (length == 0 || length > MAX_PATH)
            return {};

        return juce::File (fromWide (path)).getChildFile ("curl.exe").getFullPathName();
    }
} // namespace platform
