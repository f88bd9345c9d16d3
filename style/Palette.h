/*
 * Each function returns an opaque colour built from a constant in alpha, red, green, blue order,
 * where the leading FF is full opacity. The functions are inline, so several sources can include
 * them without clashing, and no colour object needs initialising at start-up.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

/** The named colours the interface paints with. */
namespace Palette
{
    inline juce::Colour text() { return juce::Colour (0xFFF7F7F9); }
    inline juce::Colour textDim() { return juce::Colour (0xFFC4C6CE); }
    inline juce::Colour accent() { return juce::Colour (0xFFF0701F); }
    inline juce::Colour accentLight() { return juce::Colour (0xFFFF9636); }
    inline juce::Colour outline() { return juce::Colour (0xFF575763); }
    inline juce::Colour field() { return juce::Colour (0xFF29282D); }
    inline juce::Colour pageBackground() { return juce::Colour (0xFF2B2A2A); }
    inline juce::Colour gold() { return juce::Colour (0xFFD3AC60); }
    inline juce::Colour green() { return juce::Colour (0xFF2ECC71); }
    inline juce::Colour red() { return juce::Colour (0xFFC84B43); }
} // namespace Palette
