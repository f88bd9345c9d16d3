#pragma once

#include <juce_core/juce_core.h>

namespace platform
{
    /** A string of the system's wide (UTF-16) text. */
    inline juce::String fromWide (const wchar_t* text)
    {
        return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)));
    }
} // namespace platform
