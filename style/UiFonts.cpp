#include "style/UiFonts.h"

#include "platform/Fonts.h"

#include <algorithm>
#include <vector>

#if TIDELARK_EMBEDDED_FONTS
 #include "TideLarkFonts.h"
#endif

namespace uifonts
{
    namespace
    {
        uint32_t bigEndian32 (const uint8_t* p) { return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3]; }
        uint16_t bigEndian16 (const uint8_t* p) { return (uint16_t) ((p[0] << 8) | p[1]); }

        /** Whether the bytes open like an OpenType or TrueType font or collection whose table
            directory lies inside them. JUCE 7 crashes on data that FreeType cannot open (it
            selects a character map on the face that failed), so nothing else is handed to it. */
        bool looksLikeFont (const void* data, size_t size)
        {
            const auto* bytes = static_cast<const uint8_t*> (data);

            if (bytes == nullptr || size < 12)
                return false;

            const auto tag = bigEndian32 (bytes);

            if (tag == 0x74746366) // "ttcf": a collection, whose first face JUCE reads
            {
                if (size < 16 || bigEndian32 (bytes + 8) == 0)
                    return false;

                const auto first = bigEndian32 (bytes + 12);
                return first < size && looksLikeFont (bytes + first, size - first);
            }

            if (tag != 0x00010000 && tag != 0x4F54544F && tag != 0x74727565) // 1.0, "OTTO", "true"
                return false;

            const size_t numTables = ((size_t) bytes[4] << 8) | bytes[5];
            return numTables > 0 && 12 + 16 * numTables <= size;
        }

        /** A face from a font file in memory, or nullptr when it cannot be read. */
        juce::Typeface::Ptr fromMemory (const void* data, size_t size)
        {
            if (! looksLikeFont (data, size))
                return nullptr;

            auto face = juce::Typeface::createSystemTypefaceFor (data, size);
            return face != nullptr && face->getName().isNotEmpty() ? face : nullptr;
        }

        /** The characters that an OpenType or TrueType file maps to a glyph of its own, read from
            its Unicode character map (format 4, the one for the basic multilingual plane), in
            ascending order; empty when the bytes hold no such map. */
        std::vector<juce::juce_wchar> charactersOf (const void* data, size_t size)
        {
            std::vector<juce::juce_wchar> found;

            if (! looksLikeFont (data, size) || bigEndian32 (static_cast<const uint8_t*> (data)) == 0x74746366)
                return found;

            const auto* bytes = static_cast<const uint8_t*> (data);
            const auto inside = [size] (size_t offset, size_t length) { return offset <= size && length <= size - offset; };
            const size_t numTables = bigEndian16 (bytes + 4);
            size_t cmap = 0;

            for (size_t i = 0; i < numTables; ++i)
                if (bigEndian32 (bytes + 12 + 16 * i) == 0x636D6170) // "cmap"
                    cmap = bigEndian32 (bytes + 12 + 16 * i + 8);

            if (cmap == 0 || ! inside (cmap, 4) || ! inside (cmap + 4, 8 * (size_t) bigEndian16 (bytes + cmap + 2)))
                return found;

            for (size_t i = 0; i < bigEndian16 (bytes + cmap + 2); ++i)
            {
                const auto* record = bytes + cmap + 4 + 8 * i;
                const auto platform = bigEndian16 (record), encoding = bigEndian16 (record + 2);

                if (! (platform == 0 || (platform == 3 && encoding == 1)))
                    continue;

                const size_t table = cmap + bigEndian32 (record + 4);

                if (! inside (table, 14) || bigEndian16 (bytes + table) != 4)
                    continue;

                const size_t segments = bigEndian16 (bytes + table + 6) / 2;
                const size_t ends = table + 14, starts = ends + 2 * segments + 2;
                const size_t deltas = starts + 2 * segments, rangeOffsets = deltas + 2 * segments;

                if (! inside (ends, 8 * segments + 2))
                    continue;

                for (size_t s = 0; s < segments; ++s)
                {
                    const auto first = bigEndian16 (bytes + starts + 2 * s), last = bigEndian16 (bytes + ends + 2 * s);
                    const auto delta = bigEndian16 (bytes + deltas + 2 * s), rangeOffset = bigEndian16 (bytes + rangeOffsets + 2 * s);

                    for (uint32_t c = first; c <= last && c != 0xFFFF; ++c)
                    {
                        // idRangeOffset counts from its own place in the table, into glyphIdArray.
                        const size_t at = rangeOffsets + 2 * s + rangeOffset + 2 * (c - first);
                        uint16_t glyph = 0;

                        if (rangeOffset == 0)
                            glyph = (uint16_t) (c + delta);
                        else if (inside (at, 2) && bigEndian16 (bytes + at) != 0)
                            glyph = (uint16_t) (bigEndian16 (bytes + at) + delta);

                        if (glyph != 0)
                            found.push_back ((juce::juce_wchar) c);
                    }
                }

                std::sort (found.begin(), found.end());
                found.erase (std::unique (found.begin(), found.end()), found.end());
                return found;
            }

            return found;
        }

