#pragma once

#include <juce_core/juce_core.h>

/** One running instance per user. */
namespace platform
{
    /** A system-wide guard that tells whether another instance of the program runs.
        The guard is held until the process exits. */
    class SingleInstanceGuard
    {
    public:
        explicit SingleInstanceGuard (const juce::String& name);

        /** False when another process already holds the guard. */
        bool isFirstInstance() const noexcept { return first; }

    private:
        bool first = true;
    };
} // namespace platform
