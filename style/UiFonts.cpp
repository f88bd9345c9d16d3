#include "style/UiFonts.h"

#include "platform/Platform.h"

#if TIDELARK_EMBEDDED_FONTS
 #include "TideLarkFonts.h"
#endif

namespace uifonts
{
    namespace
    {
        uint32_t bigEndian32 (const uint8_t* p) { return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3]; }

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
            return makeFaces (TideLarkFonts::NotoSansCJKscRegular_otf, (size_t) TideLarkFonts::NotoSansCJKscRegular_otfSize,
                              TideLarkFonts::NotoSansCJKscBold_otf, (size_t) TideLarkFonts::NotoSansCJKscBold_otfSize);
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
