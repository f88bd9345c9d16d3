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
    return dropIndex * stripWidth + viewport.getX() + content.getX();
}

void StripPage::resized()
{
    const int w = getWidth(), h = getHeight();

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

StripPage::RefreshStart StripPage::beginRefresh (uint32_t nowMs)
{
    RefreshStart start;
    start.snapshot = receiver.snapshotChannels();
    releaseStartupHoldIfDue (start.snapshot, nowMs);

    std::set<juce::String> listed;

    for (auto* channel : start.snapshot)
        if (isListed (*channel, nowMs))
            listed.insert (channel->id);

    start.numListed = (int) listed.size();
    start.changed = stripsDiffer (listed);
    start.roleChanged = roleKeysChanged (start.snapshot, nowMs);
    return start;
}

void StripPage::releaseStartupHoldIfDue (const std::vector<ChannelState*>& snapshot, uint32_t nowMs)
{
    if (! engine.startupHold)
        return;

    bool monitorOnlyLive = false;

    for (auto* channel : snapshot)
        monitorOnlyLive = monitorOnlyLive || (channel->role == UdpReceiver::monitorOnlyRole && isActive (*channel, nowMs));

    if (monitorOnlyLive || nowMs - engine.startupHoldSinceMs.load() >= 2500)
        engine.releaseStartupHold();
}

bool StripPage::stripsDiffer (const std::set<juce::String>& listed) const
{
    if (strips.size() != listed.size())
        return true;

    for (auto& strip : strips)
        if (listed.count (strip->getChannel().id) == 0)
            return true;

    return false;
}

bool StripPage::roleKeysChanged (const std::vector<ChannelState*>& snapshot, uint32_t nowMs)
{
    // Only channels with a strip matter: the registry may hold any number of silent records.
    std::map<juce::String, int> keys;

    for (auto* channel : snapshot)
        if (isListed (*channel, nowMs))
            keys[channel->id] = 2 * channel->role + (channel->isBroadcast ? 1 : 0);

    if (keys == lastRoleKeys)
        return false;

    lastRoleKeys = std::move (keys);
    return true;
}

void StripPage::rebuildStrips()
{
    cancelDrag();

    const uint32_t now = juce::Time::getMillisecondCounter();
    std::vector<ChannelState*> listed;

    for (auto* channel : receiver.snapshotChannels())
        if (isListed (*channel, now))
            listed.push_back (channel);

    channelorder::sortByChannelOrder (listed);

    strips.clear();

    for (auto* channel : listed)
    {
        auto strip = std::make_unique<ChannelStrip> (*channel, receiver, engine, livePage);
        configureStrip (*strip);
        strip->onReorderDrag = [this] (int phase, const juce::MouseEvent& e) { handleStripDrag (phase, e); };
        content.addAndMakeVisible (*strip);
        strips.push_back (std::move (strip));
    }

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
                                         if (auto* page = safe.getComponent())
                                             page->rebuildStrips();
                                     });
}

void StripPage::cancelDrag()
{
    if (! dragging && draggedId.isEmpty())
        return;

    dragging = false;
    draggedId = {};
    dropIndex = -1;
    repaint();
}
