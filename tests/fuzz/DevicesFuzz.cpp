/*
 * Loads arbitrary bytes as the saved device selection and aborts unless the ASIO pair is in range
 * and its mask length matches, 8 for pair 3.
 */
#include "output/OutputPicker.h"

#include "FuzzSupport.h"

// "devices.json": the output chosen at start.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzzing::writeSettingsFile (output::settingsFileName, data, size);

    output::loadDeviceSelection();
    const int pair = output::loadAsioOutputPair();
    fuzzing::require (pair >= 0 && pair <= output::maxPair);
    fuzzing::require (output::channelMask (pair).length() == 2 + 2 * pair);
    return 0;
}
