/*
 * Packs audio blocks into little-endian datagrams and builds the text lines a tap sends to the
 * mixer. The audio path writes a fixed header into the caller's buffer and puts the samples behind
 * it bit for bit, without allocating. The text path returns a command word followed by fields
 * joined with single blanks. No state is kept between calls, so the sequence number and the buffer
 * are the caller's to manage.
 */
#include "link/WireFormat.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace wire
{
    namespace
    {
        void writeU32 (uint8_t* p, uint32_t v) noexcept
        {
            // Shifting gives little-endian bytes on any host: 0x01020304 is stored as 04 03 02 01.
            for (int i = 0; i < 4; ++i)
                p[i] = (uint8_t) (v >> (8 * i));
        }

        void writeU64 (uint8_t* p, uint64_t v) noexcept
        {
            writeU32 (p, (uint32_t) v);
            writeU32 (p + 4, (uint32_t) (v >> 32));
        }
    } // namespace

    size_t writeAudioDatagram (void* dest, size_t capacity, const TapId& id, int channels, uint32_t sampleRate,
                               uint64_t sequence, const float* interleaved, int frames) noexcept
    {
        const auto total = (size_t) audioHeaderSize + 4u * (size_t) frames * (size_t) channels;

        // On failure nothing has been written. 256 stereo frames need 40 + 4 * 256 * 2 = 2088
        // bytes. The caller keeps to 1024 frames and one or two channels, since
        // parseAudioDatagram() drops anything else.
        if (dest == nullptr || frames < 0 || channels < 0 || total > capacity)
            return 0;

        auto* p = static_cast<uint8_t*> (dest);
        // Bytes 5 and 23 belong to no field; clearing the header gives them a defined value.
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
            // Going through memcpy avoids the undefined behaviour of reading a float through an
            // integer pointer.
            std::memcpy (&bits, interleaved + i, sizeof (bits));
            writeU32 (p + audioHeaderSize + 4 * i, bits);
        }

        return total;
    }

    void writeIdHex (const TapId& id, char (&text)[33]) noexcept
    {
        static constexpr char digits[] = "0123456789abcdef";

        for (size_t i = 0; i < id.size(); ++i)
        {
            text[2 * i] = digits[id[i] >> 4];
            text[2 * i + 1] = digits[id[i] & 0x0f];
        }

        text[32] = 0;
    }

    std::string idToHex (const TapId& id)
    {
        char text[33];
        writeIdHex (id, text);
        return text;
    }

    namespace tapMessage
    {
        std::string name (const std::string& idText, const std::string& tapName, int port)
        {
            return "NAME " + idText + " " + tapName + " " + std::to_string (port);
        }

        std::string broadcast (const std::string& idText)
        {
            return "BROADCAST " + idText;
        }

        std::string role (const std::string& idText, int tapRole)
        {
            return "ROLE " + idText + " " + std::to_string (tapRole);
        }

        std::string bye (const std::string& idText)
        {
            return "BYE " + idText;
        }

        std::string level (const std::string& idText, double leftDb, double rightDb)
        {
            auto fixed1 = [] (double value)
            {
                char text[64];
                const auto result = std::to_chars (text, text + sizeof (text), std::isfinite (value) ? value : -120.0,
                                                   std::chars_format::fixed, 1);
                // to_chars adds no terminating zero, so the length comes from result.ptr; -12.34
                // gives the five characters -12.3.
                return std::string (text, (size_t) (result.ptr - text));
            };

            return "LVL " + idText + " " + fixed1 (leftDb) + " " + fixed1 (rightDb);
        }

        std::string hostBlock (const std::string& idText, int frames)
        {
            return "HOSTBLOCK " + idText + " " + std::to_string (frames);
        }
    } // namespace tapMessage
} // namespace wire
