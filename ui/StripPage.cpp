/*
 * Chooses which of the receiver's channels appear as strips, keeps the strips in step with them
 * and lets the user reorder them by dragging. A full pass ranks the channels heard lately and
 * keeps the best in a held list, from which the listed ones are drawn. beginRefresh repeats that
 * pass only when something calls for it and reports what changed; it does not touch the strips.
 * updateStrips then builds from the held list, reusing strips where it can, so it needs a recent
 * full pass before it. A finished drag saves the new order and rebuilds later, from the message
 * queue.
 */
#include "ui/StripPage.h"

#include "ui/ChannelOrder.h"

StripPage::StripPage (UdpReceiver& r, MixerEngine& e, bool live,
                      std::function<void (const juce::String&)> toast,
                      std::function<void (bool, bool)> correction)
    : onToast (std::move (toast)), onCorrectionToggled (std::move (correction)), receiver (r), engine (e), livePage (live)
{
    std::function<void (float)> balanceCallback;

    if (! livePage)
        balanceCallback = [this] (float b) { balanceChanged (b); };

    masterStrip = std::make_unique<MasterStrip> (engine, balanceCallback, ! livePage, livePage, livePage);
    // By the time this runs the strip has already stored the new state in the engine; the page
    // only passes the news on.
    masterStrip->onCorrectionToggled = [this] (bool liveStrip, bool state)
    {
        if (onCorrectionToggled != nullptr)
            onCorrectionToggled (liveStrip, state);
    };
    addAndMakeVisible (*masterStrip);

    viewport.setScrollBarsShown (false, true);
    viewport.setScrollOnDragMode (juce::Viewport::ScrollOnDragMode::never);
    viewport.setViewedComponent (&content, false);
    addAndMakeVisible (viewport);
}

StripPage::~StripPage()
{
    stopTimer();
    strips.clear();
    // The viewport does not own the content, so it is detached here, while both still exist.
    viewport.setViewedComponent (nullptr, false);
}

//==============================================================================
void StripPage::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF2B2A2A));
}

void StripPage::paintOverChildren (juce::Graphics& g)
{
    // Over the strips, so that the streamer sees where the strip will land.
    if (dragging && draggedId.isNotEmpty())
    {
        const float x = (float) dropMarkerX();
        juce::Path tip;
        tip.addTriangle (x, 2.0f, x - 7.0f, 14.0f, x + 7.0f, 14.0f);
        g.setColour (juce::Colour (0xD9FF9636));
        g.fillPath (tip);
        g.setColour (juce::Colour (0x40FF9636));
        g.fillRect (juce::Rectangle<float> (x - 1.0f, 14.0f, 2.0f, (float) getHeight() - 14.0f));
    }
}

int StripPage::dropMarkerX() const
{
    // The content's x goes negative as the view scrolls, so the marker stays with its slot: at
    // index 2 and scrolled by 50, it stands two strip widths minus 50 from the viewport's left
    // edge.
    return dropIndex * stripWidth + viewport.getX() + content.getX();
}

void StripPage::resized()
{
    const int w = getWidth(), h = getHeight();

    // At a width of 1000 the strips get 0 to 740 and the master strip 868 to 988. The minimum of
    // 100 keeps the viewport usable on a narrow page.
    viewport.setBounds (0, 4, std::max (w - 260, 100), h - 8);
    masterStrip->setBounds (w - 132, 8, 120, h - 16);

    for (size_t i = 0; i < strips.size(); ++i)
        strips[i]->setBounds (stripWidth * (int) i, 4, stripWidth, h - 16);

    content.setSize (std::max (stripWidth * (int) strips.size(), viewport.getWidth()), h - 8);
}

//==============================================================================
juce::StringArray StripPage::getStripIds() const
{
    juce::StringArray ids;

    for (auto& strip : strips)
        ids.add (strip->getChannel().id);

    return ids;
}

bool StripPage::isActive (const ChannelState& channel, uint32_t nowMs)
{
    return channel.simulated || nowMs - channel.lastSeenMs.load() < channelLiveMs;
}

bool StripPage::heardLately (const ChannelState& channel, uint32_t nowMs)
{
    return channel.simulated || nowMs - channel.lastSeenMs.load() < channelListedMs;
}

// Lower is more important. The ranks decide who stays when fullPass or presets::build has too many
// channels; build adds a rank 3 of its own, so a new rank here must stay below that.
int StripPage::rankOf (const ChannelState& channel)
{
    if (channel.simulated || (channel.announced && channel.getStorage() != nullptr))
        return 0;

    return channel.announced ? 1 : 2;
}

