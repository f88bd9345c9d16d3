#pragma once

#include "engine/MixerEngine.h"
#include "ui/ChannelStrip.h"
#include "ui/MasterStrip.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

/** What the two mode pages share: a horizontally scrolling row of channel strips in the saved
    channel order, the master strip at the right edge, the start-up hold, and reordering strips
    by dragging them sideways.

    The page repaints itself only when its own drawing changes (the drop marker); the strips
    repaint what changes in them. Message thread only.
*/
class StripPage : public juce::Component, protected juce::Timer
{
public:
    StripPage (UdpReceiver& receiver, MixerEngine& engine, bool livePage,
               std::function<void (const juce::String&)> onToast,
               std::function<void (bool, bool)> onCorrectionToggled);
    ~StripPage() override;

    std::function<void (const juce::String&)> onToast;
    std::function<void (bool, bool)> onCorrectionToggled;

    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    void resized() override;

    /** A strip's reorder drag: phase 0 start, 1 move, 2 end. */
    void handleStripDrag (int phase, const juce::MouseEvent& e);

    /** True when this channel has a strip on this page at `nowMs`. */
    virtual bool isListed (const ChannelState& channel, uint32_t nowMs) const = 0;

    /** Runs one refresh now, as the timer does every 33 ms. */
    void refreshNow() { timerCallback(); }

    //==============================================================================
    int getNumStrips() const { return (int) strips.size(); }
    ChannelStrip& getStrip (int index) { return *strips[(size_t) index]; }
    juce::StringArray getStripIds() const;
    MasterStrip& getMasterStrip() { return *masterStrip; }
    juce::Viewport& getViewport() { return viewport; }
    juce::Component& getContent() { return content; }
    bool isReorderDragging() const { return dragging; }
    int getDropIndex() const { return dropIndex; }

    static constexpr int stripWidth = 120;
    static constexpr int refreshIntervalMs = 33;

protected:
    /** Recreates the strips for the listed channels, in the channel order. Cancels a drag. */
    void rebuildStrips();

    /** Set-up of a new strip beyond the common part. */
    virtual void configureStrip (ChannelStrip&) {}

    /** The master strip's vocal/accompaniment balance moved (monitor page only). */
    virtual void balanceChanged (float) {}

    /** The first steps of both pages' refresh: a snapshot of the channels, the end of the
        engine's start-up hold once a monitor-only tap is live or 2.5 s have passed, and whether
        the strips must be rebuilt (the listed channels or a role changed). */
    struct RefreshStart
    {
        std::vector<ChannelState*> snapshot;
        bool changed = false, roleChanged = false;
        int numListed = 0;
    };

    RefreshStart beginRefresh (uint32_t nowMs);

    static bool isActive (const ChannelState& channel, uint32_t nowMs);

    UdpReceiver& receiver;
    MixerEngine& engine;
    const bool livePage;
    std::unique_ptr<MasterStrip> masterStrip;

private:
    void releaseStartupHoldIfDue (const std::vector<ChannelState*>& snapshot, uint32_t nowMs);
    bool stripsDiffer (const std::set<juce::String>& listed) const;
    bool roleKeysChanged (const std::vector<ChannelState*>& snapshot, uint32_t nowMs);
    void scheduleRebuild();
    void cancelDrag();
    int dropMarkerX() const;

    juce::Viewport viewport;
    juce::Component content;
    std::vector<std::unique_ptr<ChannelStrip>> strips;
    std::map<juce::String, int> lastRoleKeys;

    // The drag remembers the dragged channel's id, never the strip: strips come and go.
    bool dragging = false;
    juce::String draggedId;
    int dropIndex = -1;

    JUCE_DECLARE_NON_COPYABLE (StripPage)
};
