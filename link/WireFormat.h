#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

/** The part of the loopback protocol that a tap needs to speak it, in plain C++ (no JUCE): the
    ports, the audio datagram's layout and writer, and the text of a tap's messages to the mixer.
    The load generator (bench/TapLoad.cpp) builds from these files and a compiler alone, so they
    must stay free of the framework and of the rest of the project. link/WireProtocol.h adds the
    mixer's side and the text rules on top.
*/
namespace wire
{
    constexpr int audioPort = 47221;
    constexpr int controlPort = 47222;
    constexpr int simulatorPort = 47223;
    constexpr const char* loopbackAddress = "127.0.0.1";

    constexpr uint32_t audioMagic = 0x4E565243; // "CRVN" read as little-endian
    constexpr int audioVersion = 1;
    constexpr int audioHeaderSize = 40;
    constexpr int maxFramesPerDatagram = 1024;
    constexpr int maxAudioDatagramSize = 65536;
    constexpr int maxControlDatagramSize = 4095;

    /** The range of a tap's stream gain in dB; a SET_STREAM_GAIN value outside it is held at its edge. */
    constexpr float minStreamGainDb = -60.0f, maxStreamGainDb = 12.0f;

    using TapId = std::array<uint8_t, 16>;

    /** What a tap makes of one of the mixer's control messages (readMixerMessage in WireProtocol.h
        reads it from the text). */
    struct MixerMessage
    {
        enum class Kind
        {
            other,      ///< nothing a tap acts on, or not well-formed
            appAlive,   ///< APPALIVE: the mixer's heartbeat
            streamGain, ///< SET_STREAM_GAIN <id> <dB> with a finite gain, held to the stream gain's range
            setBlock    ///< SET_BLOCK <frames>
        };

        Kind kind = Kind::other;
        std::string idText; ///< streamGain: the tap it is for
        float gainDb = 0.0f;
        int frames = 0;
    };

    /** Writes an audio datagram; returns its size, or 0 when it would not fit into `capacity`. */
    size_t writeAudioDatagram (void* dest, size_t capacity, const TapId& id, int channels, uint32_t sampleRate,
                               uint64_t sequence, const float* interleaved, int frames) noexcept;

    /** 32 lower-case hex digits, high nibble first, and a terminating zero into `text`. */
    void writeIdHex (const TapId& id, char (&text)[33]) noexcept;

    /** The id as writeIdHex() writes it (what idToText gives, as UTF-8). */
    std::string idToHex (const TapId& id);

    /** A tap's messages to the mixer, as UTF-8. */
    namespace tapMessage
    {
        std::string name (const std::string& idText, const std::string& name, int controlPort);
        std::string broadcast (const std::string& idText);
        std::string role (const std::string& idText, int role);
        std::string bye (const std::string& idText);

        /** Levels with one decimal, whatever the C locale says (taps run inside other programs,
            whose locale may write a decimal comma); one that is no finite number says -120.0. */
        std::string level (const std::string& idText, double leftDb, double rightDb);
        std::string hostBlock (const std::string& idText, int frames);
    } // namespace tapMessage
} // namespace wire
