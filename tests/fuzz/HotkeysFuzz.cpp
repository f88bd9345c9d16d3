#include "services/Hotkeys.h"

#include "FuzzSupport.h"

// "hotkeys.json": the three slots, and the summary shown under the pages.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzzing::writeSettingsFile (hotkeys::fileName, data, size);

    auto slots = hotkeys::defaults();
    hotkeys::load (slots);

    for (const auto& slot : slots)
        hotkeys::describe (slot);

    hotkeys::summary (slots);
    return 0;
}
