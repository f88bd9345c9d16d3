#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** Where the program keeps its files on this system, and reading a file that may be anything. */
namespace platform
{
    /** The folder for diagnostic logs: one that only this user can open, in the system's
        temporary folder, created here when missing. An invalid File when the folder there is
        not this user's own or others may open it: then no log is written. */
    juce::File getDiagnosticsFolder();

    /** The folder that holds the settings files ("Corvane" in the user's configuration folder). */
    juce::File getSettingsFolder();

    /** The bytes of a regular file (a link counts as the file it leads to) of at most `maxBytes`;
        nothing for a folder, a pipe, a device, a socket, a larger file, or one that cannot be read.
        It never waits for a writer, never reads more than maxBytes + 1 bytes, and leaves the file
        as it is. */
    std::optional<juce::MemoryBlock> readRegularFile (const juce::File& file, size_t maxBytes);
} // namespace platform