        /** Draws a few characters from a symbol face and everything else from a text face.

            Text is always laid out by the text face, so everything but the symbols keeps exactly
            the place it had; each symbol then takes its glyph and advance from the symbol face,
            and what follows moves by the difference. Both are looked up once, when the face is
            made. The symbol face's glyph numbers carry a tag bit, so that the two faces' numbers
            never collide. */
        class FaceWithSymbols final : public juce::Typeface
        {
        public:
            FaceWithSymbols (juce::Typeface::Ptr textFace, juce::Typeface::Ptr symbolFace, const std::vector<juce::juce_wchar>& held)
                : juce::Typeface (textFace->getName(), textFace->getStyle()),
                  text (std::move (textFace)), symbols (std::move (symbolFace))
            {
                for (auto c : held)
                {
                    juce::Array<int> glyphs;
                    juce::Array<float> offsets;
                    symbols->getGlyphPositions (juce::String::charToString (c), glyphs, offsets);

                    if (glyphs.size() == 1 && offsets.size() == 2 && (glyphs[0] & symbolTag) == 0)
                        symbolGlyphs.push_back ({ c, glyphs[0] | symbolTag, offsets[1] - text->getStringWidth (juce::String::charToString (c)) });
                }
            }

            float getAscent() const override                               { return text->getAscent(); }
            float getDescent() const override                              { return text->getDescent(); }
            float getHeightToPointsFactor() const override                 { return text->getHeightToPointsFactor(); }
            bool isHinted() const override                                 { return text->isHinted(); }
            bool isSuitableForFont (const juce::Font& font) const override { return text->isSuitableForFont (font); }

            float getStringWidth (const juce::String& s) override
            {
                auto width = text->getStringWidth (s);

                for (auto p = s.getCharPointer(); ! p.isEmpty();)
                    if (const auto* symbol = findSymbol (p.getAndAdvance()))
                        width += symbol->extraAdvance;

                return width;
            }

            void getGlyphPositions (const juce::String& s, juce::Array<int>& glyphs, juce::Array<float>& offsets) override
            {
                const auto firstGlyph = glyphs.size(), firstOffset = offsets.size();
                text->getGlyphPositions (s, glyphs, offsets);

                if (glyphs.size() - firstGlyph != s.length() || offsets.size() - firstOffset != s.length() + 1)
                    return;

                float shift = 0.0f;
                int i = 0;

                for (auto p = s.getCharPointer(); ! p.isEmpty(); ++i)
                {
                    if (const auto* symbol = findSymbol (p.getAndAdvance()))
                    {
                        glyphs.set (firstGlyph + i, symbol->glyph);
                        shift += symbol->extraAdvance;
                    }

                    if (shift != 0.0f)
                        offsets.getReference (firstOffset + i + 1) += shift;
                }
            }

            bool getOutlineForGlyph (int glyph, juce::Path& path) override
            {
                return (glyph & symbolTag) != 0 ? symbols->getOutlineForGlyph (glyph & ~symbolTag, path)
                                                : text->getOutlineForGlyph (glyph, path);
            }

            juce::EdgeTable* getEdgeTableForGlyph (int glyph, const juce::AffineTransform& transform, float fontHeight) override
            {
                return (glyph & symbolTag) != 0 ? symbols->getEdgeTableForGlyph (glyph & ~symbolTag, transform, fontHeight)
                                                : text->getEdgeTableForGlyph (glyph, transform, fontHeight);
            }

            /** Whether the symbol face draws any character at all. */
            bool drawsSymbols() const noexcept { return ! symbolGlyphs.empty(); }

        private:
            static constexpr int symbolTag = 1 << 30;

            struct SymbolGlyph
            {
                juce::juce_wchar character;
                int glyph;
                float extraAdvance; // the symbol face's advance less the text face's
            };

            juce::Typeface::Ptr text, symbols;
            std::vector<SymbolGlyph> symbolGlyphs; // in the order of their characters

