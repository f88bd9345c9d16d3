#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The small JSON settings files in the settings folder.

    Files are read only when they are regular files (a link counts as the file it leads to) of
    at most maxFileBytes; anything else (a pipe, a device, a huge file), like anything that is
    not valid JSON, reads as void and is left as it is, so the program starts on its defaults.
    They are written whole, as JUCE's multi-line JSON with CR LF line ends and no byte-order mark,
    into a temporary file beside the target that then replaces it, so a failed write never loses
    what was saved before.
*/
namespace settings
{
    /** The file's path in the settings folder. */
    juce::File file (const juce::String& name);

    /** The largest settings file read; a save is a few kilobytes. */
    constexpr int maxFileBytes = 4 * 1024 * 1024;

    /** The parsed contents, or void for a missing or malformed file. Text nested deeper than
        maxNesting levels, or with a number longer than the parser reads whole (an integer part
        of more than maxIntegerDigits digits, an exponent of more than maxExponentDigits),
        counts as malformed and is not handed to the parser. */
    juce::var read (const juce::File& f);

    /** The same for text. */
    juce::var parse (const juce::String& text);

    constexpr int maxNesting = 64;
    constexpr int maxIntegerDigits = 18;
    constexpr int maxExponentDigits = 4;

    /** Writes `value`; false when the folder or the file could not be written. */
    bool write (const juce::File& f, const juce::var& value);

    /** A number property: its value, or `fallback` when missing, not a number, or not finite. */
    double getNumber (const juce::var& object, const juce::Identifier& key, double fallback);

    /** True for a JSON object (JUCE counts arrays as objects too). */
    inline bool isObject (const juce::var& value) { return value.getDynamicObject() != nullptr; }

    /** A number property, or nothing when missing, not a number, or not finite. */
    std::optional<double> findNumber (const juce::var& object, const juce::Identifier& key);

    /** An integer property (a whole or decimal number, cut towards zero, or a bool), or nothing
        when missing, of another type, or out of the range of int. */
    std::optional<int> findInteger (const juce::var& object, const juce::Identifier& key);
} // namespace settings
