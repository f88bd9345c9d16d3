#include "PageFuzz.h"

// "channelOrder.json": the strips' order, read and then used to sort the taps.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& world = fuzzing::pageWorld();
    fuzzing::writeSettingsFile (channelorder::settingsFileName, data, size);

    channelorder::channelOrder().clear();
    channelorder::loadChannelOrder();

    auto channels = world.receiver.snapshotChannels();
    channelorder::sortByChannelOrder (channels);
    fuzzing::require (channels.size() == world.receiver.snapshotChannels().size());
    return 0;
}
