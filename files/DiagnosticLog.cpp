/*
 * Resolves a log name to a path in the diagnostics folder and writes text there in one
 * open-write-close pass; append and replace differ only in the fopen mode they hand to writeTo.
 */
#include "files/DiagnosticLog.h"

#include "platform/Paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace diagnostics
{
    juce::File logFile (const juce::String& fileName)
    {
        const auto folder = platform::getDiagnosticsFolder();
        // The empty File is passed on unchanged because writeTo tests for it.
        return folder == juce::File() ? juce::File() : folder.getChildFile (fileName);
    }

    namespace
    {
        void writeTo (const juce::String& fileName, const juce::String& text, const char* mode)
        {
            const auto target = logFile (fileName);

            if (target == juce::File())
                return;

            if (auto* file = std::fopen (target.getFullPathName().toRawUTF8(), mode))
            {
                std::fwrite (text.toRawUTF8(), 1, text.getNumBytesAsUTF8(), file);
                std::fclose (file);
            }
        }
    } // namespace

    void append (const juce::String& fileName, const juce::String& text)
    {
        // Binary mode keeps line breaks as given; text mode on Windows would expand LF to CR LF.
        writeTo (fileName, text, "ab");
    }

    void replace (const juce::String& fileName, const juce::String& text)
    {
        writeTo (fileName, text, "wb");
    }

    bool highRateEnabled()
    {
        // Only the exact text 1 counts: "true" or "01" leaves it off.
        static const bool enabled = [] { auto* v = std::getenv ("TIDELARK_DIAGNOSTICS"); return v != nullptr && std::strcmp (v, "1") == 0; }();
        return enabled;
    }
} // namespace diagnostics
