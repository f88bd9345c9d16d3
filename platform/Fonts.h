#pragma once

#include <juce_core/juce_core.h>

/** Fonts of this system that the interface falls back to. */
namespace platform
{
    /** A font file with a face that covers Simplified Chinese, for systems without the preferred one. */
    juce::File getChineseFontFile();
} // namespace platform
