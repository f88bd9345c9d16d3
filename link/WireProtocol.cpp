/*
 * Turns received bytes and text into checked values, and builds the text messages of both sides.
 * Binary audio goes through parseAudioDatagram(), which yields a view that sample() decodes on
 * demand. Control bytes go through decodeText() to a string, which readMixerMessage() splits into
 * tokens and reads with the number rules below. A tap's own messages are worded in tapMessage and
 * only converted here, so their text is defined in one place. Nothing is remembered between calls.
 */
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
            // Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more
            // would be shifted into the sign bit.
            return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
        }

        uint64_t readU64 (const uint8_t* p) noexcept
        {
            return (uint64_t) readU32 (p) | ((uint64_t) readU32 (p + 4) << 32);
        }

        bool isSpace (juce::juce_wchar c) noexcept
        {
            // Form feed and vertical tab are skipped before a number, although tokenise() does not
            // split at them.
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        }

        bool isDigit (juce::juce_wchar c) noexcept { return c >= '0' && c <= '9'; }
    } // namespace

    //==============================================================================
    float AudioDatagram::sample (int index) const noexcept
    {
        // The index is not checked against the datagram: it must lie in 0 to frames * channels -
        // 1, with right samples at odd indices in stereo. Reading byte by byte is what permits the
        // unaligned pointer.
        auto bits = readU32 (samples + 4 * index);
        float value;
        std::memcpy (&value, &bits, sizeof (value));
        return value;
    }

    std::optional<AudioDatagram> parseAudioDatagram (const void* data, size_t size) noexcept
    {
        auto* p = static_cast<const uint8_t*> (data);

        // This comes first because the header fields read below reach up to byte 39.
        if (p == nullptr || size < (size_t) audioHeaderSize)
            return std::nullopt;

        if (readU32 (p) != audioMagic || p[4] != audioVersion)
            return std::nullopt;

        const auto frames = readU32 (p + 36);
        const auto channels = (int) p[22];

        // The frame count is compared while still unsigned, so a value such as 0xFFFFFFFF is
        // refused here instead of becoming -1 in the cast to int below. Zero frames pass. The
        // limit also keeps the size sum below small: at most 40 + 4 * 1024 * 2 = 8232 bytes.
        if (frames > (uint32_t) maxFramesPerDatagram || (channels != 1 && channels != 2))
            return std::nullopt;

        // Only a datagram that is too short is dropped; bytes after the last sample are ignored.
        if (size < (size_t) audioHeaderSize + 4u * frames * (uint32_t) channels)
            return std::nullopt;

        AudioDatagram d;
        std::memcpy (d.id.data(), p + 6, d.id.size());
        d.channels = channels;
        d.sampleRate = readU32 (p + 24);
        d.sequence = readU64 (p + 28);
        d.frames = (int) frames;
        // No samples are copied, so the result is usable only while the caller's buffer is alive
        // and unchanged.
        d.samples = p + audioHeaderSize;
        return d;
    }

    //==============================================================================
    juce::String idToText (const TapId& id)
    {
        char text[33];
        writeIdHex (id, text);
        return juce::String (text);
    }

    TapId textToId (const juce::String& text)
    {
        TapId id {};
        const auto length = text.length();

        // Sixteen pairs are read whatever the length, so characters after the 32nd are ignored and
        // a short text leaves the remaining bytes zero.
        for (int i = 0; i < 32; i += 2)
        {
            uint32_t value = 0;

            for (int j = i; j < i + 2 && j < length; ++j)
            {
                const auto digit = juce::CharacterFunctions::getHexDigitValue (text[j]);

                // A skipped character does not shift the other digit's place: the pair "4g" gives
                // 0x04, not 0x40.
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
        // Two separators in a row leave an empty token between them, which shifts the fields after
        // it. Senders therefore have to put exactly one blank between fields.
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

        // The cap is one above INT_MAX so that INT_MIN can still be reached after negation:
        // "-9999999999" stops at 2147483648 and becomes -2147483648, while the positive case is
        // cut to 2147483647 below. Capping at every digit also keeps the long long from
        // overflowing.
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

        // The sign is taken off here because from_chars does not accept a leading plus; it is put
        // back on the result at the end.
        if (*p == '-' || *p == '+')
            negative = (*p++ == '-');

        const char* const start = p;
        // These two counts locate the first significant digit, and are needed only when from_chars
        // reports a value out of range.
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

        // Words such as "nan" and "inf" end here, before from_chars, which would accept them.
        if (! anyDigits)
            return std::nullopt;

        long long exponent = 0;

        if (*p == 'e' || *p == 'E')
        {
            const char* e = p + 1;
            const bool negativeExponent = *e == '-';

            if (*e == '-' || *e == '+')
                ++e;

            // An exponent counts only if it has a digit. In "5e" or "5e+" p stays at the e, and
            // the number read is 5.
            if (isDigit ((juce::juce_wchar) *e))
            {
                // The cap prevents overflow on a long run of digits. It cannot alter a normal
                // result, since from_chars reads the exponent from the text itself.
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
            // "1e400" has one leading digit and magnitude 400 + 0, so it becomes infinity.
            // "0.001e-400" has two leading zeros and magnitude -400 - 3 = -403, so it becomes
            // zero.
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

        // Overflow arrives here as infinity and is refused rather than held at the upper edge:
        // "1e400" yields no gain, while "1e300" yields 12 dB.
        if (! value || ! std::isfinite (*value))
            return std::nullopt;

        // Held in double first: a finite double can still lie beyond the range of float.
        return (float) juce::jlimit ((double) minStreamGainDb, (double) maxStreamGainDb, *value);
    }

    std::optional<juce::String> decodeText (const void* data, int size)
    {
        // An empty datagram is valid empty text, distinct from the nullopt that marks bad UTF-8.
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

    MixerMessage readMixerMessage (const juce::String& text)
    {
        const auto tokens = tokenise (text);
        // The kind starts as other, so each branch that does not match or finds no gain can simply
        // fall through to the return.
        MixerMessage message;

        if (tokens.size() >= 1 && tokens[0] == "APPALIVE")
        {
            message.kind = MixerMessage::Kind::appAlive;
        }
        else if (tokens.size() >= 3 && tokens[0] == "SET_STREAM_GAIN")
        {
            // A gain that is no finite number ("nan", "inf") is no gain: the one in force stays,
            // so that a monitor-only tap held low is not opened by a token that reads as 0.
            if (const auto gainDb = parseStreamGainDb (tokens[2]))
            {
                message.kind = MixerMessage::Kind::streamGain;
                message.idText = tokens[1].toStdString();
                message.gainDb = *gainDb;
            }
        }
        else if (tokens.size() >= 2 && tokens[0] == "SET_BLOCK")
        {
            // The count is passed on exactly as parseInt() gives it: "SET_BLOCK x" is still a
            // setBlock, with 0 frames, and a negative number stays negative.
            message.kind = MixerMessage::Kind::setBlock;
            message.frames = parseInt (tokens[1]);
        }

        return message;
    }

    //==============================================================================
    namespace
    {
        juce::String fromUtf8 (const std::string& text)
        {
            // toStdString() hands out UTF-8, so decoding the result as UTF-8 brings a tap name
            // with non-ASCII characters back intact.
            return juce::String::fromUTF8 (text.data(), (int) text.size());
        }
    } // namespace

    juce::String makeNameMessage (const juce::String& idText, const juce::String& name, int port)
    {
        return fromUtf8 (tapMessage::name (idText.toStdString(), name.toStdString(), port));
    }

    juce::String makeBroadcastMessage (const juce::String& idText)
    {
        return fromUtf8 (tapMessage::broadcast (idText.toStdString()));
    }

    juce::String makeRoleMessage (const juce::String& idText, int role)
    {
        return fromUtf8 (tapMessage::role (idText.toStdString(), role));
    }

    juce::String makeByeMessage (const juce::String& idText)
    {
        return fromUtf8 (tapMessage::bye (idText.toStdString()));
    }

    juce::String makeLevelMessage (const juce::String& idText, double leftDb, double rightDb)
    {
        return fromUtf8 (tapMessage::level (idText.toStdString(), leftDb, rightDb));
    }

    juce::String makeHostBlockMessage (const juce::String& idText, int frames)
    {
        return fromUtf8 (tapMessage::hostBlock (idText.toStdString(), frames));
    }
} // namespace wire
