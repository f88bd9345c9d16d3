#include "platform/Paths.h"

#include "platform/PosixFolders_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform
{
    bool isOwnFolder (const juce::String& path, mode_t forbidden)
    {
        struct stat info {};
        return ::lstat (path.toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode)
               && info.st_uid == ::geteuid() && (info.st_mode & forbidden) == 0;
    }

    namespace
    {
        /** "tidelark-<uid>" in the temporary folder, made 0700 when missing. Anyone may create
            names in a shared /tmp, so a folder found there is used only when it is this user's
            and closed to everyone else; otherwise it is left alone. */
        juce::File privateTemporaryFolder()
        {
            juce::File base ("/tmp");

            if (auto* tmp = std::getenv ("TMPDIR"); tmp != nullptr && *tmp == '/')
                base = juce::File (juce::String::fromUTF8 (tmp));

            const auto folder = base.getChildFile ("tidelark-" + juce::String ((juce::uint64) ::geteuid()));
            const auto path = folder.getFullPathName();

            if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
                return {};

            if (! isOwnFolder (path, S_IRWXG | S_IRWXO))
            {
                static std::atomic<bool> reported { false };

                if (! reported.exchange (true))
                    std::fprintf (stderr, "TideLark: %s is not a private folder of this user's; it is not used\n", path.toRawUTF8());

                return {};
            }

            return folder;
        }
    } // namespace

    juce::File getDiagnosticsFolder()
    {
        return privateTemporaryFolder();
    }

    juce::File getSettingsFolder()
    {
        // JUCE 7 reads only user-dirs.dirs for this folder, not the environment, so ask it here.
        if (auto* config = std::getenv ("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
            return juce::File (juce::String::fromUTF8 (config)).getChildFile ("Corvane");

        return juce::File ("~/.config").getChildFile ("Corvane");
    }

    std::optional<juce::MemoryBlock> readRegularFile (const juce::File& file, size_t maxBytes)
    {
        const auto path = file.getFullPathName();

        // Anything but a regular file is left unopened: opening a device may do something.
        struct stat info {};

        if (path.isEmpty() || ::stat (path.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
            return std::nullopt;

        // Without O_NONBLOCK a FIFO put there since the check would hold the open until some
        // writer came; the descriptor's own type then decides.
        const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

        if (fd < 0)
            return std::nullopt;

        const juce::ScopeGuard closeFile { [fd] { ::close (fd); } };

        if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || (juce::uint64) info.st_size > (juce::uint64) maxBytes)
            return std::nullopt;

        // The size may change while it is read: at most one byte beyond the limit tells.
        juce::MemoryBlock data ((size_t) info.st_size + 1);
        size_t total = 0;

        for (;;)
        {
            if (total == data.getSize())
            {
                if (total > maxBytes)
                    return std::nullopt;

                data.setSize (std::min (maxBytes + 1, total + 65536));
            }

            const auto n = ::read (fd, static_cast<char*> (data.getData()) + total, data.getSize() - total);

            if (n < 0 && errno == EINTR)
                continue;

            if (n < 0)
                return std::nullopt;

            if (n == 0)
                break;

            total += (size_t) n;
        }

        if (total > maxBytes)
            return std::nullopt;

        data.setSize (total);
        return data;
    }
} // namespace platform
