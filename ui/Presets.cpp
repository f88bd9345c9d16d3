/*
 * Turns the channels' mix settings into a tree of JSON-style objects and puts such a tree back
 * onto channels. The property names written by build are the ones matchChannels and applyChannel
 * look up, so a name changed on one side must change on the other. matchChannels only decides
 * which object goes to which channel and leaves the applying to its callback. Nothing here reads
 * or writes a file.
 */
#include "ui/Presets.h"

#include "files/SettingsFile.h"
#include "ui/StripPage.h"

#include <map>
#include <set>

namespace presets
{
    juce::var build (const std::vector<ChannelState*>& channels, uint32_t nowMs, int maxChannels, double masterDb)
    {
        juce::Array<juce::var> objects;
        std::vector<std::pair<int, ChannelState*>> chosen;

        for (auto* channel : channels)
        {
            // Channels heard lately carry rank 0 to 2 from rankOf, so the 3 given below puts the
            // silent ones behind them all when the list is cut.
            if (StripPage::heardLately (*channel, nowMs))
                chosen.push_back ({ StripPage::rankOf (*channel), channel });
            else if (channel->everStreamed || channel->monitorDbSet)
                chosen.push_back ({ 3, channel });
        }

        if ((int) chosen.size() > maxChannels)
        {
            // The sort is stable, so within a rank the caller's order decides who is cut. With
            // room for two and ranks 0, 3, 1, the channels ranked 0 and 1 stay.
            std::stable_sort (chosen.begin(), chosen.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
            chosen.resize ((size_t) maxChannels);
        }

        std::sort (chosen.begin(), chosen.end(), [] (const auto& a, const auto& b) { return a.second->id < b.second->id; });

        for (auto [rank, channel] : chosen)
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("id", channel->id);
            object->setProperty ("name", channel->getName());
            object->setProperty ("monitorDb", channel->monitorDb.load());
            object->setProperty ("streamDb", channel->streamDb.load());
            object->setProperty ("delayMs", channel->delayMs.load());
            object->setProperty ("pan", channel->pan.load());
            object->setProperty ("role", channel->role.load());
            objects.add (juce::var (object));
        }

        auto* root = new juce::DynamicObject();
        root->setProperty ("masterDb", masterDb);
        root->setProperty ("channels", objects);
        return juce::var (root);
    }

    juce::File withPresetExtension (const juce::File& chosen)
    {
        // Any dot counts as an extension: "mix" becomes "mix.json", while "mix.v2" is left alone.
        return chosen.getFileName().containsChar ('.') ? chosen : chosen.withFileExtension ("json");
    }

    void matchChannels (const juce::var& preset, const std::vector<ChannelState*>& channels,
                        const std::function<void (ChannelState&, const juce::var&)>& apply)
    {
        std::set<juce::String> used;

        // Lookups by id and by role, so that applying costs objects plus records, not their product.
        std::map<juce::String, ChannelState*> byId;
        std::map<int, std::vector<ChannelState*>> byRole;
        std::map<int, size_t> nextOfRole;

        for (auto* channel : channels)
        {
            byId[channel->id] = channel;
            byRole[channel->role].push_back (channel);
        }

        const auto* objects = preset["channels"].getArray();

        if (objects == nullptr)
            return;

        // Every id match is made before any role match. In a single pass, an object without its
        // own channel could take by role one that a later object names by id.
        for (const auto& object : *objects)
        {
            if (! settings::isObject (object))
                continue;

            const auto id = object["id"].toString();

            if (const auto found = byId.find (id); found != byId.end())
            {
                apply (*found->second, object);
                used.insert (id);
            }
        }

        for (const auto& object : *objects)
        {
            if (! settings::isObject (object) || used.count (object["id"].toString()) > 0)
                continue;

            const int role = settings::findInteger (object, "role").value_or (0);

            if (role <= 0)
                continue;

            const auto found = byRole.find (role);

            if (found == byRole.end())
                continue;

            // The first channel of the role that is not used yet; those passed over are used.
            auto& next = nextOfRole[role];

            // The position only moves forward, because an id never leaves the used set. If a role
            // has channels a, b and c and a was matched by id, the first leftover object gets b,
            // the next c, and a further one nothing.
            while (next < found->second.size() && used.count (found->second[next]->id) > 0)
                ++next;

            if (next < found->second.size())
            {
                auto* channel = found->second[next++];
                apply (*channel, object);
                used.insert (channel->id);
            }
        }
    }

    void applyChannel (UdpReceiver& receiver, ChannelState& channel, const juce::var& object)
    {
        // A missing monitorDb counts as 0 dB, whereas a missing stream level, delay or pan leaves
        // the channel as it was. With monitorDbSet true, build also considers the channel when it
        // is silent.
        channel.monitorDb = mixlimits::level (settings::findNumber (object, "monitorDb").value_or (0.0));
        channel.monitorDbSet = true;

        // A held monitor-only tap never opens into the stream.
        const bool held = channel.role == UdpReceiver::monitorOnlyRole && receiver.monitorOnlyHeld;

        if (const auto stream = settings::findNumber (object, "streamDb"); stream && ! held)
            receiver.restoreStreamGain (channel, mixlimits::level (*stream));

        if (const auto delay = settings::findNumber (object, "delayMs"))
            channel.delayMs = mixlimits::delayMs (*delay);

        if (const auto pan = settings::findNumber (object, "pan"))
            channel.pan = mixlimits::pan (*pan);
    }
} // namespace presets