StripPage::RefreshStart StripPage::beginRefresh (uint32_t nowMs)
{
    RefreshStart start;
    releaseStartupHoldIfDue (nowMs);

    const auto changes = receiver.getRegistry().getChangeCount();

    if (fullPassDue || changes != lastChangeCount || nowMs - lastFullPassMs >= fullPassIntervalMs || ! shownStillValid (nowMs))
    {
        // Stores the count read before the pass, not a fresh one, so a change that arrives during
        // the pass still triggers another at the next refresh.
        lastChangeCount = changes;
        fullPass (nowMs);
        start.fullPass = true;

        const auto listed = listedChannels (nowMs);
        start.numListed = (int) listed.size();

        // Equal counts can hide a swap: when A and B become A and C, both sizes are 2, and only
        // the missing role key of C shows the change.
        if (listed.size() != strips.size())
            start.changed = true;
        else
            for (auto* channel : listed)
                start.changed = start.changed || stripRoleKeys.count (channel) == 0;
    }

    for (auto& strip : strips)
        if (auto& channel = strip->getChannel(); stripRoleKeys.count (&channel) > 0 && stripRoleKeys.at (&channel) != roleKey (channel))
            start.roleChanged = true;

    return start;
}

// Catches departures only. A newcomer is noticed through the registry's change count or, at the
// latest, by the pass that the interval brings.
bool StripPage::shownStillValid (uint32_t nowMs) const
{
    // What the page shows and keeps in view: a strip whose channel is no longer listed, or a
    // channel kept in view that is no longer heard, calls for a full pass.
    for (auto& strip : strips)
        if (auto& channel = strip->getChannel(); channel.isRecycled() || ! isListed (channel, nowMs))
            return false;

    for (auto* channel : recent)
        if (channel->isRecycled() || ! heardLately (*channel, nowMs))
            return false;

    return true;
}

void StripPage::fullPass (uint32_t nowMs)
{
    fullPassDue = false;
    lastFullPassMs = nowMs;
    ++numFullPasses;

    struct Candidate
    {
        ChannelState* channel;
        int rank;
    };

    std::vector<Candidate> candidates;
    const auto snapshot = receiver.snapshotChannels();

    for (auto* channel : snapshot)
        if (heardLately (*channel, nowMs))
            candidates.push_back ({ channel, rankOf (*channel) });

    // The most important first; within a group the oldest record, so that the strips shown stay
    // where they are while newer ids come and go.
    const auto keep = std::min (candidates.size(), (size_t) maxRecent);
    // Only the first `keep` entries need to be in order. With ranks and serials 2/1, 0/9 and 0/4
    // and room for two, the result is serial 4, then 9.
    std::partial_sort (candidates.begin(), candidates.begin() + (std::ptrdiff_t) keep, candidates.end(),
                       [] (const Candidate& a, const Candidate& b)
                       {
                           return a.rank != b.rank ? a.rank < b.rank : a.channel->getSerial() < b.channel->getSerial();
                       });

    ChannelSnapshot held;
    recent.clear();

    for (size_t i = 0; i < keep; ++i)
    {
        held.add (candidates[i].channel); // still held by the snapshot
        recent.push_back (candidates[i].channel);
    }

    // The new hold is complete before it replaces the old one, and the snapshot lives until the
    // function returns, so the pointers in `recent` are held without a gap.
    recentHeld = std::move (held);
}

// Tells a new id from a known id on a new record, and remembers the serial as it answers. Serial 5
// gives first, then seen; serial 8 under the same id gives madeAnew once, then seen again.
StripPage::Arrival StripPage::noteArrival (const ChannelState& channel)
{
    const auto serial = channel.getSerial();
    const auto seen = seenSerials.find (channel.id);

    if (seen == seenSerials.end())
    {
        seenSerials.emplace (channel.id, serial);
        return Arrival::first;
    }

    if (seen->second == serial)
        return Arrival::seen;

    seen->second = serial;
    return Arrival::madeAnew;
}

void StripPage::pruneArrivals (const std::function<bool (const juce::String&)>& remembered)
{
    // Only what a save keeps, and what is in view, is worth remembering.
    if (seenSerials.size() <= (size_t) (maxRecent + maxSavedPresent + maxSavedAbsent))
        return;

    std::set<juce::String> inView;

    for (auto* channel : recent)
        inView.insert (channel->id);

    for (auto it = seenSerials.begin(); it != seenSerials.end();)
        it = remembered (it->first) || inView.count (it->first) > 0 ? std::next (it) : seenSerials.erase (it);
}

std::vector<ChannelState*> StripPage::listedChannels (uint32_t nowMs) const
{
    std::vector<ChannelState*> listed;

    // The list is in rank order from the last full pass, so when maxStrips is reached it is the
    // least important channels that are left out.
    for (auto* channel : recent)
        if ((int) listed.size() < maxStrips && ! channel->isRecycled() && isListed (*channel, nowMs))
            listed.push_back (channel);

    return listed;
}

