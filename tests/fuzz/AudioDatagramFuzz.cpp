#include "link/WireProtocol.h"

#include "FuzzSupport.h"

#include <cstring>
#include <vector>

// The audio port: any local program can send any bytes.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto datagram = wire::parseAudioDatagram (data, size);

    if (! datagram)
        return 0;

    // Every sample it promises lies inside the datagram (the sanitizer sees any read past it).
    const int count = datagram->frames * datagram->channels;
    fuzzing::require (datagram->samples + 4 * (size_t) count <= data + size);

    std::vector<float> samples ((size_t) count);

    for (int i = 0; i < count; ++i)
        samples[(size_t) i] = datagram->sample (i);

    // What was accepted can be written again, and reads back the same.
    std::vector<uint8_t> copy ((size_t) wire::audioHeaderSize + 4 * (size_t) count);
    const auto written = wire::writeAudioDatagram (copy.data(), copy.size(), datagram->id, datagram->channels, datagram->sampleRate,
                                                   datagram->sequence, samples.data(), datagram->frames);
    fuzzing::require (written == copy.size());

    const auto again = wire::parseAudioDatagram (copy.data(), written);
    fuzzing::require (again.has_value() && again->id == datagram->id && again->channels == datagram->channels
                      && again->sampleRate == datagram->sampleRate && again->sequence == datagram->sequence
                      && again->frames == datagram->frames
                      && std::memcmp (again->samples, datagram->samples, 4 * (size_t) count) == 0);

    fuzzing::require (wire::textToId (wire::idToText (datagram->id)) == datagram->id);
    return 0;
}
