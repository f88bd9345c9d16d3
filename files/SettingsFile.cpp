#include "files/SettingsFile.h"

#include "platform/Paths.h"

#include <cmath>
#include <limits>

namespace settings
{
    juce::File file (const juce::String& name)
    {
        return platform::getSettingsFolder().getChildFile (name);
    }

    namespace
    {
        bool isDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }

        /** Skips a number's characters; false when JUCE's parser could not read it whole. Its
            integer part goes through a 64-bit integer that must not overflow, and its exponent
            through an int. */
        bool skipNumber (juce::String::CharPointerType& p)
        {
            if (*p == '-')
                ++p;

            int integerDigits = 0, exponentDigits = 0;

            for (; isDigit (*p); ++p)
                ++integerDigits;

            if (*p == '.')
                for (++p; isDigit (*p); ++p) {}

            if (*p == 'e' || *p == 'E')
            {
                ++p;

                if (*p == '-' || *p == '+')
                    ++p;

                for (; isDigit (*p); ++p)
                    ++exponentDigits;
            }

            return integerDigits <= maxIntegerDigits && exponentDigits <= maxExponentDigits;
        }

        /** True when brackets outside strings nest deeper than the limit, or a number is too
            long to be read whole. */
        bool exceedsLimits (const juce::String& text)
        {
            // The parser takes strings in single quotes as well as double, so a string ends only
            // at the quote that opened it.
            int depth = 0;
            bool inString = false, escaped = false;
            juce::juce_wchar quote = 0;

            for (auto p = text.getCharPointer(); ! p.isEmpty();)
            {
                const auto c = *p;

                if (! inString && (c == '-' || isDigit (c)))
                {
                    if (! skipNumber (p))
                        return true;

                    continue;
                }

                ++p;

                if (inString)
                {
                    if (escaped)
                        escaped = false;
                    else if (c == '\\')
                        escaped = true;
                    else if (c == quote)
                        inString = false;
                }
                else if (c == '"' || c == '\'')
                {
                    inString = true;
                    quote = c;
                }
                else if (c == '[' || c == '{')
                {
                    if (++depth > maxNesting)
                        return true;
                }
                else if (c == ']' || c == '}')
                {
                    --depth;
                }
            }

            return false;
        }
    } // namespace

    juce::var parse (const juce::String& text)
    {
        if (exceedsLimits (text))
            return {};

        juce::var result;

        if (juce::JSON::parse (text, result).failed())
            return {};

        return result;
    }

    juce::var read (const juce::File& f)
    {
        // A missing file, a pipe, a device or a file far beyond any save reads as malformed;
        // nothing here waits for a writer or reads without end.
        const auto bytes = platform::readRegularFile (f, (size_t) maxFileBytes);

        if (! bytes)
            return {};

        return parse (juce::String::createStringFromData (bytes->getData(), (int) bytes->getSize()));
    }

    bool write (const juce::File& f, const juce::var& value)
    {
        if (! f.getParentDirectory().createDirectory())
            return false;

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

        if (! (value.isInt() || value.isInt64() || value.isDouble()))
            return fallback;

        const double number = value;
        return std::isfinite (number) ? number : fallback;
    }

    std::optional<double> findNumber (const juce::var& object, const juce::Identifier& key)
    {
        const auto& value = object[key];

        if (! (value.isInt() || value.isInt64() || value.isDouble()))
            return std::nullopt;

        const double number = value;

        if (! std::isfinite (number))
            return std::nullopt;

        return number;
    }

    std::optional<int> findInteger (const juce::var& object, const juce::Identifier& key)
    {
        const auto& value = object[key];

        if (value.isBool())
            return (bool) value ? 1 : 0;

        const auto number = findNumber (object, key);

        if (! number || std::abs (*number) > (double) std::numeric_limits<int>::max())
            return std::nullopt;

        return (int) *number;
    }
} // namespace settings
