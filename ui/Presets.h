#pragma once

#include "link/UdpReceiver.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

/** The monitor page's presets: a snapshot of every known channel's mix and the monitor master,
    kept in "preset.json" (the custom scene) and exported or imported anywhere the user chooses.
    The page (BPage) offers them and owns the dialogs; these build, name and apply them.
*/
namespace presets
{
    /** The preset of a mix: the master level, and the channels worth a preset, at most
        `maxChannels` of them: those heard lately (at `nowMs`) first, then those that streamed or
        whose mix was chosen; an id that only spoke once is left out. In id order. */
    juce::var build (const std::vector<ChannelState*>& channels, uint32_t nowMs, int maxChannels, double masterDb);

    /** The file an export writes: ".json" added to a name without extension. */
    juce::File withPresetExtension (const juce::File& chosen);

    /** Pairs the channel objects of a preset with channels, first by id, then by role, so that a
        preset outlives taps that were created anew; a channel takes at most one object. Calls
        `apply` for each pair, in that order. */
    void matchChannels (const juce::var& preset, const std::vector<ChannelState*>& channels,
                        const std::function<void (ChannelState&, const juce::var&)>& apply);

    /** Applies one channel object of a preset: levels, delay and pan held to their ranges; a held
        monitor-only tap never opens into the stream. */
    void applyChannel (UdpReceiver& receiver, ChannelState& channel, const juce::var& object);
} // namespace presets
