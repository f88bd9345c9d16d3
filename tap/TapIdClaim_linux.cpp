#include "tap/TapIdClaim.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tap
{
    namespace
    {
        /** Where the user's id locks live: XDG_RUNTIME_DIR, which is the user's own and goes at
            log-out, or else a folder of the user's own in /tmp. Empty when neither will do. */
        juce::String lockFolder()
        {
            if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
            {
                struct stat info {};

                if (::stat (runtime, &info) == 0 && S_ISDIR (info.st_mode) && ::access (runtime, W_OK) == 0)
                    return runtime;
            }

            // Not TMPDIR: every tap of the user has to find the same folder, whatever its host set.
            const auto folder = "/tmp/tidelark-tap-" + juce::String ((int) ::getuid());

            ::mkdir (folder.toRawUTF8(), 0700);

            // Somebody else's folder (or a link planted to one) would let them take our ids.
            struct stat info {};

            if (::lstat (folder.toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode)
                || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
                return {};

            return folder;
        }
    } // namespace

    IdLock::Outcome IdLock::tryTake (const wire::TapId& id)
    {
        release();

        const auto folder = lockFolder();

        if (folder.isEmpty())
            return Outcome::unavailable;

        const auto path = folder + "/tidelark-tap-" + wire::idToText (id) + ".lock";

        // The holder deletes its file as it lets go, so a file can be replaced between our open
        // and our lock: the lock counts only while the path still names the file locked.
        for (int attempt = 0; attempt < 8; ++attempt)
        {
            const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

            if (fd < 0)
                return Outcome::unavailable;

            if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
            {
                const int error = errno;
                ::close (fd);
                return error == EWOULDBLOCK ? Outcome::taken : Outcome::unavailable;
            }

            struct stat opened {}, named {};

            if (::fstat (fd, &opened) == 0 && ::stat (path.toRawUTF8(), &named) == 0
                && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
            {
                held = true;
                handle = fd;
                name = path;
                return Outcome::held;
            }

            ::close (fd);
        }

        return Outcome::unavailable;
    }

    void IdLock::release()
    {
        if (! held)
            return;

        // Deleted while still locked, so that nobody else can be holding this very file.
        ::unlink (name.toRawUTF8());
        ::close ((int) handle);
        held = false;
        handle = 0;
        name.clear();
    }
} // namespace tap
