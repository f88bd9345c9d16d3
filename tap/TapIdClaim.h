#pragma once

#include "link/WireProtocol.h"

#include <juce_core/juce_core.h>

#include <cstdint>

/** Who owns a tap id among the live taps of one user.

    A host that duplicates a track copies the tap's saved state, id and all, and every standalone
    tap of a user reads the same settings file, so two live taps can start with one id. The mixer
    would hear them as one tap with two interleaved streams. So a tap claims its id, once it
    plays, with a lock held for as long as it keeps the id; a tap that finds its id held by
    another live tap takes a fresh one instead.

    The lock itself (IdLock) is the only part that differs by system: a file lock on Linux, a named
    mutex on Windows. Both are released by the system when the process goes, so a crashed tap
    never keeps its id from the next session.

    Taking or testing a lock makes system calls: never on the audio thread.
*/
namespace tap
{
    /** The system's lock named by one tap id, for the tap's user. */
    class IdLock
    {
    public:
        enum class Outcome
        {
            held,      // this lock now holds the id
            taken,     // another holder, in this process or another, has it
            unavailable // the system offers no such lock here: nobody can be told apart
        };

        IdLock() = default;
        ~IdLock() { release(); }

        /** Takes the lock for `id` without waiting; releases any id held before. */
        Outcome tryTake (const wire::TapId& id);

        /** Lets the id go; nothing when none is held. */
        void release();

        bool isHeld() const noexcept { return held; }

    private:
        bool held = false;
        std::intptr_t handle = 0; // a file descriptor on Linux, a HANDLE on Windows
        juce::String name;

        JUCE_DECLARE_NON_COPYABLE (IdLock)
    };

    //==============================================================================
    /** A tap's claim on its id. */
    class IdClaim
    {
    public:
        /** Claims `wanted`, or, while another live holder has it, a fresh random id. Returns the id
            this tap is to use from now on. When the system has no lock to offer, that is `wanted`
            as it was. Any id claimed before is released first. */
        wire::TapId claim (const wire::TapId& wanted);

        /** Gives the claimed id up; nothing when none is held. */
        void release() { lock.release(); }

        /** True while the claim holds an id. */
        bool holdsAnId() const noexcept { return lock.isHeld(); }

        /** True when another live holder has `id` now (tested without keeping it). */
        static bool isHeldElsewhere (const wire::TapId& id);

    private:
        IdLock lock;
    };
} // namespace tap
