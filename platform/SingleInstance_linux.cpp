#include "platform/SingleInstance.h"

#include "platform/Paths.h"
#include "platform/PosixFolders_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace platform
{
    SingleInstanceGuard::SingleInstanceGuard (const juce::String& name)
    {
        // Only a folder that no other user can write keeps the lock file from being taken
        // over: the runtime folder, else the private temporary one, else the settings folder.
        juce::File folder;

        if (auto* runtime = std::getenv ("XDG_RUNTIME_DIR");
            runtime != nullptr && *runtime == '/' && isOwnFolder (juce::String::fromUTF8 (runtime), S_IWGRP | S_IWOTH))
        {
            folder = juce::File (juce::String::fromUTF8 (runtime));
        }
        else if (folder = getDiagnosticsFolder(); folder == juce::File())
        {
            folder = getSettingsFolder();
            folder.createDirectory();
        }

        const auto path = folder.getChildFile (name + ".lock").getFullPathName();

        // The descriptor stays open, and the lock held, until the process ends.
        const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

        if (fd < 0)
            return; // no guard to be had: behave as the only instance

        first = ::flock (fd, LOCK_EX | LOCK_NB) == 0;
    }
} // namespace platform
