#include "engine/HeadphoneEq.h"

#include "link/WireProtocol.h"

#include <utility>

//==============================================================================
bool parseCurveText (const juce::String& text, CurveSpec& out)
{
    out = {};

    for (auto line : juce::StringArray::fromLines (text))
    {
        line = line.trim();

        if (line.isEmpty())
            continue;

        juce::StringArray raw, tokens;
        raw.addTokens (line, " \t", "\"");

        for (auto& t : raw)
            if (t.trim().isNotEmpty())
                tokens.add (t);

        if (tokens.isEmpty())
            continue;

        if (tokens[0].startsWithIgnoreCase ("Preamp"))
        {
            for (auto& t : tokens)
            {
                const auto first = t[0];

                if (first == '+' || first == '-' || (first >= '0' && first <= '9'))
                {
                    out.preampDb = (float) wire::parseDouble (t);
                    break;
                }
            }
        }
        else if (tokens[0].startsWithIgnoreCase ("Filter"))
        {
            FilterSpec filter;

            for (int i = 0; i < tokens.size(); ++i)
            {
                const auto& t = tokens[i];
                const bool hasNext = i + 1 < tokens.size();

                if (t.startsWithIgnoreCase ("LS"))
                    filter.type = "LS";
                else if (t.startsWithIgnoreCase ("HS"))
                    filter.type = "HS";
                else if (t.equalsIgnoreCase ("PK"))
                    filter.type = "PK";
                else if (t.equalsIgnoreCase ("Fc") && hasNext)
                    filter.Fc = (float) wire::parseDouble (tokens[i + 1]);
                else if (t.equalsIgnoreCase ("Gain") && hasNext)
                    filter.Gain = (float) wire::parseDouble (tokens[i + 1]);
                else if (t.equalsIgnoreCase ("Q") && hasNext)
                    filter.Q = (float) wire::parseDouble (tokens[i + 1]);
            }

            if (filter.type.isNotEmpty() && filter.Fc > 0.0f)
                out.filters.push_back (filter);
        }
    }

    return ! out.filters.empty();
}

std::optional<Biquad> designBiquad (const FilterSpec& filter, double sampleRate)
{
    if (! (filter.Q > 0.0f) || ! std::isfinite (filter.Q) || ! std::isfinite (filter.Fc) || ! std::isfinite (filter.Gain))
        return std::nullopt;

    const float f = std::max (2.0f, filter.Fc);

    if ((double) f >= sampleRate / 2.0)
        return std::nullopt;

    const float A = std::sqrt (std::max (1e-15f, std::pow (10.0f, filter.Gain / 20.0f)));
    const float w0 = 2.0f * juce::MathConstants<float>::pi * f / (float) sampleRate;
    const float c = std::cos (w0), s = std::sin (w0);
    const float Q = filter.Q;

    float b0, b1, b2, a0, a1, a2;

    if (filter.type == "LS")
    {
        const float beta = s * std::sqrt (A) / Q;
        b0 = A * ((A + 1.0f) - (A - 1.0f) * c + beta);
        b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c);
        b2 = A * ((A + 1.0f) - (A - 1.0f) * c - beta);
        a0 = (A + 1.0f) + (A - 1.0f) * c + beta;
        a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c);
        a2 = (A + 1.0f) + (A - 1.0f) * c - beta;
    }
    else if (filter.type == "HS")
    {
        const float beta = s * std::sqrt (A) / Q;
        b0 = A * ((A + 1.0f) + (A - 1.0f) * c + beta);
        b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
        b2 = A * ((A + 1.0f) + (A - 1.0f) * c - beta);
        a0 = (A + 1.0f) - (A - 1.0f) * c + beta;
        a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
        a2 = (A + 1.0f) - (A - 1.0f) * c - beta;
    }
    else
    {
        const float alpha = s / (2.0f * Q);
        b0 = 1.0f + alpha * A;
        b1 = -2.0f * c;
        b2 = 1.0f - alpha * A;
        a0 = 1.0f + alpha / A;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha / A;
    }

    Biquad biquad;
    biquad.b0 = b0 / a0;
    biquad.b1 = b1 / a0;
    biquad.b2 = b2 / a0;
    biquad.a1 = a1 / a0;
    biquad.a2 = a2 / a0;

    // Rounding can put the poles of a section close to half the sample rate onto the unit circle
    // (the cosine rounds to -1); only a section whose poles lie strictly inside it is played.
    if (! biquad.isFinite() || ! (std::abs (biquad.a2) < 1.0) || ! (std::abs (biquad.a1) < 1.0 + biquad.a2))
        return std::nullopt;

    return biquad;
}

