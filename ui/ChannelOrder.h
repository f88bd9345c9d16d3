#pragma once

#include "link/ChannelState.h"

#include <juce_core/juce_core.h>

#include <vector>

/** The order of the strips, shared by both pages and kept in "channelOrder.json".

    The list holds channel ids, leftmost first. Channels it does not know are placed after the
    known ones, grouped by role: dry vocal, other vocal, finished vocal, effects,
    accompaniment, live bus, others. Message thread only.
*/
namespace channelorder
{
    constexpr const char* settingsFileName = "channelOrder.json";

    /** Ids the list holds at most: a drag writes the ids of the strips shown, far fewer. */
    constexpr int maxEntries = 256;

    /** The process-wide list, created on first use. */
    std::vector<juce::String>& channelOrder();

    juce::File channelOrderPath();

    /** Appends the file's ids (a JSON array; empty texts skipped; at most maxEntries in the list)
        to the list. A missing or malformed file leaves the list as it was. */
    void loadChannelOrder();

    /** Replaces the list and writes the file. */
    void setChannelOrder (const juce::StringArray& ids);

    /** 2 → 0, 3 → 1, 1 → 2, 4 → 3, 5 → 4, 6 → 5, any other role → 6. */
    int roleRank (int role);

    /** Sorts for display, stably: known ids by their (last) position in the list, then the
        others by role rank. */
    void sortByChannelOrder (std::vector<ChannelState*>& channels);
} // namespace channelorder
