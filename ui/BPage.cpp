/*
 * Holds the monitor mix (level, pan and delay per tap, plus master and balance) and carries it
 * across runs, returning taps, scenes and presets. The constructor loads the file into savedById
 * and savedByRole; the first tick applies it, or, with nothing saved, ticks set defaults until
 * touched becomes true. Later full passes give late arrivals their saved values and rebuilt
 * records their last mix from knownById. A tick writes the file when the mix differs, but only
 * once applied or touched is set. Scenes, presets and resets change channels and engine directly
 * and leave the writing to the timer.
 */
#include "ui/BPage.h"

#include "files/DiagnosticLog.h"
#include "files/SettingsFile.h"
#include "platform/Paths.h"
#include "platform/Utf8.h"
#include "ui/ChannelOrder.h"
#include "ui/Presets.h"

namespace
{
    // Either mark is enough. applyDefaults uses this to hold the live bus at -60 dB while the
    // tracks go to 0 dB.
    bool isLiveBus (const ChannelState& channel) { return channel.isBroadcast || channel.role == UdpReceiver::broadcastRole; }
} // namespace

BPage::BPage (UdpReceiver& r, MixerEngine& e, std::function<void (const juce::String&)> toast, std::function<void (bool, bool)> correction)
    : StripPage (r, e, false, std::move (toast), std::move (correction))
{
    // touched ends the first-run defaults and allows saving. Without it the next tick would put an
    // edit back to the defaults when no layout was loaded.
    masterStrip->onChange = [this] { touched = true; };

    loadMonitorLayout();
    channelorder::loadChannelOrder();
    startTimer (refreshIntervalMs);
}

BPage::~BPage()
{
    stopTimer();
}

bool BPage::isListed (const ChannelState& channel, uint32_t nowMs) const
{
    // Monitor-only taps get no strip, yet presentChannels includes them, so their mix is still
    // saved.
    return channel.role != UdpReceiver::monitorOnlyRole && (channel.simulated || nowMs - channel.lastSeenMs.load() < channelListedMs);
}

juce::File BPage::monitorLayoutPath()
{
    return settings::file (settingsFileName);
}

void BPage::configureStrip (ChannelStrip& strip)
{
    // Every strip sets the same flag as the master strip, so moving a single fader is enough to
    // leave the first-run state.
    strip.onChange = [this] { touched = true; };
}

void BPage::paint (juce::Graphics& g)
{
    StripPage::paint (g);

    const int w = getWidth(), h = getHeight();

    // Below this size the dots are left out. At 401 by 121 they span x from 325 to 374 and y from
    // 73 to 100, which is 27 pixels from the right edge and 21 from the bottom.
    if (w >= 401 && h >= 121)
    {
        g.setColour (juce::Colour (0x14FFFFFF));

        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 5; ++column)
                g.fillEllipse ((float) (w - 76 + 11 * column), (float) (h - 48 + 11 * row), 5.0f, 5.0f);
    }
}

//==============================================================================
void BPage::timerCallback()
{
    const uint32_t now = juce::Time::getMillisecondCounter();
    const auto start = beginRefresh (now);
    const auto& heard = getRecent();

    if (start.changed || start.roleChanged)
    {
        if (diagnostics::highRateEnabled())
            diagnostics::append ("fader_diag.log", juce::String::formatted ("BPAGE-REBUILD changed=%d roleChanged=%d n=%d\n",
                                                                            start.changed ? 1 : 0, start.roleChanged ? 1 : 0, start.numListed));

        updateStrips (now);
    }

    if (diagnostics::highRateEnabled())
        writeDiagnostics (heard);

    if (hasSaved && ! applied)
    {
        // Once per layout: every record, not only those heard lately.
        applySavedLayout (receiver.snapshotChannels());
        applied = true;
    }
    else if (! hasSaved && ! touched && ! heard.empty())
    {
        // Runs again on each tick until touched is set, so a tap that turns up later gets the
        // defaults too.
        applyFirstRunDefaults (heard);
    }

    // Saved channels that were absent when the layout was applied get their values on arrival;
    // channels appear only in a full pass.
    if (start.fullPass)
    {
        if (applied && ! pendingIds.empty())
        {
            for (auto* channel : heard)
            {
                // One recycled since the pass keeps its id pending for the record made anew.
                if (channel->isRecycled())
                    continue;

                // erase returns 1 only the first time an id is found, so a saved mix is applied
                // once and later fader moves are not overwritten.
                if (pendingIds.erase (channel->id) > 0)
                    if (const auto saved = savedById.find (channel->id); saved != savedById.end())
                        applyMix (*channel, saved->second);
            }
        }

        applyKnownToNewRecords();
    }

    // Untouched first-run defaults are not written; a file with their channels would make the next
    // run treat them as a saved layout.
    if ((applied || touched) && differsFromLastSave())
        saveMonitorLayout();
}

