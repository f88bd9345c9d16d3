#pragma once

#include <juce_core/juce_core.h>

/** The small JSON settings files in the settings folder.

    Files are read only when they exist; anything that is not valid JSON reads as void. They are
    written whole, as JUCE's multi-line JSON with CR LF line ends and no byte-order mark, into a
    temporary file beside the target that then replaces it, so a failed write never loses what
    was saved before.
*/
namespace settings
{
    /** The file's path in the settings folder. */
    juce::File file (const juce::String& name);

    /** The parsed contents, or void for a missing or malformed file. */
    juce::var read (const juce::File& f);

    /** Writes `value`; false when the folder or the file could not be written. */
    bool write (const juce::File& f, const juce::var& value);

    /** A number property: its value, or `fallback` when missing, not a number, or not finite. */
    double getNumber (const juce::var& object, const juce::Identifier& key, double fallback);
} // namespace settings