            const SymbolGlyph* findSymbol (juce::juce_wchar c) const noexcept
            {
                if (symbolGlyphs.empty() || c < symbolGlyphs.front().character || c > symbolGlyphs.back().character)
                    return nullptr;

                const auto found = std::lower_bound (symbolGlyphs.begin(), symbolGlyphs.end(), c,
                                                     [] (const SymbolGlyph& g, juce::juce_wchar x) { return g.character < x; });
                return found != symbolGlyphs.end() && found->character == c ? &*found : nullptr;
            }
        };

        Faces preferredSystemFaces()
        {
            static const juce::String preferred ("Microsoft YaHei UI");

            if (! juce::Font::findAllTypefaceNames().contains (preferred))
                return {};

            auto regular = juce::Typeface::createSystemTypefaceFor (juce::Font (preferred, "Regular", 14.0f));
            auto bold = juce::Typeface::createSystemTypefaceFor (juce::Font (preferred, "Bold", 14.0f));
            return { regular, bold != nullptr ? bold : regular };
        }

        Faces embeddedFaces()
        {
           #if TIDELARK_EMBEDDED_FONTS
            auto faces = makeFaces (TideLarkFonts::NotoSansCJKscRegular_otf, (size_t) TideLarkFonts::NotoSansCJKscRegular_otfSize,
                                    TideLarkFonts::NotoSansCJKscBold_otf, (size_t) TideLarkFonts::NotoSansCJKscBold_otfSize);

           #if TIDELARK_KEY_SYMBOL_FONTS
            // The key symbols are fitted to the Noto faces, and to no stand-in.
            if (faces.regular->getName() == "Noto Sans CJK SC")
            {
                const bool hasBold = faces.bold != faces.regular;
                faces.regular = withSymbols (faces.regular, TideLarkFonts::KeySymbolsRegular_ttf, (size_t) TideLarkFonts::KeySymbolsRegular_ttfSize);
                faces.bold = hasBold ? withSymbols (faces.bold, TideLarkFonts::KeySymbolsBold_ttf, (size_t) TideLarkFonts::KeySymbolsBold_ttfSize)
                                     : faces.regular;
            }
           #endif

            return faces;
           #else
            return makeFaces (nullptr, 0, nullptr, 0);
           #endif
        }

        /** The framework's default look, which only answers fonts with the interface's faces. */
        class FontResolver : public juce::LookAndFeel_V4
        {
        public:
            juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override
            {
                if (font.getTypefaceName() == juce::Font::getDefaultSansSerifFontName())
                {
                    const auto& faces = getFaces();
                    return font.isBold() ? faces.bold : faces.regular;
                }

                return juce::LookAndFeel_V4::getTypefaceForFont (font);
            }
        };
    } // namespace

    Faces makeFaces (const void* regularData, size_t regularSize, const void* boldData, size_t boldSize)
    {
        if (auto regular = fromMemory (regularData, regularSize))
        {
            auto bold = fromMemory (boldData, boldSize);
            return { regular, bold != nullptr ? bold : regular };
        }

        juce::MemoryBlock data;

        if (platform::getChineseFontFile().loadFileAsData (data))
            if (auto face = fromMemory (data.getData(), data.getSize()))
                return { face, face };

        // Without any Chinese face, Latin text at least stays readable.
        auto plain = juce::Font::getDefaultTypefaceForFont (juce::Font (14.0f));
        auto bold = juce::Font::getDefaultTypefaceForFont (juce::Font (14.0f, juce::Font::bold));
        return { plain, bold != nullptr ? bold : plain };
    }

    juce::Typeface::Ptr withSymbols (juce::Typeface::Ptr text, const void* symbolData, size_t symbolSize)
    {
        auto held = charactersOf (symbolData, symbolSize);

        if (text == nullptr || held.empty())
            return text;

        if (auto symbols = fromMemory (symbolData, symbolSize))
        {
            juce::ReferenceCountedObjectPtr<FaceWithSymbols> face (new FaceWithSymbols (text, std::move (symbols), held));

            if (face->drawsSymbols())
                return face;
        }

        return text;
    }

    const Faces& getFaces()
    {
        static const Faces faces = []
        {
            auto system = preferredSystemFaces();
            return system.regular != nullptr ? system : embeddedFaces();
        }();

        return faces;
    }

    void install()
    {
        static FontResolver resolver;

        if (&juce::LookAndFeel::getDefaultLookAndFeel() != &resolver)
        {
            juce::LookAndFeel::setDefaultLookAndFeel (&resolver);
            juce::Typeface::clearTypefaceCache();
        }
    }
} // namespace uifonts