void StripPage::releaseStartupHoldIfDue (uint32_t nowMs)
{
    if (! engine.startupHold)
        return;

    bool monitorOnlyLive = false;

    for (auto* channel : receiver.snapshotChannels())
        monitorOnlyLive = monitorOnlyLive || (channel->role == UdpReceiver::monitorOnlyRole && isActive (*channel, nowMs));

    // Ends the hold as soon as a monitor-only channel is active, or after 2500 ms without one: a
    // hold begun at 1000 is released at 3500 at the latest refresh time that still waits for it.
    if (monitorOnlyLive || nowMs - engine.startupHoldSinceMs.load() >= 2500)
        engine.releaseStartupHold();
}

void StripPage::rebuildStrips()
{
    const uint32_t now = juce::Time::getMillisecondCounter();
    fullPass (now);
    updateStrips (now);
}

void StripPage::updateStrips (uint32_t nowMs)
{
    // In the channel order; ids the order does not know by role, then by id.
    auto listed = listedChannels (nowMs);
    std::sort (listed.begin(), listed.end(), [] (const ChannelState* a, const ChannelState* b) { return a->id < b->id; });
    channelorder::sortByChannelOrder (listed);

    std::map<const ChannelState*, std::unique_ptr<ChannelStrip>> previous;

    for (auto& strip : strips)
    {
        const auto* channel = &strip->getChannel();
        previous.emplace (channel, std::move (strip));
    }

    // Compared before the loop consumes `previous`. Equal sizes do not prove the same set, so new
    // strips and leftovers are checked as well.
    bool setChanged = previous.size() != listed.size();
    strips.clear();
    std::map<const ChannelState*, int> keys;

    for (auto* channel : listed)
    {
        const int key = roleKey (*channel);
        auto found = previous.find (channel);

        // A strip stays when its channel and role stay; a new role makes a new strip.
        if (found != previous.end() && stripRoleKeys[channel] == key)
        {
            strips.push_back (std::move (found->second));
            previous.erase (found);
        }
        else
        {
            setChanged = true;

            // Recycled since it was listed: the next pass no longer lists it.
            if (! receiver.getRegistry().pinForStrip (*channel))
                continue;

            // Built only after the pin succeeds, because the strip refers to this record for as
            // long as it lives.
            auto strip = std::make_unique<ChannelStrip> (*channel, receiver, engine, livePage);
            configureStrip (*strip);
            strip->onReorderDrag = [this] (int phase, const juce::MouseEvent& e) { handleStripDrag (phase, e); };
            content.addAndMakeVisible (*strip);
            strips.push_back (std::move (strip));
        }

        keys[channel] = key;
    }

    setChanged = setChanged || ! previous.empty();
    previous.clear(); // the strips whose channel went
    stripRoleKeys = std::move (keys);

    // A drag is kept as an index into the strips, which means another place once the set has
    // changed.
    if (setChanged)
        cancelDrag();

    resized();
}

//==============================================================================
void StripPage::handleStripDrag (int phase, const juce::MouseEvent& e)
{
    auto* strip = dynamic_cast<ChannelStrip*> (e.eventComponent);

    if (strip == nullptr)
        return;

    if (phase == 0)
    {
        dragging = true;
        draggedId = strip->getChannel().id;
        dropIndex = getStripIds().indexOf (draggedId);
        repaint();
    }
    else if (phase == 1 && dragging)
    {
        const float x = e.getEventRelativeTo (&content).position.x;
        // Adding half a width rounds to the nearest slot edge. With strips 100 wide, x at 149
        // gives slot 1 and x at 150 gives slot 2. Since x is measured in the content, scrolling is
        // already included.
        const int slot = (int) std::floor ((x + (float) stripWidth / 2.0f) / (float) stripWidth);
        const int index = juce::jlimit (0, std::max (0, getNumStrips() - 1), slot);

        if (index != dropIndex)
        {
            dropIndex = index;
            repaint();
        }
    }
    else if (phase == 2 && dragging)
    {
        dragging = false;
        auto ids = getStripIds();

        if (const int from = ids.indexOf (draggedId); from >= 0)
        {
            ids.remove (from);
            // The index counts places after the removal, so it is where the strip ends up: in a,
            // b, c, d, dragging a to index 2 leaves b, c, d and then gives b, c, a, d.
            ids.insert (juce::jlimit (0, ids.size(), dropIndex), draggedId);
            channelorder::setChannelOrder (ids);
        }

        draggedId = {};
        repaint();

        // The strip that sent this is still inside its mouseUp: rebuild once it has returned.
        scheduleRebuild();
    }
}

void StripPage::scheduleRebuild()
{
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<StripPage> (this)]
                                     {
                                         // The page may be deleted before the message is handled;
                                         // the safe pointer is then null and nothing runs.
                                         if (auto* page = safe.getComponent())
                                             page->rebuildStrips();
                                     });
}

// Drops the drag without saving an order. Later move and release events of the same gesture are
// ignored, since both need `dragging`.
void StripPage::cancelDrag()
{
    if (! dragging && draggedId.isEmpty())
        return;

    dragging = false;
    draggedId = {};
    dropIndex = -1;
    repaint();
}
