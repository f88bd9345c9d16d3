/*
 * Checks the wire format on its own, without sockets: binary audio datagrams, the splitting of
 * control text into tokens, number parsing, id conversion and the exact text of outgoing messages.
 * The tests are largely tables of an input and its expected result, run through one loop that
 * prints the failing entry. Audio cases start from a valid datagram built by the writer and then
 * damage one part of it, so the parser is tested against the same layout the writer produces.
 * Number parsing is tested in detail because the values come from message text, which may be
 * malformed or extremely long.
 */
#include "link/WireProtocol.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace
{
    // Each byte has a different value made of one repeated digit, so a byte in the wrong place is
    // easy to spot.
    const juce::String tapIdText ("00112233445566778899aabbccddeeff");

    std::vector<uint8_t> makeDatagram (int frames, int channels)
    {
        // Negative counts are treated as zero, which keeps the size calculation from turning into
        // a huge unsigned number.
        std::vector<float> samples ((size_t) (std::max (frames, 0) * std::max (channels, 0)), 0.25f);
        // The buffer has exactly the size of header and payload, so removing a single byte already
        // makes the datagram too short. 1024 stereo frames take 40 + 2048 * 4 = 8232 bytes.
        std::vector<uint8_t> bytes ((size_t) wire::audioHeaderSize + samples.size() * 4);
        wire::writeAudioDatagram (bytes.data(), bytes.size(), wire::textToId (tapIdText), channels, 48000, 7,
                                  samples.data(), frames);
        return bytes;
    }

    // Writes the lowest byte first, the byte order of the header fields. 1025 (0x401) is stored as
    // 01 04 00 00.
    void putU32 (std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[offset + (size_t) i] = (uint8_t) (value >> (8 * i));
    }
} // namespace

//==============================================================================
struct DatagramCase
{
    const char* what;
    // Called inside the loop, so every case damages a fresh datagram of its own.
    std::function<std::vector<uint8_t>()> make;
    bool accepted;
};

TEST (WireProtocol, AudioDatagramValidation)
{
    // The edits hit fixed header offsets: magic at 0, version at 4, channel count at 22 and frame
    // count at 36. Where a larger count would need more payload, the buffer grows with it. Three
    // channels of 4 frames take 48 bytes instead of 32, hence the 16 extra. The rejection then
    // comes from the count and not from missing bytes. The count with the top bit set would be
    // negative if read as a signed number.
    const DatagramCase cases[] = {
        { "40 bytes with 0 frames", [] { return makeDatagram (0, 1); }, true },
        { "1024 stereo frames", [] { return makeDatagram (1024, 2); }, true },
        { "one mono frame", [] { return makeDatagram (1, 1); }, true },
        { "frame count 1025", [] { auto d = makeDatagram (1024, 1); putU32 (d, 36, 1025); d.resize (d.size() + 4); return d; }, false },
        { "frame count with the top bit set", [] { auto d = makeDatagram (0, 1); putU32 (d, 36, 0x80000001u); return d; }, false },
        { "channel count 0", [] { auto d = makeDatagram (4, 1); d[22] = 0; return d; }, false },
        { "channel count 3", [] { auto d = makeDatagram (4, 2); d[22] = 3; d.resize (d.size() + 16); return d; }, false },
        { "version 2", [] { auto d = makeDatagram (4, 1); d[4] = 2; return d; }, false },
        { "wrong magic", [] { auto d = makeDatagram (4, 1); d[0] = 'X'; return d; }, false },
        { "one byte short of the payload", [] { auto d = makeDatagram (4, 2); d.pop_back(); return d; }, false },
        { "39 bytes", [] { auto d = makeDatagram (0, 1); d.pop_back(); return d; }, false },
        { "trailing bytes beyond the payload", [] { auto d = makeDatagram (4, 2); d.resize (d.size() + 9, 0xff); return d; }, true },
    };

    for (auto& c : cases)
    {
        const auto bytes = c.make();
        EXPECT_EQ (wire::parseAudioDatagram (bytes.data(), bytes.size()).has_value(), c.accepted) << c.what;
    }
}

TEST (WireProtocol, AudioDatagramFieldsRoundTrip)
{
    const float samples[] = { 0.5f, -1.0f, 0.25f, 1.0e-3f };
    // Larger than needed, so the returned size has to be the bytes written and not the buffer's
    // size: 40 + 2 frames * 2 channels * 4 = 56.
    uint8_t bytes[80];
    const auto id = wire::textToId (tapIdText);
    // The eight bytes of the sequence number all differ, so a swapped or cut-off value cannot
    // pass.
    const auto size = wire::writeAudioDatagram (bytes, sizeof (bytes), id, 2, 44100, 0x0102030405060708ull, samples, 2);

    ASSERT_EQ (size, 56u);
    EXPECT_EQ (std::memcmp (bytes, "CRVN", 4), 0);

    const auto d = wire::parseAudioDatagram (bytes, size);
    ASSERT_TRUE (d.has_value());
    EXPECT_EQ (d->id, id);
    EXPECT_EQ (d->channels, 2);
    EXPECT_EQ (d->sampleRate, 44100u);
    EXPECT_EQ (d->sequence, 0x0102030405060708ull);
    EXPECT_EQ (d->frames, 2);

    // Samples are indexed across both channels in interleaved order. The comparison is exact
    // because floats must travel unchanged, without rounding.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (d->sample (i), samples[i]);
}

