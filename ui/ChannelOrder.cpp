/*
 * Keeps one list of channel ids in memory, mirrors it to a JSON file and uses it to sort channels
 * for display. Loading appends the file's ids, while setting a new order replaces the list and
 * rewrites the file at once. Sorting looks only at the list in memory, so a saved order shows only
 * once it has been loaded.
 */
#include "ui/ChannelOrder.h"

#include "files/SettingsFile.h"

#include <algorithm>
#include <map>

namespace channelorder
{
    std::vector<juce::String>& channelOrder()
    {
        static std::vector<juce::String> order;
        return order;
    }

    juce::File channelOrderPath()
    {
        return settings::file (settingsFileName);
    }

    void loadChannelOrder()
    {
        const auto json = settings::read (channelOrderPath());
        auto& order = channelOrder();

        // The list never grows past maxEntries, whatever the file holds.
        if (const auto* array = json.getArray())
            for (const auto& element : *array)
                if (const auto id = element.toString(); id.isNotEmpty() && (int) order.size() < maxEntries)
                    order.push_back (id);
    }

    void setChannelOrder (const juce::StringArray& ids)
    {
        channelOrder().assign (ids.begin(), ids.end());

        juce::Array<juce::var> array;

        for (auto& id : ids)
            array.add (id);

        settings::write (channelOrderPath(), array);
    }

    int roleRank (int role)
    {
        switch (role)
        {
            case 2: return 0;
            case 3: return 1;
            case 1: return 2;
            case 4: return 3;
            case 5: return 4;
            case 6: return 5;
            default: return 6;
        }
    }

    void sortByChannelOrder (std::vector<ChannelState*>& channels)
    {
        // A repeated id keeps its last index: with a, b, a in the list, a gets 2 and b gets 1, so
        // b sorts first.
        std::map<juce::String, int> positions;
        const auto& order = channelOrder();

        for (int i = 0; i < (int) order.size(); ++i)
            positions[order[(size_t) i]] = i;

        struct Key
        {
            int position; // -1: not in the list
            int rank;
        };

        // Built once before sorting, so the comparator works on fixed keys and needs no string
        // lookups. The channel pointers must not be null.
        std::map<const ChannelState*, Key> keys;

        for (auto* c : channels)
        {
            const auto found = positions.find (c->id);
            keys[c] = { found != positions.end() ? found->second : -1, roleRank (c->role) };
        }

        // With x, y in the list, the input p (role 1), y, q (role 2), x becomes x, y, q, p. Equal
        // ranks keep their incoming order.
        std::stable_sort (channels.begin(), channels.end(), [&] (const ChannelState* a, const ChannelState* b)
                          {
                              const auto& ka = keys[a];
                              const auto& kb = keys[b];

                              if ((ka.position >= 0) != (kb.position >= 0))
                                  return ka.position >= 0;

                              if (ka.position >= 0)
                                  return ka.position < kb.position;

                              return ka.rank < kb.rank;
                          });
    }
} // namespace channelorder
