#include "link/WireProtocol.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace wire
{
    namespace
    {
        uint32_t readU32 (const uint8_t* p) noexcept
        {
            return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
        }

        uint64_t readU64 (const uint8_t* p) noexcept
        {
            return (uint64_t) readU32 (p) | ((uint64_t) readU32 (p + 4) << 32);
        }

        void writeU32 (uint8_t* p, uint32_t v) noexcept
        {
            for (int i = 0; i < 4; ++i)
                p[i] = (uint8_t) (v >> (8 * i));
        }

        void writeU64 (uint8_t* p, uint64_t v) noexcept
        {
            writeU32 (p, (uint32_t) v);
            writeU32 (p + 4, (uint32_t) (v >> 32));
        }

        bool isSpace (juce::juce_wchar c) noexcept
        {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        }

        bool isDigit (juce::juce_wchar c) noexcept { return c >= '0' && c <= '9'; }
    } // namespace

    //==============================================================================
    float AudioDatagram::sample (int index) const noexcept
    {
        auto bits = readU32 (samples + 4 * index);
        float value;
        std::memcpy (&value, &bits, sizeof (value));
        return value;
    }

    std::optional<AudioDatagram> parseAudioDatagram (const void* data, size_t size) noexcept
    {
        auto* p = static_cast<const uint8_t*> (data);

        if (p == nullptr || size < (size_t) audioHeaderSize)
            return std::nullopt;

        if (readU32 (p) != audioMagic || p[4] != audioVersion)
            return std::nullopt;

        const auto frames = readU32 (p + 36);
        const auto channels = (int) p[22];

        if (frames > (uint32_t) maxFramesPerDatagram || (channels != 1 && channels != 2))
            return std::nullopt;

        if (size < (size_t) audioHeaderSize + 4u * frames * (uint32_t) channels)
            return std::nullopt;

        AudioDatagram d;
        std::memcpy (d.id.data(), p + 6, d.id.size());
        d.channels = channels;
        d.sampleRate = readU32 (p + 24);
        d.sequence = readU64 (p + 28);
        d.frames = (int) frames;
        d.samples = p + audioHeaderSize;
        return d;
    }

    size_t writeAudioDatagram (void* dest, size_t capacity, const TapId& id, int channels, uint32_t sampleRate,
                               uint64_t sequence, const float* interleaved, int frames) noexcept
    {
        const auto total = (size_t) audioHeaderSize + 4u * (size_t) frames * (size_t) channels;

        if (dest == nullptr || frames < 0 || channels < 0 || total > capacity)
            return 0;

        auto* p = static_cast<uint8_t*> (dest);
        std::memset (p, 0, audioHeaderSize);
        writeU32 (p, audioMagic);
        p[4] = (uint8_t) audioVersion;
        std::memcpy (p + 6, id.data(), id.size());
        p[22] = (uint8_t) channels;
        writeU32 (p + 24, sampleRate);
        writeU64 (p + 28, sequence);
        writeU32 (p + 36, (uint32_t) frames);

        for (int i = 0; i < frames * channels; ++i)
        {
            uint32_t bits;
            std::memcpy (&bits, interleaved + i, sizeof (bits));
            writeU32 (p + audioHeaderSize + 4 * i, bits);
        }

        return total;
    }

    //==============================================================================
    juce::String idToText (const TapId& id)
    {
        static constexpr char digits[] = "0123456789abcdef";
        char text[33];

        for (size_t i = 0; i < id.size(); ++i)
        {
            text[2 * i] = digits[id[i] >> 4];
            text[2 * i + 1] = digits[id[i] & 0x0f];
        }

        text[32] = 0;
        return juce::String (text);
    }

    TapId textToId (const juce::String& text)
    {
        TapId id {};
        const auto length = text.length();

        for (int i = 0; i < 32; i += 2)
        {
            uint32_t value = 0;

            for (int j = i; j < i + 2 && j < length; ++j)
            {
                const auto digit = juce::CharacterFunctions::getHexDigitValue (text[j]);

                if (digit >= 0)
                    value = (value << 4) | (uint32_t) digit;
            }

            id[(size_t) (i / 2)] = (uint8_t) value;
        }

        return id;
    }

    juce::StringArray tokenise (const juce::String& text)
    {
        juce::StringArray tokens;
        tokens.addTokens (text, " \t\r\n", "\"");
        return tokens;
    }

    int parseInt (const juce::String& text) noexcept
    {
        auto p = text.getCharPointer();

        while (isSpace (*p))
            ++p;

        bool negative = false;

        if (*p == '-' || *p == '+')
            negative = (p.getAndAdvance() == '-');

        long long value = 0;

        for (; isDigit (*p); ++p)
            value = std::min (value * 10 + (*p - '0'), (long long) INT_MAX + 1);

        if (negative)
            return (int) -value;

        return (int) std::min (value, (long long) INT_MAX);
    }

    /** The decimal rule's number, or nothing when the text has no digits where one begins. */
    static std::optional<double> readDecimal (const juce::String& text) noexcept
    {
        // The number is the longest prefix of the form [sign] digits [. digits] [e [sign] digits].
        // Its characters are ASCII, so they stand as they are in the string's own UTF-8 and
        // from_chars reads them there, whole however long the token, independent of the C locale.
        const char* p = text.toRawUTF8();

        while (isSpace ((juce::juce_wchar) *p))
            ++p;

        bool negative = false;

        if (*p == '-' || *p == '+')
            negative = (*p++ == '-');

        const char* const start = p;
        int leadingDigits = 0;  // digits before the point, from the first non-zero one
        int leadingZeros = 0;   // zeros after the point before the first non-zero digit
        bool anyDigits = false, nonZero = false;

        for (; isDigit ((juce::juce_wchar) *p); ++p, anyDigits = true)
            if ((nonZero = nonZero || *p != '0'))
                ++leadingDigits;

        if (*p == '.')
            for (++p; isDigit ((juce::juce_wchar) *p); ++p, anyDigits = true)
                if (! (nonZero = nonZero || *p != '0'))
                    ++leadingZeros;

        if (! anyDigits)
            return std::nullopt;

        long long exponent = 0;

        if (*p == 'e' || *p == 'E')
        {
            const char* e = p + 1;
            const bool negativeExponent = *e == '-';

            if (*e == '-' || *e == '+')
                ++e;

            if (isDigit ((juce::juce_wchar) *e))
            {
                for (; isDigit ((juce::juce_wchar) *e); ++e)
                    exponent = std::min (exponent * 10 + (*e - '0'), 1000000000LL);

                if (negativeExponent)
                    exponent = -exponent;

                p = e;
            }
        }

        double value = 0.0;
        const auto result = std::from_chars (start, p, value);

        if (result.ec == std::errc::result_out_of_range)
        {
            // Like strtod: overflow saturates, underflow goes to zero. The decimal exponent of
            // the first significant digit tells which of the two it is.
            const long long magnitude = exponent + (leadingDigits > 0 ? leadingDigits - 1 : -(leadingZeros + 1));
            value = magnitude >= 0 ? HUGE_VAL : 0.0;
        }

        return negative ? -value : value;
    }

    double parseDouble (const juce::String& text) noexcept
    {
        return readDecimal (text).value_or (0.0);
    }

    std::optional<float> parseStreamGainDb (const juce::String& text) noexcept
    {
        const auto value = readDecimal (text);

        if (! value || ! std::isfinite (*value))
            return std::nullopt;

        // Held in double first: a finite double can still lie beyond the range of float.
        return (float) juce::jlimit ((double) minStreamGainDb, (double) maxStreamGainDb, *value);
    }

    std::optional<juce::String> decodeText (const void* data, int size)
    {
        if (size <= 0)
            return juce::String();

        auto* text = static_cast<const char*> (data);

        if (! juce::CharPointer_UTF8::isValidString (text, size))
            return std::nullopt;

        return juce::String (juce::CharPointer_UTF8 (text), juce::CharPointer_UTF8 (text + size));
    }

    //==============================================================================
    juce::String makeStreamGainMessage (const juce::String& idText, double gainDb)
    {
        char value[64];
        std::snprintf (value, sizeof (value), "%.2f", gainDb);
        return "SET_STREAM_GAIN " + idText + " " + juce::String (value);
    }

    juce::String makeSetBlockMessage (int frames)
    {
        return "SET_BLOCK " + juce::String (frames);
    }

    juce::String makeAppAliveMessage()
    {
        return "APPALIVE";
    }

    //==============================================================================
    juce::String makeNameMessage (const juce::String& idText, const juce::String& name, int port)
    {
        return "NAME " + idText + " " + name + " " + juce::String (port);
    }

    juce::String makeBroadcastMessage (const juce::String& idText)
    {
        return "BROADCAST " + idText;
    }

    juce::String makeRoleMessage (const juce::String& idText, int role)
    {
        return "ROLE " + idText + " " + juce::String (role);
    }

    juce::String makeByeMessage (const juce::String& idText)
    {
        return "BYE " + idText;
    }

    juce::String makeLevelMessage (const juce::String& idText, double leftDb, double rightDb)
    {
        // Taps run inside other programs, whose C locale may write a decimal comma.
        auto fixed1 = [] (double value)
        {
            char text[64];
            const auto result = std::to_chars (text, text + sizeof (text), std::isfinite (value) ? value : -120.0,
                                               std::chars_format::fixed, 1);
            return juce::String (text, (size_t) (result.ptr - text));
        };

        return "LVL " + idText + " " + fixed1 (leftDb) + " " + fixed1 (rightDb);
    }

    juce::String makeHostBlockMessage (const juce::String& idText, int frames)
    {
        return "HOSTBLOCK " + idText + " " + juce::String (frames);
    }
} // namespace wire
