#include "PageFuzz.h"

// "monitorLayout.json": read by the monitor page at start and again on a reset.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzzing::writeSettingsFile (BPage::settingsFileName, data, size);
    fuzzing::reusedPage<BPage>().reapplySavedLayout();
    return 0;
}
