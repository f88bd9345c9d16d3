#include "PageFuzz.h"

// "streamLayout.json": read by the live page.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzzing::writeSettingsFile (APage::settingsFileName, data, size);
    fuzzing::reusedPage<APage>().loadStreamLayout();
    return 0;
}
