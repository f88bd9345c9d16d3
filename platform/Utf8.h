#pragma once

#include <juce_core/juce_core.h>

/** UTF-8 text (a u8"" literal, as the interface's Chinese is written in the source) as a
    juce::String: the one such helper, for every folder and for the tests. */
inline juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}
