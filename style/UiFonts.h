#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The interface's typefaces.

    The interface names no typeface: its fonts ask for the default sans-serif face, regular or
    bold. JUCE resolves every font through the framework's default look-and-feel, so a small
    look-and-feel that answers with these faces becomes the default; it draws nothing
    differently from the framework's own.

    The faces are, in order of preference: "Microsoft YaHei UI" where it is installed; the
    Simplified Chinese faces of Noto Sans CJK embedded in the program (regular and a real bold);
    and the platform's Chinese face (WenQuanYi Micro Hei on Linux, which has no bold) when the
    program was built without them. Noto Sans CJK lacks some of the key symbols that the
    interface shows (⌥, ⌃), so the embedded faces draw the key symbols from a small face of their
    own, cut out of DejaVu Sans and fitted to them. Message thread only.
*/
namespace uifonts
{
    /** A regular and a bold face; bold is the regular face where the family has no bold. */
    struct Faces
    {
        juce::Typeface::Ptr regular, bold;
    };

    /** Faces made from font files in memory; where the regular one is missing or unreadable,
        the platform's Chinese face stands in for both. */
    Faces makeFaces (const void* regularData, size_t regularSize, const void* boldData, size_t boldSize);

    /** A face that draws the characters held by a small font file in memory from that font, and
        every other character, metrics and all, from `text`; `text` itself where the file cannot
        be read or holds no character. The symbol font must share `text`'s em, ascent and descent. */
    juce::Typeface::Ptr withSymbols (juce::Typeface::Ptr text, const void* symbolData, size_t symbolSize);

    /** The interface's faces, made once, on first use. */
    const Faces& getFaces();

    /** Makes the interface's faces the answer to every font that names no typeface. */
    void install();
} // namespace uifonts
