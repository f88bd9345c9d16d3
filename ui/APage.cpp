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
    stopTimer();
}

bool APage::isListed (const ChannelState& channel, uint32_t nowMs) const
{
    return isLivePageRole (channel.role) && (channel.simulated || nowMs - channel.lastSeenMs.load() < channelListedMs);
}

juce::File APage::streamLayoutPath()
{
    return settings::file (settingsFileName);
}

void APage::resetStreamGains()
{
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
    const auto& snapshot = start.snapshot;

    if (start.changed || start.roleChanged)
        rebuildStrips();

    // Saved gains reach their taps whenever these appear, for the whole run.
    for (auto* channel : snapshot)
    {
        if (! isLivePageRole (channel->role) || appliedIds.count (channel->id) > 0)
            continue;

        if (const auto saved = savedStream.find (channel->id); saved != savedStream.end())
        {
            receiver.restoreStreamGain (*channel, saved->second);
            appliedIds.insert (channel->id);
        }
    }

    if (! applied)
    {
        const bool allSeen = std::all_of (savedStream.begin(), savedStream.end(), [this] (auto& entry) { return appliedIds.count (entry.first) > 0; });

        if (allSeen || now - loadTimeMs > restoreWindowMs)
        {
            if (hasSavedMaster)
            {
                engine.masterDbA = (float) (savedMasterDb - engine.headroomAppliedA);
                engine.masterMutedA = savedMasterMuted;
            }

            applied = true;
        }
    }

    if (differsFromLastSave (snapshot, now))
        saveStreamLayout();
}

bool APage::differsFromLastSave (const std::vector<ChannelState*>& snapshot, uint32_t nowMs) const
{
    for (auto* channel : snapshot)
    {
        if (! isListed (*channel, nowMs))
            continue;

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
    const bool keepSaved = ! applied && hasSavedMaster;

    lastWrittenMasterDb = keepSaved ? savedMasterDb : engine.masterDbA + engine.headroomAppliedA;
    lastWrittenMasterMuted = keepSaved ? savedMasterMuted : engine.masterMutedA.load();

    lastSavedStream.clear();

    for (auto* channel : receiver.snapshotChannels())
    {
        if (isListed (*channel, now))
        {
            lastSavedStream[channel->id] = channel->streamDb;
            knownStream[channel->id] = channel->streamDb;
        }
    }

    // Present channels with their values, absent ones as last known, all in registry order.
    juce::Array<juce::var> channels;

    for (auto& [id, db] : knownStream)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("id", id);
        entry->setProperty ("streamDb", db);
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

            const float db = mixlimits::level (settings::findNumber (entry, "streamDb").value_or (0.0));
            savedStream[id] = db;
            knownStream[id] = db;
        }
    }

    loadTimeMs = juce::Time::getMillisecondCounter();
}
