#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

/** One second-order section: coefficients divided by a0, and state per output channel. */
struct Biquad
{
    static constexpr int maxChannels = 32;

    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    std::array<double, maxChannels> z1 {}, z2 {};

    /** Filters one channel in place (transposed direct form II, double precision). */
    void processBlock (float* samples, int count, int channel) noexcept
    {
        if (channel < 0 || channel >= maxChannels)
            return;

        double s1 = z1[(size_t) channel], s2 = z2[(size_t) channel];

        for (int i = 0; i < count; ++i)
        {
            const double x = samples[i];
            const double y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            samples[i] = (float) y;
        }

        z1[(size_t) channel] = s1;
        z2[(size_t) channel] = s2;
    }

    void reset() noexcept
    {
        z1.fill (0.0);
        z2.fill (0.0);
    }

    bool isFinite() const noexcept
    {
        return std::isfinite (b0) && std::isfinite (b1) && std::isfinite (b2) && std::isfinite (a1) && std::isfinite (a2);
    }
};

/** One parsed filter of a curve. */
struct FilterSpec
{
    juce::String type; ///< "LS", "HS" or "PK"
    float Fc = 0.0f;
    float Gain = 0.0f;
    float Q = 0.71f;
};

/** A parsed curve: the preamp and the filters in order. */
struct CurveSpec
{
    float preampDb = 0.0f;
    std::vector<FilterSpec> filters;
};

/** Reads the parametric text format (Preamp and Filter lines); true when at least one filter
    was read. `out` is reset first, so a failed parse leaves it empty. */
bool parseCurveText (const juce::String& text, CurveSpec& out);

/** One cookbook section for a filter at a sample rate, with coefficients computed in single
    precision. Nothing for a filter that cannot be played safely: at or above half the sample
    rate (where the design's poles reach or leave the unit circle), with a Q that is not above
    0, with any coefficient that is not finite, or whose rounded coefficients put a pole on or
    outside the unit circle. */
std::optional<Biquad> designBiquad (const FilterSpec& filter, double sampleRate);

/** A whole correction as the audio thread runs it: the preamp and the cascade. */
struct FilterSet
{
    float preampGain = 1.0f;
    std::vector<Biquad> cascade;

    /** Links the sets that the audio thread has finished with, until the message thread frees them. */
    FilterSet* nextRetired = nullptr;
};

/** The headphone correction.

    The message thread designs a FilterSet and hands it over with install(); the audio thread
    picks it up at the start of the next block with acquireForAudio(), so it always runs either
    the old set or the new one, whole, and never waits. The set it replaces goes onto a lock-free
    list of retired sets, which the message thread frees; the audio thread never frees, and it
    never has to wait for the message thread to tidy up before it can take a new set.

    Limits that keep the headphones safe whatever a curve file says: the preamp is held at or
    below 0 dB, every filter's gain within ±30 dB, and a curve plays at most 64 sections.
*/
class HeadphoneEq
{
public:
    HeadphoneEq();
    ~HeadphoneEq();

    //==============================================================================
    // Message thread

    /** Holds a curve to the limits, designs its cascade at the current sample rate and hands it
        to the audio thread; the states start at zero. */
    void rebuildFilters (const CurveSpec& curve);

    /** Stores a new device rate and redesigns the curve, when it moved by more than 1 Hz. */
    void setSampleRate (double rate);

    /** True when a curve with at least one filter is installed. */
    bool hasCurve() const { return ! spec.filters.empty(); }

    /** The sections of the installed set: the filters that could be designed at this rate. */
    int getNumPlayingSections() const noexcept { return playingSections; }

    /** True when the installed set has a section to play, so that its preamp takes effect. */
    bool playsCurve() const noexcept { return playingSections > 0; }

    /** How many filters of the last curve were left out because it had more than maxSections. */
    int getNumFiltersOverLimit() const noexcept { return filtersOverLimit; }

    /** Hands a new filter set (or nullptr for none) to the audio thread. */
    void install (std::unique_ptr<FilterSet> newSet);

    /** Asks the audio thread to zero every filter state before its next block. */
    void requestStateReset() noexcept { resetRequested.store (true, std::memory_order_release); }

    /** Frees the sets that the audio thread has finished with. */
    void collectGarbage();

    /** The installed curve, held to the limits: at most maxSections filters, each gain within
        ±gainLimitDb, and the preamp between -preampLimitDb (so that its inverse stays finite)
        and 0 dB. */
    CurveSpec spec;

    /** 10^(preampDb / 20) of the installed curve. */
    float preampGain = 1.0f;

    /** The sample rate the filters are designed for. */
    double sampleRate = 48000.0;

    static constexpr float preampLimitDb = 120.0f;
    static constexpr float gainLimitDb = 30.0f;
    static constexpr int maxSections = 64;

    //==============================================================================
    // Audio thread

    /** Takes over a newly installed set and carries out a pending state reset; returns the set
        to run for this block (nullptr when none). Never blocks, allocates or frees. */
    FilterSet* acquireForAudio() noexcept;

    /** Zeroes the states of the set in use (audio thread). */
    void resetStatesFromAudio() noexcept;

private:
    void designAndInstall();

    std::atomic<FilterSet*> pending { nullptr };
    std::atomic<FilterSet*> retired { nullptr }; // head of the retired list
    int playingSections = 0, filtersOverLimit = 0; // message thread
    std::atomic<bool> resetRequested { false };
    FilterSet* active = nullptr; // owned; touched by the audio thread only, once started

    JUCE_DECLARE_NON_COPYABLE (HeadphoneEq)
};