//==============================================================================
namespace
{
    void freeRetired (FilterSet* set)
    {
        while (set != nullptr)
            delete std::exchange (set, set->nextRetired);
    }
} // namespace

HeadphoneEq::HeadphoneEq() = default;

HeadphoneEq::~HeadphoneEq()
{
    delete pending.exchange (nullptr);
    freeRetired (retired.exchange (nullptr));
    delete active;
}

void HeadphoneEq::rebuildFilters (const CurveSpec& curve)
{
    spec = curve;

    // Beyond the first sections a curve only costs time on the audio thread; real curves stay
    // far below the limit.
    filtersOverLimit = std::max (0, (int) spec.filters.size() - maxSections);

    if (filtersOverLimit > 0)
        spec.filters.resize ((size_t) maxSections);

    // A preamp that is not finite counts as none. It may lower the level but never raise it
    // (with Safe Headroom it stays on the output); a huge cut is held where its inverse exists.
    if (! std::isfinite (spec.preampDb))
        spec.preampDb = 0.0f;

    spec.preampDb = juce::jlimit (-preampLimitDb, 0.0f, spec.preampDb);

    for (auto& filter : spec.filters)
        filter.Gain = juce::jlimit (-gainLimitDb, gainLimitDb, filter.Gain); // NaN stays NaN and is left out

    preampGain = std::pow (10.0f, spec.preampDb / 20.0f);
    designAndInstall();
}

void HeadphoneEq::setSampleRate (double rate)
{
    if (rate > 0.0 && std::abs (rate - sampleRate) > 1.0)
    {
        sampleRate = rate;

        if (hasCurve())
            designAndInstall();
    }
}

void HeadphoneEq::designAndInstall()
{
    auto set = std::make_unique<FilterSet>();
    set->preampGain = preampGain;
    set->cascade.reserve (spec.filters.size());

    for (auto& filter : spec.filters)
        if (auto biquad = designBiquad (filter, sampleRate))
            set->cascade.push_back (*biquad);

    install (std::move (set));
}

void HeadphoneEq::install (std::unique_ptr<FilterSet> newSet)
{
    collectGarbage();

    // An empty set is installed as a set without filters, so that "none" also reaches the audio thread.
    if (newSet == nullptr)
        newSet = std::make_unique<FilterSet>();

    playingSections = (int) newSet->cascade.size();

    // A set the audio thread never picked up comes back to us here.
    delete pending.exchange (newSet.release(), std::memory_order_acq_rel);
}

void HeadphoneEq::collectGarbage()
{
    freeRetired (retired.exchange (nullptr, std::memory_order_acquire));
}

FilterSet* HeadphoneEq::acquireForAudio() noexcept
{
    // A new set is taken at once. The old one is pushed onto the retired list, which is never
    // full, so no ordering of install() and collectGarbage() can hold a new set back.
    if (pending.load (std::memory_order_relaxed) != nullptr)
    {
        if (auto* next = pending.exchange (nullptr, std::memory_order_acq_rel))
        {
            if (auto* old = std::exchange (active, next))
            {
                old->nextRetired = retired.load (std::memory_order_relaxed);

                while (! retired.compare_exchange_weak (old->nextRetired, old, std::memory_order_release, std::memory_order_relaxed))
                {
                }
            }
        }
    }

    if (resetRequested.exchange (false, std::memory_order_acq_rel))
        resetStatesFromAudio();

    return active;
}

void HeadphoneEq::resetStatesFromAudio() noexcept
{
    if (active != nullptr)
        for (auto& biquad : active->cascade)
            biquad.reset();
}