// Covers what pendingIds cannot: an id already restored is no longer pending, so when its record
// is made anew the mix comes from knownById, as the last save left it.
void BPage::applyKnownToNewRecords()
{
    for (auto* channel : getRecent())
    {
        if (channel->isRecycled())
            continue;

        // A record made anew for a tap this page knew (its record was recycled) gets its last mix.
        if (noteArrival (*channel) == Arrival::madeAnew)
            if (const auto known = knownById.find (channel->id); known != knownById.end())
                applyMix (*channel, known->second.roleMix.mix);
    }

    pruneArrivals ([this] (const juce::String& id) { return knownById.count (id) > 0; });
}

std::vector<ChannelState*> BPage::presentChannels() const
{
    // Every channel heard from lately, monitor-only taps included.
    std::vector<ChannelState*> present;

    for (auto* channel : getRecent())
        if ((int) present.size() < maxSavedPresent && ! channel->isRecycled())
            present.push_back (channel);

    // Sorting by id keeps the order of the present taps in the file independent of the order in
    // getRecent. The bound is applied before the sort, so it favours the channels that getRecent
    // lists first.
    std::sort (present.begin(), present.end(), [] (const ChannelState* a, const ChannelState* b) { return a->id < b->id; });
    return present;
}

void BPage::writeDiagnostics (const std::vector<ChannelState*>& snapshot)
{
    constexpr const char* logName = "firstrun2_diag.log";

    // The paths are logged once per page object; the tick line and one line per heard channel
    // follow on each call.
    if (! diagnosticsHeaderWritten)
    {
        diagnosticsHeaderWritten = true;
        diagnostics::append (logName, "configPath=" + monitorLayoutPath().getFullPathName() + "\n"
                                          + "userAppData=" + platform::getSettingsFolder().getParentDirectory().getFullPathName() + "\n");
    }

    auto text = juce::String::formatted ("tick: hasSaved=%d applied=%d touched=%d channels=%d\n", hasSaved ? 1 : 0, applied ? 1 : 0, touched ? 1 : 0, (int) snapshot.size());

    for (auto* channel : snapshot)
        text << "  ch id=" << channel->id << " name=" << channel->getName() << " role=" << channel->role.load()
             << " isBroadcast=" << (channel->isBroadcast ? 1 : 0) << " gain=" << juce::String (channel->monitorDb.load(), 1) << "\n";

    diagnostics::append (logName, text);
}

//==============================================================================
void BPage::applyMix (ChannelState& channel, const Mix& mix)
{
    // Setting monitorDbSet also makes the next save count the tap as real, so its entry outlasts
    // those of taps that merely showed up.
    channel.monitorDb = mix.monitorDb;
    channel.pan = mix.pan;
    channel.delayMs = mix.delayMs;
    channel.monitorDbSet = true;
}

// Must cover the same fields as applyMix, differsFromLastSave and the file's entries; a field
// missing from one of them would be lost on a restore or not trigger a save.
BPage::Mix BPage::mixOf (const ChannelState& channel)
{
    return { channel.monitorDb, channel.pan, channel.delayMs };
}

void BPage::setBalanceSlider (float value)
{
    // No notification is sent, because the callers have already set the levels that belong to this
    // balance.
    masterStrip->getBalanceSlider().setValue (value, juce::dontSendNotification);
}

