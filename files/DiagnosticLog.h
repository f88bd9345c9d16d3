#pragma once

#include <juce_core/juce_core.h>

/** Plain-text diagnostic logs in the platform's diagnostics folder.

    Each call opens the file for appending, writes and closes it again. A file that cannot be
    opened is skipped silently, and so is every line when there is no private folder for them.
*/
namespace diagnostics
{
    constexpr const char* audioLogName = "tidelark_audio_diag.log";

    /** Appends text as it stands (include the line break). */
    void append (const juce::String& fileName, const juce::String& text);

    /** Starts the file afresh with `text`. */
    void replace (const juce::String& fileName, const juce::String& text);

    /** True when the high-rate logs (a line per mouse event or per refresh) are switched on,
        with the environment variable TIDELARK_DIAGNOSTICS=1. Read once. */
    bool highRateEnabled();

    /** The log file's full path; an invalid File when there is no folder for the logs. */
    juce::File logFile (const juce::String& fileName);
} // namespace diagnostics
