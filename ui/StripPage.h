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

    The registry may hold up to ChannelRegistry::maxRecords records, most of them of no interest
    (ids that spoke once). A refresh looks at the strips and at the channels heard lately that it
    kept from its last full pass; it takes a snapshot of the registry only when the registry's
    change count moved, once a second, or when something it shows changed. At most maxStrips
    strips are shown: taps that announced themselves and stream first, then those that announced
    themselves, then the others, the oldest records first within each group. A change in the
    set of strips creates and deletes only the strips concerned.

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

    /** True when this channel has a strip on this page at `nowMs` (room permitting). */
    virtual bool isListed (const ChannelState& channel, uint32_t nowMs) const = 0;

    /** Runs one refresh now, with a full pass over the registry, as the timer does every 33 ms. */
    void refreshNow()
    {
        fullPassDue = true;
        timerCallback();
    }

    //==============================================================================
    int getNumStrips() const { return (int) strips.size(); }
    ChannelStrip& getStrip (int index) { return *strips[(size_t) index]; }
    juce::StringArray getStripIds() const;
    MasterStrip& getMasterStrip() { return *masterStrip; }
    juce::Viewport& getViewport() { return viewport; }
    juce::Component& getContent() { return content; }
    bool isReorderDragging() const { return dragging; }
    int getDropIndex() const { return dropIndex; }

    /** Full passes over the registry so far (for the tests of what a refresh costs). */
    int getNumFullPasses() const { return numFullPasses; }

    static constexpr int stripWidth = 120;
    static constexpr int refreshIntervalMs = 33;

    /** Strips on a page at once: more than any rig, few enough that a page never grows heavy. */
    static constexpr int maxStrips = 48;

    /** Channels heard lately that a refresh keeps in view (any role), the most important first. */
    static constexpr int maxRecent = 128;

    /** A saved layout keeps the channels present at the save, the most important first, and the
        absent ones it knows, those that streamed or were loaded first, then the most recently
        heard: a flood of ids leaves a file of a few kilobytes. */
    static constexpr int maxSavedPresent = 64;
    static constexpr int maxSavedAbsent = 64;

    /** Even when nothing seems to change, a full pass runs this often. */
    static constexpr uint32_t fullPassIntervalMs = 1000;

    /** The group a channel's strip belongs to: 0 simulated, or announced and streaming; 1 announced;
        2 the others. Lower comes first. */
    static int rankOf (const ChannelState& channel);

    /** `simulated`, or heard from within channelListedMs. */
    static bool heardLately (const ChannelState& channel, uint32_t nowMs);

protected:
    /** Brings the strips up to date with the listed channels, in the channel order, after a full
        pass. Strips whose channel stays keep their component; a drag is cancelled when the set of
        strips changes. */
    void rebuildStrips();

    /** The same after the full pass that beginRefresh made. */
    void updateStrips (uint32_t nowMs);

    /** Set-up of a new strip beyond the common part. */
    virtual void configureStrip (ChannelStrip&) {}

    /** The master strip's vocal/accompaniment balance moved (monitor page only). */
    virtual void balanceChanged (float) {}

    /** The first steps of both pages' refresh: the end of the engine's start-up hold once a
        monitor-only tap is live or 2.5 s have passed, the channels heard lately, and whether the
        strips must change (the listed channels or a shown channel's role changed). */
    struct RefreshStart
    {
        bool changed = false, roleChanged = false, fullPass = false;
        int numListed = 0;
    };

    RefreshStart beginRefresh (uint32_t nowMs);

    /** A full pass now: getRecent() is up to date (a save made outside a refresh). */
    void takeFreshView (uint32_t nowMs) { fullPass (nowMs); }

    /** Channels heard lately as of the last full pass, the most important first (at most
        maxRecent); held by the page. */
    const std::vector<ChannelState*>& getRecent() const { return recent; }

    /** How a record in view stands to what the page saw before under its id. */
    enum class Arrival
    {
        seen,    // the same record as before: nothing to do
        first,   // an id the page meets for the first time this run
        madeAnew // a new record for an id the page knew: its old record was recycled
    };

    /** Notes the record under its id and tells how it arrived. */
    Arrival noteArrival (const ChannelState& channel);

    /** Keeps the ids noted once they grow past what a save keeps and what is in view: those in
        view and those `remembered` says the page still holds values for. */
    void pruneArrivals (const std::function<bool (const juce::String&)>& remembered);

    static bool isActive (const ChannelState& channel, uint32_t nowMs);

    UdpReceiver& receiver;
    MixerEngine& engine;
    const bool livePage;
    std::unique_ptr<MasterStrip> masterStrip;

private:
    void releaseStartupHoldIfDue (uint32_t nowMs);
    bool shownStillValid (uint32_t nowMs) const;
    void fullPass (uint32_t nowMs);
    std::vector<ChannelState*> listedChannels (uint32_t nowMs) const;
    static int roleKey (const ChannelState& channel) { return 2 * channel.role + (channel.isBroadcast ? 1 : 0); }
    void scheduleRebuild();
    void cancelDrag();
    int dropMarkerX() const;

    juce::Viewport viewport;
    juce::Component content;
    std::vector<std::unique_ptr<ChannelStrip>> strips;
    std::map<const ChannelState*, int> stripRoleKeys;

    std::vector<ChannelState*> recent;
    std::map<juce::String, uint64_t> seenSerials; // by id, the serial of the record last noted
    ChannelSnapshot recentHeld;
    uint32_t lastChangeCount = 0, lastFullPassMs = 0;
    bool fullPassDue = true;
    int numFullPasses = 0;

    // The drag remembers the dragged channel's id, never the strip: strips come and go.
    bool dragging = false;
    juce::String draggedId;
    int dropIndex = -1;

    JUCE_DECLARE_NON_COPYABLE (StripPage)
};
