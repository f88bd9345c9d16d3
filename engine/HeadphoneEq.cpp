#include "engine/HeadphoneEq.h"

HeadphoneEq::HeadphoneEq() = default;

HeadphoneEq::~HeadphoneEq()
{
    delete pending.exchange (nullptr);
    delete retired.exchange (nullptr);
    delete active;
}

void HeadphoneEq::install (std::unique_ptr<FilterSet> newSet)
{
    collectGarbage();

    // An empty set is installed as a set without filters, so that "none" also reaches the audio thread.
    if (newSet == nullptr)
        newSet = std::make_unique<FilterSet>();

    numFilters = (int) newSet->cascade.size();

    // A set the audio thread never picked up comes back to us here.
    delete pending.exchange (newSet.release(), std::memory_order_acq_rel);
}

void HeadphoneEq::collectGarbage()
{
    delete retired.exchange (nullptr, std::memory_order_acq_rel);
}

FilterSet* HeadphoneEq::acquireForAudio() noexcept
{
    // Swap only when the retired slot is free, so the old set always has somewhere to go.
    if (pending.load (std::memory_order_acquire) != nullptr && retired.load (std::memory_order_acquire) == nullptr)
    {
        if (auto* next = pending.exchange (nullptr, std::memory_order_acq_rel))
        {
            retired.store (active, std::memory_order_release);
            active = next;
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
