/*
 * Appends text to named logs in the diagnostics folder. Each call opens and closes the file
 * itself, and a log that cannot be opened is skipped.
 */
#include "app/DiagnosticLog.h"

#include "platform/Platform.h"

#include <cstdio>

namespace diagnostics
{
    juce::File logFile (const juce::String& fileName)
    {
        return platform::getDiagnosticsFolder().getChildFile (fileName);
    }

    void append (const juce::String& fileName, const juce::String& text)
    {
        // Binary append creates a missing file and keeps line ends as given.
        if (auto* file = std::fopen (logFile (fileName).getFullPathName().toRawUTF8(), "ab"))
        {
            std::fwrite (text.toRawUTF8(), 1, text.getNumBytesAsUTF8(), file);
            std::fclose (file);
        }
    }
} // namespace diagnostics
