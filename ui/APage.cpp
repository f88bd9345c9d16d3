/*
 * Keeps the stream gains of the live page's taps and the live-mode master across runs. On each
 * timer tick it refreshes the strips, gives newly arrived taps their gain after a full pass,
 * restores the master once, and writes the layout if it has moved away from the last write.
 * savedStream holds what the file gave, lastSavedStream what the present taps had at the last
 * write, and knownStream the last value of each id kept, from which the file is written. The
 * layout has to be loaded before the timer starts, because the first tick already compares and may
 * write.
 */
#include "ui/APage.h"

#include "files/SettingsFile.h"
#include "ui/ChannelOrder.h"

APage::APage (UdpReceiver& r, MixerEngine& e, std::function<void (const juce::String&)> toast, std::function<void (bool, bool)> correction)
    : StripPage (r, e, true, std::move (toast), std::move (correction))
{
    loadStreamLayout();
    channelorder::loadChannelOrder();
    startTimer (refreshIntervalMs);
}

APage::~APage()
{
    // Stopped here, while the maps the callback uses still exist, and not left to a base class
    // destructor.
    stopTimer();
}

bool APage::isListed (const ChannelState& channel, uint32_t nowMs) const
{
    // A simulated channel stays listed without traffic; another one drops out once channelListedMs
    // have passed since it was last heard.
    return isLivePageRole (channel.role) && (channel.simulated || nowMs - channel.lastSeenMs.load() < channelListedMs);
}

juce::File APage::streamLayoutPath()
{
    return settings::file (settingsFileName);
}

void APage::resetStreamGains()
{
    // Goes through the receiver's whole snapshot, not just the listed channels. Nothing is written
    // here: the next tick finds a present tap's streamDb away from lastSavedStream and saves.
    for (auto* channel : receiver.snapshotChannels())
    {
        if (isLivePageRole (channel->role))
        {
            channel->streamDb = 0.0f;
            receiver.sendStreamGain (*channel, 0.0);
        }
    }
}

//==============================================================================
void APage::timerCallback()
{
    const uint32_t now = juce::Time::getMillisecondCounter();
    const auto start = beginRefresh (now);

    if (start.changed || start.roleChanged)
        updateStrips (now);

    // Saved gains reach their taps whenever these appear, for the whole run. Taps appear only
    // in a full pass.
    if (start.fullPass)
        restoreSavedGains();

    if (! applied)
    {
        // The master waits until each saved id has had its gain, or until the window ends, so a
        // tap that stays away cannot hold it back. With no saved ids all_of is true at once. The
        // unsigned difference survives a wrap of the counter: loaded at 4294966296, a tick at 4001
        // gives 5001, just past the window.
        const bool allSeen = std::all_of (savedStream.begin(), savedStream.end(), [this] (auto& entry) { return appliedIds.count (entry.first) > 0; });

        if (allSeen || now - loadTimeMs > restoreWindowMs)
        {
            if (hasSavedMaster)
            {
                // The file's level includes the headroom, the engine's does not: a saved -3 dB
                // with 2 dB applied sets -5 dB, and a save adds the 2 dB back.
                engine.masterDbA = (float) (savedMasterDb - engine.headroomAppliedA);
                engine.masterMutedA = savedMasterMuted;
            }

            applied = true;
        }
    }

    if (differsFromLastSave (now))
        saveStreamLayout();
}

void APage::restoreSavedGains()
{
    for (auto* channel : getRecent())
    {
        if (! isLivePageRole (channel->role) || channel->isRecycled())
            continue;

        const auto arrival = noteArrival (*channel);

        if (arrival == Arrival::seen)
            continue;

        // A record made anew for a tap this page knew (its record was recycled) gets the value
        // the strip had; a tap seen for the first time gets its saved value.
        if (arrival == Arrival::madeAnew)
        {
            // knownStream follows each save, savedStream does not: if the file gave -6 dB and the
            // fader was later saved at -2 dB, the new record must get -2 dB.
            if (const auto known = knownStream.find (channel->id); known != knownStream.end())
                receiver.restoreStreamGain (*channel, known->second.db);
        }
        else if (const auto saved = savedStream.find (channel->id); saved != savedStream.end())
        {
            receiver.restoreStreamGain (*channel, saved->second);
            appliedIds.insert (channel->id);
        }
    }

    pruneArrivals ([this] (const juce::String& id) { return knownStream.count (id) > 0; });
}

std::vector<ChannelState*> APage::presentChannels (uint32_t nowMs) const
{
    std::vector<ChannelState*> present;

    for (auto* channel : getRecent())
        if ((int) present.size() < maxSavedPresent && ! channel->isRecycled() && isListed (*channel, nowMs))
            present.push_back (channel);

    return present;
}