void BPage::applySavedLayout (const std::vector<ChannelState*>& snapshot)
{
    pendingIds.clear();

    // Each saved id starts as pending, and those found in the snapshot are struck off below. The
    // rest wait for timerCallback to see them arrive.
    for (auto& entry : savedById)
        pendingIds.insert (entry.first);

    for (auto* channel : snapshot)
    {
        if (const auto saved = savedById.find (channel->id); saved != savedById.end())
        {
            applyMix (*channel, saved->second);
            pendingIds.erase (channel->id);
        }
    }

    // A tap that came back under a new id inherits the values of a saved channel of its role.
    for (auto& entry : savedByRole)
    {
        // Each entry goes to the first channel of its role whose id is not in the file, so with
        // several entries the last one wins: role 1 entries at -10 dB and then -4 dB leave a new
        // tap of role 1 at -4 dB.
        for (auto* channel : snapshot)
        {
            if (savedById.count (channel->id) == 0 && channel->role == entry.role)
            {
                applyMix (*channel, entry.mix);
                break;
            }
        }
    }

    // The saved level is the one the strip showed, so the headroom is taken off again: -4 dB with
    // 3 dB applied gives the engine -7 dB. The balance is stored without applyBalanceChange, since
    // the restored levels already contain its shifts.
    engine.masterDbB = (float) (savedMasterDb - engine.headroomAppliedB);
    engine.masterMutedB = savedMasterMuted;
    engine.masterPan = savedMasterPan;
    balance = savedBalance;
    setBalanceSlider (balance);
}

// chosen is true for a reset the user asked for and false for first-run defaults. Only the former
// sets monitorDbSet, so taps that merely received defaults do not count as real for that reason.
void BPage::applyDefaults (const std::vector<ChannelState*>& channels, bool chosen)
{
    for (auto* channel : channels)
    {
        channel->monitorDb = isLiveBus (*channel) ? -60.0f : 0.0f;
        channel->pan = 0.0f;
        channel->muted = false;
        channel->solo = false;

        if (chosen)
            channel->monitorDbSet = true;
    }

    // With 3 dB of headroom applied the engine gets -3 dB, which stands for a master of 0 dB.
    engine.masterDbB = (float) (0.0 - engine.headroomAppliedB);
    engine.masterPan = 0.0f;
    engine.masterMutedB = false;
    balance = 0.0f;
    setBalanceSlider (0.0f);
}

void BPage::applyFirstRunDefaults (const std::vector<ChannelState*>& channels)
{
    applyDefaults (channels, false);

    // The defaults are applied on many ticks, but the toast must appear once.
    if (! defaultsToastShown)
    {
        defaultsToastShown = true;

        if (onToast != nullptr)
            onToast (utf8 (u8"监听模式：轨道 0dB，直播参考已关闭"));
    }
}

//==============================================================================
bool BPage::differsFromLastSave() const
{
    // An absent tap does not cause a write, and neither does a change of role alone; a present tap
    // that the last save did not have does.
    for (auto* channel : presentChannels())
    {
        const auto last = lastSavedById.find (channel->id);

        if (last == lastSavedById.end())
            return true;

        const auto now = mixOf (*channel);

        if (std::abs (now.monitorDb - last->second.monitorDb) > 0.01f || std::abs (now.pan - last->second.pan) > 0.01f
            || std::abs (now.delayMs - last->second.delayMs) > 0.01f)
            return true;
    }

    // After the layout is loaded, the saved master values serve as the last written ones, so they
    // are both the restore source and the baseline here.
    return std::abs (masterStrip->shownLevel() - savedMasterDb) > 0.01 || engine.masterMutedB != savedMasterMuted
        || std::abs (engine.masterPan - savedMasterPan) > 0.01f || std::abs (balance - savedBalance) > 0.01f;
}

