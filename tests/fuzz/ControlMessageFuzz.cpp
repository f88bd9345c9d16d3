#include "link/WireProtocol.h"

#include "FuzzSupport.h"

#include <cmath>

// The control port: a datagram is decoded, split into tokens, and its numbers and ids are read
// with the protocol's own rules.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) wire::maxControlDatagramSize)
        return 0;

    const auto text = wire::decodeText (data, (int) size);

    if (! text)
        return 0;

    for (const auto& token : wire::tokenise (*text))
    {
        const int integer = wire::parseInt (token);
        const double number = wire::parseDouble (token);

        // Numbers are read, saturated or zero; never "not a number".
        fuzzing::require (! std::isnan (number));

        // A gain is a number inside a tap's range, or nothing.
        if (const auto gainDb = wire::parseStreamGainDb (token))
            fuzzing::require (*gainDb >= wire::minStreamGainDb && *gainDb <= wire::maxStreamGainDb);

        // A number written back in the protocol's own form reads as the same number.
        fuzzing::require (wire::parseInt (juce::String (integer)) == integer);

        const auto id = wire::textToId (token);
        fuzzing::require (wire::textToId (wire::idToText (id)) == id);
    }

    return 0;
}
