#pragma once

#include "files/SettingsFile.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

/** Shared by the fuzz programs: a settings folder of the process's own, and the input handed to
    the app's readers exactly as they would find it on disk. */
namespace fuzzing
{
    /** Points XDG_CONFIG_HOME and TMPDIR at a fresh folder, removed again when the process exits. */
    inline void useOwnSettingsFolder()
    {
        struct Folder
        {
            Folder()
            {
                root.createDirectory();
                setenv ("XDG_CONFIG_HOME", root.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
                setenv ("TMPDIR", root.getFullPathName().toRawUTF8(), 1);
            }

            ~Folder() { root.deleteRecursively(); }

            juce::File root { juce::File::createTempFile ("tidelark-fuzz") };
        };

        static Folder folder;
    }

    /** Writes the bytes as the settings file `name`; an empty input leaves no file at all. */
    inline juce::File writeSettingsFile (const char* name, const uint8_t* data, size_t size)
    {
        useOwnSettingsFolder();
        const auto f = settings::file (name);
        f.getParentDirectory().createDirectory();

        if (size == 0)
        {
            f.deleteFile();
            return f;
        }

        // Written in place: the readers are under test here, not the writer.
        auto* out = std::fopen (f.getFullPathName().toRawUTF8(), "wb");

        if (out == nullptr || std::fwrite (data, 1, size, out) != size || std::fclose (out) != 0)
            std::abort();

        return f;
    }

    /** Stops the run when a reader breaks a promise it makes about its result. */
    inline void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    /** The same, naming the promise, for the targets whose findings are not plain from the input. */
    inline void require (bool condition, const char* promise)
    {
        if (! condition)
        {
            std::fprintf (stderr, "broken promise: %s\n", promise);
            std::abort();
        }
    }
} // namespace fuzzing