void BPage::saveMonitorLayout()
{
    // Entries from the file have their place plus one as recency, so index 3 gives 4, while the
    // first save of this run gives 4294967297. Any tap heard in this run therefore outranks one
    // known only from the file, if both are real.
    constexpr uint64_t heardThisRun = 1ull << 32; // above any place in a file
    lastSavedById.clear();
    ++numSaves;
    takeFreshView (juce::Time::getMillisecondCounter());

    const auto present = presentChannels();

    for (auto* channel : present)
    {
        const auto mix = mixOf (*channel);
        auto& known = knownById[channel->id];
        lastSavedById[channel->id] = mix;
        known.roleMix = { channel->role, mix };
        // The flag is never taken back, so a tap that streamed once keeps its rank while it is
        // away.
        known.real = known.real || channel->everStreamed || channel->simulated || channel->monitorDbSet;
        known.recency = heardThisRun + numSaves;
    }

    // The absent taps kept: those that were real first, then the most recently heard.
    std::vector<std::pair<juce::String, Known>> absent;

    for (auto& entry : knownById)
        if (lastSavedById.count (entry.first) == 0)
            absent.push_back (entry);

    std::sort (absent.begin(), absent.end(), [] (const auto& a, const auto& b)
               {
                   return a.second.real != b.second.real ? a.second.real : a.second.recency > b.second.recency;
               });

    // Dropped ids leave knownById too, which bounds the map as well as the file when many ids come
    // and go.
    for (size_t i = (size_t) maxSavedAbsent; i < absent.size(); ++i)
        knownById.erase (absent[i].first);

    // Cut only after the loop above, which needs the surplus ids. What remains is in order from
    // the best kept to the weakest.
    absent.resize (std::min (absent.size(), (size_t) maxSavedAbsent));

    juce::Array<juce::var> channels;

    auto add = [&channels] (const juce::String& id, const RoleMix& entry)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("id", id);
        object->setProperty ("role", entry.role);
        object->setProperty ("monitorDb", entry.mix.monitorDb);
        object->setProperty ("pan", entry.mix.pan);
        object->setProperty ("delayMs", entry.mix.delayMs);
        channels.add (juce::var (object));
    };

    // Absent taps first, the one kept most readily last: a tap that comes back under a new id
    // takes the last entry of its role, which should be the mix heard now, not one left from a
    // tap long gone. The file's order is also the order in which a later run keeps them.
    for (auto it = absent.rbegin(); it != absent.rend(); ++it)
        add (it->first, it->second.roleMix);

    for (auto* channel : present)
        add (channel->id, knownById[channel->id].roleMix);

    // These become the new baseline for differsFromLastSave; without this step a moved master
    // would cause a write on every tick.
    savedMasterDb = masterStrip->shownLevel();
    savedMasterMuted = engine.masterMutedB;
    savedMasterPan = engine.masterPan;
    savedBalance = balance;

    auto* root = new juce::DynamicObject();
    root->setProperty ("masterDb", savedMasterDb);
    root->setProperty ("masterMuted", savedMasterMuted);
    root->setProperty ("masterPan", savedMasterPan);
    root->setProperty ("balance", savedBalance);
    root->setProperty ("channels", channels);
    settings::write (monitorLayoutPath(), juce::var (root));
}

