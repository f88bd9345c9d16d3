// What creating a record costs, whatever the number of records before it. Runs in the binary
// whose allocation functions count (see support/AllocationWatch.h).

#include "link/UdpReceiver.h"
#include "support/AllocationWatch.h"

#include <gtest/gtest.h>

TEST (RegistryCost, CreatingARecordCostsTheSameAtAnySize)
{
    UdpReceiver receiver ({}, false);

    auto idFor = [] (int n)
    {
        wire::TapId id {};

        for (int b = 0; b < 4; ++b)
            id[(size_t) b] = (uint8_t) (n >> (8 * b));

        return id;
    };

    // The most bytes any one creation allocates, over 1,000 creations from `first` on.
    auto mostBytes = [&] (int first)
    {
        int64_t most = 0;

        for (int n = first; n < first + 1000; ++n)
        {
            const auto id = idFor (n);
            const auto before = watch::bytes.load();
            {
                watch::Scope scope;
                receiver.getOrCreateChannel (id, 1, 48000.0);
            }
            most = std::max (most, watch::bytes.load() - before);
        }

        return most;
    };

    const auto early = mostBytes (0);

    for (int n = 1000; n < 20000; ++n)
        receiver.getOrCreateChannel (idFor (n), 1, 48000.0);

    const auto late = mostBytes (20000);

    // The work done under the registry's lock is a lookup, an insertion and, once the registry
    // is full, the recycling of one record; no copy of the registry is made, so a creation
    // allocates no more at 20,000 ids than at 1,000, and the registry stays at its bound.
    EXPECT_LE (late, early);
    EXPECT_LT (late, 16 * 1024);
    EXPECT_EQ (receiver.getRegistry().getNumRecords(), ChannelRegistry::maxRecords);
    EXPECT_EQ (receiver.getRegistry().getNumCreated(), 21000u);
}
