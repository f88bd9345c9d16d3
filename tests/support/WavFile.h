/*
 * Loads a whole WAV file into memory, walks its chunks and returns one vector of samples per
 * channel. The "fmt " chunk sets the layout that the "data" chunk is decoded with, so a data chunk
 * that comes first is skipped. The first data chunk that can be used ends the walk; a file that
 * can't be read, a wrong signature or a lack of such a chunk gives an empty result.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** Reads the channels of a PCM (16, 24 or 32-bit) or 32-bit float WAV file, as floats. */
inline std::vector<std::vector<float>> readWavFile (const juce::File& file)
{
    juce::MemoryBlock bytes;

    if (! file.loadFileAsData (bytes) || bytes.getSize() < 12)
        return {};

    auto* p = static_cast<const uint8_t*> (bytes.getData());
    const size_t size = bytes.getSize();
    // Builds little-endian values byte by byte, whatever the host's order or the alignment.
    // Neither helper checks bounds, so the caller must.
    auto u16 = [&] (size_t at) { return (uint32_t) p[at] | ((uint32_t) p[at + 1] << 8); };
    auto u32 = [&] (size_t at) { return u16 (at) | (u16 (at + 2) << 16); };

    if (std::memcmp (p, "RIFF", 4) != 0 || std::memcmp (p + 8, "WAVE", 4) != 0)
        return {};

    int format = 0, numChannels = 0, bits = 0;

    for (size_t at = 12; at + 8 <= size;)
    {
        const auto chunkSize = (size_t) u32 (at + 4);
        const size_t body = at + 8;

        if (std::memcmp (p + at, "fmt ", 4) == 0 && body + 16 <= size)
        {
            format = (int) u16 (body);
            numChannels = (int) u16 (body + 2);
            bits = (int) u16 (body + 14);

            if (format == 0xFFFE && body + 26 <= size)
                format = (int) u16 (body + 24); // the sub-format's first two bytes
        }
        else if (std::memcmp (p + at, "data", 4) == 0 && numChannels > 0 && bits >= 16)
        {
            const int bytesPerSample = bits / 8;
            // Limits a declared size that runs past the end of the file, and drops a partial
            // frame: 1000 bytes of 24-bit stereo at 6 bytes a frame give 166 frames.
            const size_t frames = std::min (chunkSize, size - body) / (size_t) (bytesPerSample * numChannels);
            std::vector<std::vector<float>> channels ((size_t) numChannels, std::vector<float> (frames));

            for (size_t f = 0; f < frames; ++f)
                for (int c = 0; c < numChannels; ++c)
                {
                    const auto* s = p + body + (f * (size_t) numChannels + (size_t) c) * (size_t) bytesPerSample;
                    float value = 0.0f;

                    // For 24 bits, the bytes fill the top of a 32-bit word so that the shift back
                    // extends the sign: FF FF FF becomes 0xFFFFFF00, then -1.
                    if (format == 3 && bits == 32)
                        std::memcpy (&value, s, 4);
                    else if (bits == 16)
                        value = (float) (int16_t) u16 ((size_t) (s - p)) / 32768.0f;
                    else if (bits == 24)
                        value = (float) ((int32_t) ((uint32_t) s[0] << 8 | (uint32_t) s[1] << 16 | (uint32_t) s[2] << 24) >> 8) / 8388608.0f;
                    else if (bits == 32)
                        value = (float) ((double) (int32_t) u32 ((size_t) (s - p)) / 2147483648.0);

                    channels[(size_t) c][f] = value;
                }

            return channels;
        }

        // Chunks are padded to an even length: a 5-byte body at 20 puts the next header at 26.
        at = body + chunkSize + (chunkSize & 1);
    }

    return {};
}
