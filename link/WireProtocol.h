#pragma once

#include "link/WireFormat.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>

/** The loopback protocol between TideLark and its taps.

    Taps send binary audio datagrams to the audio port and short text messages to the
    control port; the mixer answers with text messages to each tap's own control port.
    Everything here is a pure function, so the rules can be checked without sockets.
*/
namespace wire
{
    //==============================================================================
    /** A validated audio datagram. `samples` points into the datagram and is not aligned. */
    struct AudioDatagram
    {
        TapId id {};
        int channels = 0;
        uint32_t sampleRate = 0;
        uint64_t sequence = 0;
        int frames = 0;
        const uint8_t* samples = nullptr;

        /** Reads one interleaved sample (little-endian float). */
        float sample (int index) const noexcept;
    };

    /** Validates an audio datagram in the protocol's order of checks; nothing if it must be dropped. */
    std::optional<AudioDatagram> parseAudioDatagram (const void* data, size_t size) noexcept;

    //==============================================================================
    /** 32 lower-case hex digits, high nibble first. */
    juce::String idToText (const TapId& id);

    /** Reads two characters at a time as hex; non-hex characters are ignored, missing ones count as 0. */
    TapId textToId (const juce::String& text);

    /** Splits a message at each blank, tab, CR or LF; double quotes protect separators and stay in the token. */
    juce::StringArray tokenise (const juce::String& text);

    /** C-style decimal integer: leading white space, optional sign, digits; 0 when there are none.
        Values beyond the range of int saturate instead of overflowing. */
    int parseInt (const juce::String& text) noexcept;

    /** Decimal number with optional sign, fraction and exponent; 0 when there is none. */
    double parseDouble (const juce::String& text) noexcept;

    /** The gain of a SET_STREAM_GAIN, read by the decimal rule and held to minStreamGainDb …
        maxStreamGainDb; nothing when the token holds no finite number ("nan", "inf", no digits,
        a value beyond the range of double). A receiver drops a message without a gain. */
    std::optional<float> parseStreamGainDb (const juce::String& text) noexcept;

    /** Decodes a control datagram; nothing when the bytes are not valid UTF-8. */
    std::optional<juce::String> decodeText (const void* data, int size);

    //==============================================================================
    // The mixer's messages to a tap.
    juce::String makeStreamGainMessage (const juce::String& idText, double gainDb);
    juce::String makeSetBlockMessage (int frames);
    juce::String makeAppAliveMessage();

    /** Reads one of the mixer's messages the way a tap does: APPALIVE; SET_STREAM_GAIN with its
        id and a gain by parseStreamGainDb (one without a gain is `other`, to be dropped); SET_BLOCK
        with its frames by parseInt. */
    MixerMessage readMixerMessage (const juce::String& text);

    //==============================================================================
    // A tap's messages to the mixer (wire::tapMessage, as juce::String).
    juce::String makeNameMessage (const juce::String& idText, const juce::String& name, int controlPort);
    juce::String makeBroadcastMessage (const juce::String& idText);
    juce::String makeRoleMessage (const juce::String& idText, int role);
    juce::String makeByeMessage (const juce::String& idText);
    juce::String makeLevelMessage (const juce::String& idText, double leftDb, double rightDb);
    juce::String makeHostBlockMessage (const juce::String& idText, int frames);
} // namespace wire