void BPage::loadMonitorLayout()
{
    // knownById is not cleared, so on a reload the taps heard in this run stay known, and only ids
    // found in the file are replaced.
    savedById.clear();
    savedByRole.clear();
    hasSaved = false;

    const auto json = settings::read (monitorLayoutPath());

    if (! settings::isObject (json))
        return;

    if (const auto v = settings::findNumber (json, "masterDb"))
        savedMasterDb = mixlimits::level (*v);

    // A missing entry leaves the present value alone, as it does for the other master settings,
    // and is not read as unmuted.
    if (const auto& muted = json["masterMuted"]; ! muted.isVoid() && ! muted.isUndefined())
        savedMasterMuted = (bool) muted;

    if (const auto v = settings::findNumber (json, "masterPan"))
        savedMasterPan = mixlimits::pan (*v);

    if (const auto v = settings::findNumber (json, "balance"))
        savedBalance = mixlimits::balance (*v);

    if (const auto* channels = json["channels"].getArray())
    {
        // A file left by a flood of ids is read up to what a save would keep: its last entries,
        // which are the present taps and the absent ones kept most readily.
        const int first = std::max (0, channels->size() - (maxSavedPresent + maxSavedAbsent));

        // With 10 entries more than the two bounds together, reading starts at index 10. The
        // recency below then begins at 11, so later entries still rank higher.
        for (int i = first; i < channels->size(); ++i)
        {
            const auto& entry = channels->getReference (i);

            if (! settings::isObject (entry))
                continue;

            const Mix mix { mixlimits::level (settings::findNumber (entry, "monitorDb").value_or (0.0)),
                            mixlimits::pan (settings::findNumber (entry, "pan").value_or (0.0)),
                            mixlimits::delayMs (settings::findNumber (entry, "delayMs").value_or (0.0)) };
            const auto role = settings::findInteger (entry, "role");

            if (const auto id = entry["id"].toString(); id.isNotEmpty())
            {
                savedById[id] = mix;
                // The role falls back to 0 when it is missing or negative. Being in the file is
                // enough to count as real.
                knownById[id] = { { std::max (0, role.value_or (0)), mix }, (uint64_t) i + 1, true };
            }

            // Entries without an id are kept here as well, so they can still serve a tap by its
            // role. The order of the file is preserved, which applySavedLayout relies on.
            if (role && *role >= 0)
                savedByRole.push_back ({ *role, mix });
        }
    }

    // One usable id or role is enough. A file with master values alone counts as no layout, and
    // the first-run path is taken.
    hasSaved = ! savedById.empty() || ! savedByRole.empty();
}

// Only loads and clears applied; the next tick applies the values to the channels. Anything
// changed since the last save is replaced by what the file holds.
void BPage::reapplySavedLayout()
{
    savedById.clear();
    savedByRole.clear();
    pendingIds.clear();
    applied = false;
    loadMonitorLayout();
}

//==============================================================================
void BPage::applyScene (const juce::String& name)
{
    touched = true;
    // Any name other than "iem" selects the second set, where role 6 plays at 0 dB and roles 1 to
    // 5 are at -60 dB.
    const bool iem = name == "iem";

    for (auto* channel : receiver.snapshotChannels())
    {
        const int role = channel->role;
        float db = 0.0f;

        switch (role)
        {
            case 1: db = iem ? 4.0f : -60.0f; break;
            case 2: db = iem ? -6.0f : -60.0f; break;
            case 3: db = iem ? 0.0f : -60.0f; break;
            case 4: db = iem ? 1.0f : -60.0f; break;
            case 5: db = iem ? -4.0f : -60.0f; break;
            case 6: db = iem ? -60.0f : 0.0f; break;
            // Other roles keep their level, and monitorDbSet is not set for them.
            default: continue;
        }

        channel->monitorDb = db;
        channel->monitorDbSet = true;
    }

    // The scene's levels are absolute, so the balance returns to zero and later moves are counted
    // from there. Pan, delay and the master stay as they are.
    balance = 0.0f;
    setBalanceSlider (0.0f);
}

void BPage::resetToDefaults()
{
    // Delays stay: they match the streamer's rig, not the mix.
    applyDefaults (receiver.snapshotChannels(), true);
}

void BPage::applyBalanceChange (float newBalance)
{
    const float old = balance;
    balance = newBalance;

    if (std::abs (newBalance - old) < 0.01f)
        return;

    // Only the step since the last balance is applied, in opposite directions. Going from 0 to 2
    // lowers role 1 by 2 dB and raises role 5 by 2 dB; going on to -1 is a step of -3, which
    // raises role 1 by 3 dB and lowers role 5 by 3 dB.
    const float delta = newBalance - old;

    for (auto* channel : receiver.snapshotChannels())
    {
        if (channel->role == 1)
            channel->monitorDb = mixlimits::level (channel->monitorDb - delta);
        else if (channel->role == 5)
            channel->monitorDb = mixlimits::level (channel->monitorDb + delta);
    }
}

//==============================================================================
// Presets (ui/Presets.h does the work; the page owns the dialogs and the toasts).
juce::File BPage::presetPath()
{
    return settings::file (presetFileName);
}

