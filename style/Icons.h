#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The pictograms: nine embedded SVG outline icons, parsed once into a cache keyed by icon key
    and recoloured on a copy at every draw, plus the code-drawn sliders pictogram.
    Message thread only. */

/** The cached drawable for a key, parsed from `svgText` the first time; nullptr if it failed. */
juce::Drawable* getIconDrawable (const juce::String& key, const char* svgText);

/** Draws an icon, fitted and centred into `area`, in `colour`. */
void drawIcon (const juce::String& key, const char* svgText, juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);

void drawMicIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawWaveIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawNoteIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawBroadcastIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawHeadphonesIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawDotsIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawDiskIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawFolderIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawResetIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);
void drawSlidersIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);

/** The icon of a toolbar button, by its component ID; nothing for other IDs. */
void drawToolbarIcon (const juce::String& componentId, juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);

/** The icon of a channel role; nothing for roles without one. */
void drawRoleIcon (int role, juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);

/** Empties the cache; called at shutdown, before the window goes. */
void clearIconCache();

/** How many SVG documents have been parsed so far (for tests). */
int getIconParseCount();