//==============================================================================
TEST (WireProtocol, Tokenising)
{
    struct Case
    {
        const char* text;
        std::vector<const char*> tokens;
    };

    // Space, tab, carriage return and line feed each end a token, and they are not merged: two in
    // a row leave an empty token between them, and one at the end leaves an empty last token.
    // Inside quotes a space does not split, and the quotes stay in the token.
    const Case cases[] = {
        { "NAME abc Lead Vocal 50000", { "NAME", "abc", "Lead", "Vocal", "50000" } },
        { "NAME abc Vocal 50000\n", { "NAME", "abc", "Vocal", "50000", "" } },
        { "NAME abc Lead  Vocal 50000", { "NAME", "abc", "Lead", "", "Vocal", "50000" } },
        { "NAME abc Lead\tVocal 50000", { "NAME", "abc", "Lead", "Vocal", "50000" } },
        { "NAME abc \"Lead Vocal\" 50000", { "NAME", "abc", "\"Lead Vocal\"", "50000" } },
        { "BYE\r\nx", { "BYE", "", "x" } },
        { "APPALIVE", { "APPALIVE" } },
    };

    for (auto& c : cases)
    {
        const auto tokens = wire::tokenise (juce::String::fromUTF8 (c.text));
        // A wrong count stops the test here, before the loop below indexes the expected list with
        // it.
        ASSERT_EQ (tokens.size(), (int) c.tokens.size()) << c.text;

        for (int i = 0; i < tokens.size(); ++i)
            EXPECT_EQ (tokens[i], juce::String (c.tokens[(size_t) i])) << c.text;
    }
}

TEST (WireProtocol, IntegerRule)
{
    // Leading spaces and a sign are accepted, and reading stops at the first character that is not
    // a digit. Text without a number gives 0, and values beyond the range of int stop at its ends
    // instead of wrapping.
    const std::pair<const char*, int> cases[] = {
        { "50000", 50000 },
        { "  42abc", 42 },
        { "-7", -7 },
        { "+12", 12 },
        { "", 0 },
        { "abc", 0 },
        { "9999999999999", INT_MAX },
        { "-9999999999999", INT_MIN },
    };

    for (auto& [text, expected] : cases)
        EXPECT_EQ (wire::parseInt (text), expected) << text;
}

TEST (WireProtocol, DecimalRule)
{
    // An exponent counts only if digits follow it, so "1e" is 1. A unit after the number is
    // ignored, and text that does not start with a number gives 0.
    const std::pair<const char*, double> cases[] = {
        { "-0.5", -0.5 },
        { "12", 12.0 },
        { " +3.25dB", 3.25 },
        { "1e2", 100.0 },
        { "-2.5E-1", -0.25 },
        { "1e", 1.0 },
        { ".5", 0.5 },
        { "x1", 0.0 },
        { "", 0.0 },
        { "-", 0.0 },
    };

    for (auto& [text, expected] : cases)
        EXPECT_DOUBLE_EQ (wire::parseDouble (text), expected) << text;
}

TEST (WireProtocol, NumberTokensAreReadWhole)
{
    const auto zeros = [] (int n) { return juce::String::repeatedString ("0", n); };
    const auto inf = std::numeric_limits<double>::infinity();

    // The digits and the exponent have to be combined before the range is judged. A 1 with 500
    // zeros and e-450 is 10^(500-450) = 1e50, although the digits alone exceed a double. In the
    // other direction, 400 zeros after the point put the 1 at 10^-401, and e300 brings it back to
    // 1e-101. Stopping after a fixed number of characters would lose the exponent or the digits
    // behind the padding.
    const std::pair<juce::String, double> cases[] = {
        { "1e999", inf },
        { "-1e999", -inf },
        { "1e-999", 0.0 },
        { "1e99999999999999999999", inf },
        { "7e-99999999999999999999", 0.0 },
        { "1" + zeros (199), 1e199 },                        // 200 digits
        { "1" + zeros (399), inf },                          // beyond the range
        { "1" + zeros (400) + "e-10", inf },                 // beyond it despite a negative exponent
        { "1" + zeros (500) + "e-450", 1e50 },
        { zeros (300) + "1.5", 1.5 },                        // zero-padded, valid
        { "-" + zeros (300) + "2.25dB", -2.25 },
        { "0." + zeros (199) + "1", 1e-200 },
        { "0." + zeros (400) + "1e300", 1e-101 },
        { "1." + zeros (300) + "e2", 100.0 },                // the exponent after a long fraction counts
        { "3." + zeros (300) + "1", 3.0 },
    };

    for (auto& [text, expected] : cases)
        EXPECT_DOUBLE_EQ (wire::parseDouble (text), expected) << text.substring (0, 40) << "… (" << text.length() << " characters)";

    // Leading zeros do not count towards overflow, so 300 of them before 42 still give 42. A 9
    // followed by 300 zeros is limited to the end of the range.
    const std::pair<juce::String, int> integers[] = {
        { zeros (300) + "42", 42 },
        { "-" + zeros (300) + "5", -5 },
        { "9" + zeros (300), INT_MAX },
        { "-9" + zeros (300), INT_MIN },
    };

    for (auto& [text, expected] : integers)
        EXPECT_EQ (wire::parseInt (text), expected) << text.substring (0, 40);
}