bool APage::differsFromLastSave (uint32_t nowMs) const
{
    // Only present taps are compared, so one that leaves causes no write by itself, while one
    // without an entry does, even at 0 dB.
    for (auto* channel : presentChannels (nowMs))
    {
        const auto last = lastSavedStream.find (channel->id);

        if (last == lastSavedStream.end() || std::abs (channel->streamDb - last->second) > 0.01f)
            return true;
    }

    // Until the saved master is restored, the file keeps it.
    const bool keepSaved = ! applied && hasSavedMaster;
    const double masterDb = keepSaved ? savedMasterDb : engine.masterDbA + engine.headroomAppliedA;
    const bool masterMuted = keepSaved ? savedMasterMuted : engine.masterMutedA.load();

    return std::abs (masterDb - lastWrittenMasterDb) > 0.01 || masterMuted != lastWrittenMasterMuted;
}

void APage::saveStreamLayout()
{
    const uint32_t now = juce::Time::getMillisecondCounter();
    // The same choice as in differsFromLastSave; if the two disagreed, the comparison could stay
    // true and the file be written on every tick.
    const bool keepSaved = ! applied && hasSavedMaster;

    lastWrittenMasterDb = keepSaved ? savedMasterDb : engine.masterDbA + engine.headroomAppliedA;
    lastWrittenMasterMuted = keepSaved ? savedMasterMuted : engine.masterMutedA.load();

    lastSavedStream.clear();
    ++numSaves;
    takeFreshView (now);

    for (auto* channel : presentChannels (now))
    {
        const float db = channel->streamDb;
        auto& known = knownStream[channel->id];
        lastSavedStream[channel->id] = db;
        known.db = db;
        // Once real, an id stays real. One that never streamed, is not simulated and stayed within
        // 0.01 dB of zero is among the first to be dropped below.
        known.real = known.real || channel->everStreamed || channel->simulated || std::abs (db) > 0.01f;
        known.recency = numSaves;
    }

    // The absent taps kept: those that were real first, then the most recently heard.
    std::vector<std::pair<juce::String, Known>> absent;

    for (auto& entry : knownStream)
        if (lastSavedStream.count (entry.first) == 0)
            absent.push_back (entry);

    if ((int) absent.size() > maxSavedAbsent)
    {
        // A real id from the file with recency 0 thus sorts ahead of an unreal one saved at
        // recency 9.
        std::sort (absent.begin(), absent.end(), [] (const auto& a, const auto& b)
                   {
                       return a.second.real != b.second.real ? a.second.real : a.second.recency > b.second.recency;
                   });

        for (size_t i = (size_t) maxSavedAbsent; i < absent.size(); ++i)
        {
            knownStream.erase (absent[i].first);
            savedStream.erase (absent[i].first); // its saved value is no longer the last one known
        }
    }

    // Present channels with their values, absent ones as last known, all in registry order.
    juce::Array<juce::var> channels;

    for (auto& [id, known] : knownStream)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("id", id);
        entry->setProperty ("streamDb", known.db);
        channels.add (juce::var (entry));
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("masterDb", lastWrittenMasterDb);
    root->setProperty ("masterMuted", lastWrittenMasterMuted);
    root->setProperty ("channels", channels);
    settings::write (streamLayoutPath(), juce::var (root));
}

void APage::loadStreamLayout()
{
    const auto json = settings::read (streamLayoutPath());

    if (! settings::isObject (json))
        return;

    if (const auto master = settings::findNumber (json, "masterDb"))
    {
        // The mute is taken only together with a usable masterDb.
        savedMasterDb = mixlimits::level (*master);
        savedMasterMuted = (bool) json["masterMuted"];
        hasSavedMaster = true;
    }

    if (const auto* channels = json["channels"].getArray())
    {
        for (const auto& entry : *channels)
        {
            if (! settings::isObject (entry))
                continue;

            const auto id = entry["id"].toString();

            if (id.isEmpty())
                continue;

            // A file left by a flood of ids is read up to what a save would keep.
            if ((int) savedStream.size() >= maxSavedPresent + maxSavedAbsent && savedStream.count (id) == 0)
                continue;

            const float db = mixlimits::level (settings::findNumber (entry, "streamDb").value_or (0.0));
            savedStream[id] = db;
            // Recency 0 ranks below any id saved in this run, since numSaves is at least 1 by
            // then. If an id occurs twice in the file, the later entry wins.
            knownStream[id] = { db, 0, true };
        }
    }

    loadTimeMs = juce::Time::getMillisecondCounter();
}
