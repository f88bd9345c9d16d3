#pragma once

#include "platform/Utf8.h"

#include <juce_graphics/juce_graphics.h>

/** The role groups of the taps, as the strips' badges and the tap's editor show them. */
namespace roles
{
    /** The badge's label: vocal, effect, accompaniment, reference, or other. */
    inline juce::String label (int role)
    {
        switch (role)
        {
            case 1:
            case 2:
            case 3: return utf8 (u8"人声");
            case 4: return utf8 (u8"效果");
            case 5: return utf8 (u8"伴奏");
            case 6: return utf8 (u8"参考");
            default: return utf8 (u8"其他");
        }
    }

    /** The badge's colour. */
    inline juce::Colour colour (int role)
    {
        switch (role)
        {
            case 1:
            case 2:
            case 3: return juce::Colour (0xFFE69D28);
            case 4: return juce::Colour (0xFF5AA8C7);
            case 5: return juce::Colour (0xFF8F9F6A);
            case 6: return juce::Colour (0xFF8F7FD0);
            default: return juce::Colour (0xFFC4C6CE);
        }
    }
} // namespace roles
