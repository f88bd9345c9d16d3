#pragma once

#include "ui/APage.h"
#include "ui/BPage.h"
#include "ui/ChannelOrder.h"

#include "FuzzSupport.h"

/** What the pages need around them: the framework, a receiver without sockets holding one tap
    of each role, and an engine. */
namespace fuzzing
{
    struct PageWorld
    {
        PageWorld()
        {
            useOwnSettingsFolder();

            for (int role = 0; role <= 8; ++role)
            {
                auto* c = receiver.getOrCreateChannel (wire::textToId (idFor (role + 1)), role % 2 + 1, 48000.0);
                c->role = role;
                c->active = true;
                c->lastSeenMs = juce::Time::getMillisecondCounter();
            }
        }

        /** The id of tap n, as the seeds spell it. */
        static juce::String idFor (int n) { return juce::String::toHexString (n).paddedLeft ('0', 32); }

        juce::ScopedJuceInitialiser_GUI gui;
        UdpReceiver receiver { { 0, 0 }, false };
        MixerEngine engine { receiver };
    };

    /** Built on first use and never destroyed: JUCE's own statics may already be gone at exit. */
    inline PageWorld& pageWorld()
    {
        static auto* world = new PageWorld();
        return *world;
    }

    /** A page kept from one input to the next, since building one costs far more than a read.
        It is built anew now and then, so that what it remembers of earlier inputs stays small. */
    template <typename Page>
    Page& reusedPage()
    {
        // A plain pointer: the last page outlives the process, like the world around it.
        static Page* page = nullptr;
        static int uses = 0;

        if (page == nullptr || ++uses % 512 == 0)
        {
            delete page;
            page = new Page (pageWorld().receiver, pageWorld().engine, nullptr, nullptr);
        }

        return *page;
    }
} // namespace fuzzing
