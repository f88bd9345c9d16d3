#include "PageFuzz.h"

// "preset.json" and any preset file the user loads: applied to the taps of every role.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = fuzzing::writeSettingsFile (BPage::presetFileName, data, size);
    fuzzing::reusedPage<BPage>().applyPresetFile (file);
    return 0;
}
