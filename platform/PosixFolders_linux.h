#pragma once

#include <juce_core/juce_core.h>

#include <sys/stat.h>

namespace platform
{
    /** True for a real folder (not a link) of this user's own, without any of the `forbidden`
        permission bits. */
    bool isOwnFolder (const juce::String& path, mode_t forbidden);
} // namespace platform
