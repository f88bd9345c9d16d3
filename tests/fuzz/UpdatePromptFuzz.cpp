#include "services/UpdateChecker.h"

#include "FuzzSupport.h"

#include "TideLarkVersion.h"

// "updatePrompt.json": the version last offered, compared as the update check compares it.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzzing::writeSettingsFile ("updatePrompt.json", data, size);

    const auto version = loadPromptedVersion();
    isNewerVersion (version, tidelarkVersion);
    isNewerVersion (tidelarkVersion, version);
    fuzzing::require (! isNewerVersion (version, version));
    return 0;
}
