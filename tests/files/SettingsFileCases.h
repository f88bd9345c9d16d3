#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

/** Every settings file with the program's own writer and reader for it.

    A save is numbered: the writer puts its number into a value of the file, and the reader
    gives it back, or nothing when the program's reader did not take the file (it then runs on
    its defaults). The settings folder is the one in XDG_CONFIG_HOME at the time of the call.
*/
namespace settingsfiles
{
    struct Case
    {
        const char* fileName;

        /** Saves through the program's writer, as save number `generation` (0 … 71,999). */
        std::function<void (int generation)> write;

        /** Reads through the program's reader: the save's number, or nothing. */
        std::function<std::optional<int>()> read;
    };

    /** The objects the writers and readers work with (a receiver on free ports, an engine,
        pages, one channel) and a case for each settings file. Message thread only. */
    class Program
    {
    public:
        Program();
        ~Program();

        const std::vector<Case>& cases() const { return list; }
        const Case* find (const juce::String& fileName) const;

    private:
        struct Objects;
        std::unique_ptr<Objects> objects;
        std::vector<Case> list;
    };
} // namespace settingsfiles
