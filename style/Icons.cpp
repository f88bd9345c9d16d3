/*
 * Draws the interface's icons in any colour. Most come from embedded SVG text, which
 * getIconDrawable parses once per key and keeps; drawIcon then recolours a copy for each draw. The
 * toolbar and role functions only choose among the icon functions. The cache and the parse counter
 * are shared without a lock, so calls must not overlap between threads.
 */
#include "style/Icons.h"

#include "TideLarkIcons.h"

#include <map>

namespace
{
    std::map<juce::String, std::unique_ptr<juce::Drawable>>& iconCache()
    {
        static std::map<juce::String, std::unique_ptr<juce::Drawable>> cache;
        return cache;
    }

    // Counts parse attempts, failed ones included; clearing the cache does not reset it.
    int parseCount = 0;

    juce::String svgOf (const char* data, int size)
    {
        return juce::String::fromUTF8 (data, size);
    }
} // namespace

// The cache owns the result, which is valid until clearIconCache. Only the key is looked up, so a
// second text under a known key is ignored.
juce::Drawable* getIconDrawable (const juce::String& key, const char* svgText)
{
    auto& cache = iconCache();

    if (auto it = cache.find (key); it != cache.end())
        return it->second.get();

    ++parseCount;
    // Every painted part becomes opaque black, the colour a draw replaces.
    const auto text = juce::String::fromUTF8 (svgText).replace ("currentColor", "#000000");
    std::unique_ptr<juce::Drawable> drawable;

    if (auto xml = juce::parseXML (text))
        drawable = juce::Drawable::createFromSVG (*xml);

    // A failed parse is stored as null too, so a bad SVG is not parsed again at every repaint.
    return cache.emplace (key, std::move (drawable)).first->second.get();
}

void drawIcon (const juce::String& key, const char* svgText, juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    auto* drawable = getIconDrawable (key, svgText);

    if (drawable == nullptr)
        return;

    // replaceColour alters the drawable itself. Recolouring the cached one would leave no black
    // for the next draw to replace.
    auto copy = drawable->createCopy();
    copy->replaceColour (juce::Colour (0xff000000), colour);
    copy->drawWithin (g, area, juce::RectanglePlacement::centred, 1.0f);
}

// The static string converts the resource once and keeps the characters behind toRawUTF8 alive
// during the call.
#define TIDELARK_ICON(function, key, resource) \
    void function (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour) \
    { \
        static const auto svg = svgOf (TideLarkIcons::resource, TideLarkIcons::resource##Size); \
        drawIcon (key, svg.toRawUTF8(), g, area, colour); \
    }

TIDELARK_ICON (drawMicIcon, "mic", mic_svg)
TIDELARK_ICON (drawWaveIcon, "wave", wave_svg)
TIDELARK_ICON (drawNoteIcon, "note", musicnoteoutline_svg)
TIDELARK_ICON (drawBroadcastIcon, "broadcast", podcastoutline_svg)
TIDELARK_ICON (drawHeadphonesIcon, "headphones", headphones2outline_svg)
TIDELARK_ICON (drawDotsIcon, "dots", dotshorizontal_svg)
TIDELARK_ICON (drawDiskIcon, "disk", save_svg)
TIDELARK_ICON (drawFolderIcon, "folder", folder_svg)
TIDELARK_ICON (drawResetIcon, "reset", rotateccw_svg)

#undef TIDELARK_ICON

void drawSlidersIcon (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    const auto x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    g.setColour (colour);

    // Three rows with knobs at 62 %, 30 % and 62 % of the width. Positions scale with the area,
    // but the knobs stay 7 px wide.
    const float rows[] = { y + 0.28f * h, y + 0.50f * h, y + 0.72f * h };
    const float knobs[] = { x + 0.62f * w, x + 0.30f * w, x + 0.62f * w };

    for (int i = 0; i < 3; ++i)
    {
        g.fillRoundedRectangle (x + 0.12f * w, rows[i] - 1.0f, 0.76f * w, 2.0f, 1.0f);
        g.fillEllipse (knobs[i] - 3.5f, rows[i] - 3.5f, 7.0f, 7.0f);
    }
}

void drawToolbarIcon (const juce::String& componentId, juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    using Draw = void (*) (juce::Graphics&, juce::Rectangle<float>, juce::Colour);
    // These IDs must match the toolbar IDs in AppLookAndFeel::classify. An unknown ID draws
    // nothing.
    static const std::pair<const char*, Draw> mapping[] = {
        { "iem", drawHeadphonesIcon }, { "live", drawBroadcastIcon }, { "custom", drawDotsIcon },    { "save", drawDiskIcon },
        { "load", drawFolderIcon },    { "reset-all", drawResetIcon }, { "settings", drawSlidersIcon },
    };

    for (auto& [id, draw] : mapping)
        if (componentId == id)
            draw (g, area, colour);
}

void drawRoleIcon (int role, juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    // Roles 1 to 3 share the microphone; a role outside 1 to 6 draws nothing.
    switch (role)
    {
        case 1:
        case 2:
        case 3: drawMicIcon (g, area, colour); break;
        case 4: drawWaveIcon (g, area, colour); break;
        case 5: drawNoteIcon (g, area, colour); break;
        case 6: drawBroadcastIcon (g, area, colour); break;
        default: break;
    }
}

// Destroys the cached drawables, so pointers from getIconDrawable must not be used afterwards. The
// next draw parses again.
void clearIconCache()
{
    iconCache().clear();
}

int getIconParseCount()
{
    return parseCount;
}