//==============================================================================
TEST (WireProtocol, IdText)
{
    const auto id = wire::textToId (tapIdText);
    EXPECT_EQ (id[0], 0x00);
    EXPECT_EQ (id[1], 0x11);
    EXPECT_EQ (id[15], 0xff);
    EXPECT_EQ (wire::idToText (id), tapIdText);

    // Upper case reads the same; a short text fills with zeros; non-hex characters are skipped in their pair.
    EXPECT_EQ (wire::idToText (wire::textToId (tapIdText.toUpperCase())), tapIdText);
    // The text is read in pairs: "ab" gives 0xab and the lone "c" gives 0x0c, not 0xc0. In the
    // next case "g" is skipped, which leaves 0x01, and "zz" gives 0x00.
    EXPECT_EQ (wire::idToText (wire::textToId ("abc")), "ab0c0000000000000000000000000000");
    EXPECT_EQ (wire::idToText (wire::textToId ("g1zz")), "01000000000000000000000000000000");
}

TEST (WireProtocol, OutgoingMessages)
{
    // Gains carry exactly two decimals and are rounded, so 3.456 becomes 3.46.
    EXPECT_EQ (wire::makeStreamGainMessage (tapIdText, -0.5), "SET_STREAM_GAIN " + tapIdText + " -0.50");
    EXPECT_EQ (wire::makeStreamGainMessage (tapIdText, 0.0), "SET_STREAM_GAIN " + tapIdText + " 0.00");
    EXPECT_EQ (wire::makeStreamGainMessage (tapIdText, -60.0), "SET_STREAM_GAIN " + tapIdText + " -60.00");
    EXPECT_EQ (wire::makeStreamGainMessage (tapIdText, 3.456), "SET_STREAM_GAIN " + tapIdText + " 3.46");
    EXPECT_EQ (wire::makeSetBlockMessage (256), "SET_BLOCK 256");
    EXPECT_EQ (wire::makeAppAliveMessage(), "APPALIVE");
}

TEST (WireProtocol, TapMessages)
{
    // Levels carry one decimal, so -6.04 becomes -6.0 and 0.26 becomes 0.3. A level that is not a
    // number is sent as -120.0, which keeps the text readable by a number parser.
    const std::pair<juce::String, juce::String> cases[] = {
        { wire::makeNameMessage (tapIdText, "Lead Vocal", 50000), "NAME " + tapIdText + " Lead Vocal 50000" },
        { wire::makeBroadcastMessage (tapIdText), "BROADCAST " + tapIdText },
        { wire::makeRoleMessage (tapIdText, 7), "ROLE " + tapIdText + " 7" },
        { wire::makeByeMessage (tapIdText), "BYE " + tapIdText },
        { wire::makeHostBlockMessage (tapIdText, 256), "HOSTBLOCK " + tapIdText + " 256" },
        { wire::makeLevelMessage (tapIdText, -6.04, -120.0), "LVL " + tapIdText + " -6.0 -120.0" },
        { wire::makeLevelMessage (tapIdText, NAN, 0.26), "LVL " + tapIdText + " -120.0 0.3" },
    };

    for (auto& [made, expected] : cases)
        EXPECT_EQ (made, expected);
}

TEST (WireProtocol, TextDecoding)
{
    // The length is given in bytes, not characters. strlen counts three bytes for each of the two
    // Chinese characters.
    EXPECT_EQ (*wire::decodeText (u8"NAME ab 伴奏 1", (int) std::strlen (u8"NAME ab 伴奏 1")), juce::String::fromUTF8 (u8"NAME ab 伴奏 1"));

    // The first two bytes of a three-byte UTF-8 character, with the third missing. Decoding must
    // refuse the whole text rather than return the readable part. The array has no terminating
    // zero, so the length passed is the only limit.
    const char broken[] = { 'N', 'A', 'M', 'E', ' ', (char) 0xe4, (char) 0xbc };
    EXPECT_FALSE (wire::decodeText (broken, (int) sizeof (broken)).has_value());
}
