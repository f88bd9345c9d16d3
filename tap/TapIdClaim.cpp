#include "tap/TapIdClaim.h"

#include "tap/TapCore.h"

namespace tap
{
    wire::TapId IdClaim::claim (const wire::TapId& wanted)
    {
        auto id = wanted;

        // A random id that is taken too would be a wonder; the loop is only there so that no id
        // is ever used unclaimed while locks work.
        for (int attempt = 0; attempt < 16; ++attempt)
        {
            switch (lock.tryTake (id))
            {
                case IdLock::Outcome::held:        return id;
                case IdLock::Outcome::unavailable: return wanted;
                case IdLock::Outcome::taken:       id = TapSettings::makeRandomId(); break;
            }
        }

        return id;
    }

    bool IdClaim::isHeldElsewhere (const wire::TapId& id)
    {
        IdLock probe;
        return probe.tryTake (id) == IdLock::Outcome::taken;
    }
} // namespace tap
