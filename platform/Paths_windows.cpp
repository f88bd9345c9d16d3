#include "platform/Paths.h"

#include "platform/Wide_windows.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <cwchar>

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
                const auto path = fromWide (value);

                if (juce::File::isAbsolutePath (path))
                    return juce::File (path);
            }

            return {};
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
} // namespace platform
