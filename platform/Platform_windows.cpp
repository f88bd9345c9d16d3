#include "platform/Platform.h"
#include "platform/WindowRepaints.h"

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cwchar>
#include <cstdlib>

namespace platform
{
    namespace
    {
        /** An absolute folder named by an environment variable, or an invalid File. The tests
            point these variables at folders of their own, as they do on Linux. */
        juce::File folderFromEnvironment (const wchar_t* name)
        {
            if (const wchar_t* value = ::_wgetenv (name); value != nullptr && *value != 0)
            {
                const auto path = juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (value)));

                if (juce::File::isAbsolutePath (path))
                    return juce::File (path);
            }

            return {};
        }

        juce::String fromWide (const wchar_t* text)
        {
            return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)));
        }
    } // namespace

    juce::File getDiagnosticsFolder()
    {
        if (auto folder = folderFromEnvironment (L"TMPDIR"); folder != juce::File())
            return folder;

        // The user's own temporary folder: a fixed C:\Temp may have been made by anyone.
        wchar_t path[MAX_PATH + 1] {};
        const auto length = ::GetTempPathW ((DWORD) std::size (path), path);

        if (length == 0 || length > MAX_PATH)
            return {};

        return juce::File (fromWide (path));
    }

    juce::File getSettingsFolder()
    {
        if (auto folder = folderFromEnvironment (L"XDG_CONFIG_HOME"); folder != juce::File())
            return folder.getChildFile ("Corvane");

        wchar_t path[MAX_PATH + 1] {};

        if (SUCCEEDED (::SHGetFolderPathW (nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
            return juce::File (fromWide (path)).getChildFile ("Corvane");

        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Corvane");
    }

    std::optional<juce::MemoryBlock> readRegularFile (const juce::File& file, size_t maxBytes)
    {
        // Opening follows links; a folder does not open without backup semantics, and a pipe,
        // a console or a device is told apart by its type.
        const HANDLE handle = ::CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);

        if (handle == INVALID_HANDLE_VALUE)
            return std::nullopt;

        const juce::ScopeGuard closeFile { [handle] { ::CloseHandle (handle); } };

        BY_HANDLE_FILE_INFORMATION info {};
        LARGE_INTEGER size {};

        if (::GetFileType (handle) != FILE_TYPE_DISK || ! ::GetFileInformationByHandle (handle, &info)
            || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ! ::GetFileSizeEx (handle, &size)
            || size.QuadPart < 0 || (unsigned long long) size.QuadPart > (unsigned long long) maxBytes)
            return std::nullopt;

        // The size may change while it is read: at most one byte beyond the limit tells.
        juce::MemoryBlock data ((size_t) size.QuadPart + 1);
        size_t total = 0;

        for (;;)
        {
            if (total == data.getSize())
            {
                if (total > maxBytes)
                    return std::nullopt;

                data.setSize (std::min (maxBytes + 1, total + 65536));
            }

            DWORD count = 0;
            const auto wanted = (DWORD) std::min<size_t> (data.getSize() - total, 65536);

            if (! ::ReadFile (handle, static_cast<char*> (data.getData()) + total, wanted, &count, nullptr))
                return std::nullopt;

            if (count == 0)
                break;

            total += count;
        }

        if (total > maxBytes)
            return std::nullopt;

        data.setSize (total);
        return data;
    }

    OutputTypes getOutputTypes()
    {
        // The framework's names for ASIO and for Windows Audio in its two shared modes.
        return { "ASIO", "Windows Audio (Low Latency Mode)", "Windows Audio" };
    }

    void chooseAudioServer (int, int)
    {
        // The drivers are the sound server here: there is nothing to choose.
    }

    AudioServer getAudioServer()
    {
        return {};
    }

    std::optional<AudioSinks> listAudioSinks()
    {
        return std::nullopt;
    }

    bool isOutputDevicePresent (const juce::String&, const juce::String&)
    {
        // Neither type can be asked without opening a device: opening it decides.
        return true;
    }

    int answerOutputLook (int, char*[])
    {
        return -1;
    }

    std::unique_ptr<juce::AudioIODeviceType> createProDeviceType (DeviceCallPoster)
    {
        return nullptr;
    }

    DeviceThreadScope::DeviceThreadScope() : initialised (SUCCEEDED (::CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED)))
    {
    }

    DeviceThreadScope::~DeviceThreadScope()
    {
        if (initialised)
            ::CoUninitialize();
    }

    juce::StringArray getPreferredDeviceFragments()
    {
        return { "scarlett", "focusrite", "audient", "motu", "steinberg" };
    }

    juce::File getChineseFontFile()
    {
        // Microsoft YaHei, which every Chinese Windows has; the face itself is found by name first.
        wchar_t path[MAX_PATH + 1] {};

        if (SUCCEEDED (::SHGetFolderPathW (nullptr, CSIDL_FONTS, nullptr, SHGFP_TYPE_CURRENT, path)))
            return juce::File (fromWide (path)).getChildFile ("msyh.ttc");

        return {};
    }

    void setReceiveBufferSize (juce::DatagramSocket& socket, int bytes)
    {
        if (const int handle = socket.getRawSocketHandle(); handle >= 0)
            ::setsockopt ((SOCKET) handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*> (&bytes), sizeof (bytes));
    }

    juce::String bindExclusively (juce::DatagramSocket& socket, int port, const juce::String& address)
    {
        // Without exclusive use, a socket that asks for address reuse may bind a port that is
        // already taken; the option needs the framework's address reuse turned off first.
        const int handle = socket.getRawSocketHandle();
        const BOOL exclusive = TRUE;

        if (handle < 0 || ! socket.setEnablePortReuse (false)
            || ::setsockopt ((SOCKET) handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*> (&exclusive), sizeof (exclusive)) != 0)
            return "exclusive use cannot be set: error " + juce::String (::WSAGetLastError());

        if (! socket.bindToPort (port, address))
            return "error " + juce::String (::WSAGetLastError());

        return {};
    }

    int readQueuedDatagrams (juce::DatagramSocket& socket, uint8_t* buffers, int bufferSize, int* sizes, int maxCount)
    {
        const int handle = socket.getRawSocketHandle();

        if (handle < 0 || maxCount <= 0)
            return 0;

        // Winsock has no batch receive: one datagram per call while the queue holds any.
        int count = 0;

        while (count < maxCount)
        {
            u_long queued = 0;

            if (::ioctlsocket ((SOCKET) handle, FIONREAD, &queued) != 0 || queued == 0)
                break;

            const int received = ::recv ((SOCKET) handle, reinterpret_cast<char*> (buffers + (size_t) count * (size_t) bufferSize), bufferSize, 0);

            if (received == SOCKET_ERROR)
            {
                if (::WSAGetLastError() != WSAEMSGSIZE)
                    break;

                sizes[count++] = -1; // cut to the buffer: the caller drops it
                continue;
            }

            sizes[count++] = received;
        }

        return count;
    }

    //==============================================================================
    SingleInstanceGuard::SingleInstanceGuard (const juce::String& name)
    {
        // The handle is never closed: the system releases the mutex when the process ends.
        const auto fullName = ("Local\\" + name).toWideCharPointer();
        const HANDLE mutex = ::CreateMutexW (nullptr, FALSE, fullName);
        first = ! (mutex != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS);
    }

    void ignoreWindowSystemErrors() {}

    bool bringWindowToFront (const juce::String& title)
    {
        // The hidden hotkey window carries the same title; only a window the user can see counts.
        HWND window = nullptr;

        do
            window = ::FindWindowExW (nullptr, window, nullptr, title.toWideCharPointer());
        while (window != nullptr && ! ::IsWindowVisible (window));

        if (window == nullptr)
            return false;

        if (::IsIconic (window))
            ::ShowWindow (window, SW_RESTORE);

        ::SetForegroundWindow (window);
        return true;
    }

    //==============================================================================
    // Windows has no quit signals: a session's end and the window's close arrive as window
    // messages, which the framework turns into the normal quit.
    void holdQuitRequests() {}

    QuitRequestWatcher::QuitRequestWatcher (std::function<void()> onQuitRequest, std::function<void()> onDeadline, int deadlineMs)
        : callback (std::move (onQuitRequest)), deadlineCallback (std::move (onDeadline)), deadline (deadlineMs)
    {
    }

    QuitRequestWatcher::~QuitRequestWatcher() = default;

    // The window system is part of the system itself; its connection cannot be lost.
    void setWindowSystemLostHandler (std::function<void()>) {}

    int runApplication (int, char*[])
    {
        // The framework reads the command line from the system here.
        return juce::JUCEApplicationBase::main();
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
    //==============================================================================
    struct WindowRepaints::Impl : private juce::Timer
    {
        explicit Impl (juce::Component& w)
            : window (w), vblank (&w, [this] { lastVBlankMs = juce::Time::getMillisecondCounter(); })
        {
            startTimerHz (60);
        }

        ~Impl() override { stopTimer(); }

        void timerCallback() override
        {
            if (juce::Time::getMillisecondCounter() - lastVBlankMs < 100)
                return;

            if (auto* peer = window.getPeer())
                peer->performAnyPendingRepaintsNow();
        }

        juce::Component& window;
        juce::uint32 lastVBlankMs = 0;
        juce::VBlankAttachment vblank;
    };

    WindowRepaints::WindowRepaints (juce::Component& window) : impl (std::make_unique<Impl> (window)) {}
    WindowRepaints::~WindowRepaints() = default;
} // namespace platform