juce::var BPage::buildPreset() const
{
    const auto now = juce::Time::getMillisecondCounter();
    const auto snapshot = receiver.snapshotChannels();
    return presets::build (snapshot, now, maxPresetChannels, masterStrip != nullptr ? (double) masterStrip->shownLevel() : 0.0);
}

void BPage::savePreset()
{
    // The preset is built once and written to the page's own preset file before the dialog opens,
    // so applyCustomScene can use it even if the dialog is cancelled.
    const auto preset = buildPreset();
    settings::write (presetPath(), preset);

    fileChooser = std::make_unique<juce::FileChooser> (utf8 (u8"保存预设"), presetPath(), "*.json");
    // The dialog returns at once, so the chooser is kept in a member until the answer comes.
    // SafePointer covers a page deleted meanwhile, and the preset is captured by value, so the
    // chosen file gets the mix as it was when saving began.
    fileChooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                  | juce::FileBrowserComponent::warnAboutOverwriting,
                              [safe = juce::Component::SafePointer<BPage> (this), preset] (const juce::FileChooser& chooser)
                              {
                                  if (auto* page = safe.getComponent())
                                      page->finishSavePreset (chooser.getResult(), preset);
                              });
}

void BPage::finishSavePreset (juce::File chosen, const juce::var& preset)
{
    // A cancelled dialog gives an empty File.
    if (chosen == juce::File())
        return;

    chosen = presets::withPresetExtension (chosen);

    if (settings::write (chosen, preset) && onToast != nullptr)
        onToast (utf8 (u8"已保存预设：") + chosen.getFileName());
}

void BPage::loadPreset()
{
    fileChooser = std::make_unique<juce::FileChooser> (utf8 (u8"加载预设"), presetPath().getParentDirectory(), "*.json");
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [safe = juce::Component::SafePointer<BPage> (this)] (const juce::FileChooser& chooser)
                              {
                                  if (auto* page = safe.getComponent())
                                      page->finishLoadPreset (chooser.getResult());
                              });
}

void BPage::finishLoadPreset (const juce::File& chosen)
{
    // Checked here first, so that cancelling does not bring up the toast of applyPresetFile about
    // no preset having been saved.
    if (chosen == juce::File() || ! chosen.existsAsFile())
        return;

    // Only a preset that was applied is reported as loaded.
    if (applyPresetFile (chosen) && onToast != nullptr)
        onToast (utf8 (u8"已加载预设：") + chosen.getFileName());
}

void BPage::applyCustomScene()
{
    touched = true;

    // Reads the file that savePreset writes before its dialog, not the one chosen there.
    if (applyPresetFile (presetPath()) && onToast != nullptr)
        onToast (utf8 (u8"已应用自定义预设"));
}

bool BPage::applyPresetFile (const juce::File& file)
{
    if (file == juce::File() || ! file.existsAsFile())
    {
        if (onToast != nullptr)
            onToast (utf8 (u8"还没有保存过预设"));

        return false;
    }

    const auto json = settings::read (file);

    if (! settings::isObject (json))
        return false;

    // The master as its fader's callback would set it, at once.
    if (const auto master = settings::findNumber (json, "masterDb"); master && masterStrip != nullptr)
    {
        auto& fader = masterStrip->getFader();
        // The level is held to the fader's range before use, so the fader and the engine agree on
        // the same value.
        const double shown = juce::jlimit (fader.getMinimum(), fader.getMaximum(), (double) mixlimits::level (*master));
        fader.setValue (shown, juce::dontSendNotification);
        // No notification was sent to the fader, so the engine's level and touched are set by
        // hand: a shown -4 dB with 3 dB of headroom gives -7 dB.
        engine.masterDbB = (float) (shown - engine.headroomAppliedB);
        touched = true;
    }

    const auto snapshot = receiver.snapshotChannels();
    presets::matchChannels (json, snapshot, [this] (ChannelState& channel, const juce::var& object) { applyPresetChannel (channel, object); });
    // True means the file was read as an object, whether or not a channel matched.
    return true;
}

void BPage::applyPresetChannel (ChannelState& channel, const juce::var& object)
{
    presets::applyChannel (receiver, channel, object);
}
