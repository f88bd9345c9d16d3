/*
 * Loads and saves small JSON values. The path from file goes to read or write, and getNumber picks
 * single numbers out of the result; its fallback also covers the void that a failed read returns.
 */
#include "app/SettingsFile.h"

#include "platform/Platform.h"

#include <cmath>

namespace settings
{
    juce::File file (const juce::String& name)
    {
        return platform::getSettingsFolder().getChildFile (name);
    }

    juce::var read (const juce::File& f)
    {
        if (! f.existsAsFile())
            return {};

        juce::var result;

        if (juce::JSON::parse (f.loadFileAsString(), result).failed())
            return {};

        return result;
    }

    bool write (const juce::File& f, const juce::var& value)
    {
        if (! f.getParentDirectory().createDirectory())
            return false;

        // An early return leaves the target untouched, and the destructor removes the temporary
        // file. The inner block closes the stream before the replacement.
        juce::TemporaryFile temp (f);
        {
            juce::FileOutputStream out (temp.getFile());

            if (! out.openedOk() || ! out.writeText (juce::JSON::toString (value, false), false, false, "\r\n"))
                return false;

            out.flush();

            if (out.getStatus().failed())
                return false;
        }

        return temp.overwriteTargetFileWithTemporary();
    }

    double getNumber (const juce::var& object, const juce::Identifier& key, double fallback)
    {
        const auto& value = object[key];

        // A bool or a string would convert silently, so the type is checked first: "12" gives the
        // fallback.
        if (! (value.isInt() || value.isInt64() || value.isDouble()))
            return fallback;

        const double number = value;
        return std::isfinite (number) ? number : fallback;
    }
} // namespace settings
