/*
 * Gives the page tests one common world: channels made by number, pages built on request, and
 * helpers that read and write the same private settings folder as the pages. Both kinds of page
 * add their toasts to one list, so a test can check which messages appeared and in what order.
 */
#pragma once

#include "platform/Utf8.h"
#include "support/SettingsSandbox.h"
#include "support/TestTap.h"
#include "ui/APage.h"
#include "ui/BPage.h"
#include "ui/ChannelOrder.h"

#include <gtest/gtest.h>

/** A private settings folder, a receiver on free loopback ports, an engine, and channels made
    to order. Pages are built by the tests, so each one reads the files the test wrote. */
struct PageFixture : public ::testing::Test
{
    /* The channel order is shared by the whole process, so it is cleared before and after each
       test. */
    PageFixture() { channelorder::channelOrder().clear(); }

    /* The pages go first, so nothing they do on closing can leave an order behind for the next
       test. */
    ~PageFixture() override
    {
        livePage.reset();
        monitorPage.reset();
        channelorder::channelOrder().clear();
    }

    /* Pads the hex number to 32 digits: idFor (11) is 31 zeros and a "b". */
    static juce::String idFor (int n) { return juce::String::toHexString (n).paddedLeft ('0', 32); }

    /** A channel heard from just now. */
    ChannelState& channel (int n, int role, bool broadcast = false)
    {
        /* A known id gives the existing record back. Its level and pan stay, but role, broadcast
           flag and time are set again, so a later call without the third argument clears the flag. */
        auto* c = receiver.getOrCreateChannel (wire::textToId (idFor (n)), 1, 48000.0);
        c->role = role;
        c->isBroadcast = broadcast;
        c->active = true;
        c->lastSeenMs = juce::Time::getMillisecondCounter();
        return *c;
    }

    juce::File settingsFile (const char* name) const { return sandbox.settingsFile (name); }

    void writeSettings (const char* name, const juce::String& json) const
    {
        settingsFile (name).getParentDirectory().createDirectory();
        settingsFile (name).replaceWithText (json);
    }

    /* A missing or malformed file gives a void value, and savedChannel() then finds no array and
       returns void too. */
    juce::var readSettings (const char* name) const { return juce::JSON::parse (settingsFile (name).loadFileAsString()); }

    /** The saved channel object with this id, or void. */
    juce::var savedChannel (const char* file, const juce::String& id) const
    {
        const auto json = readSettings (file);

        if (auto* channels = json["channels"].getArray())
            for (auto& c : *channels)
                if (c["id"].toString() == id)
                    return c;

        return {};
    }

    BPage& makeMonitorPage()
    {
        /* When a page exists already, the new one is complete before the old one is destroyed. */
        monitorPage = std::make_unique<BPage> (receiver, engine, [this] (const juce::String& t) { toasts.add (t); }, nullptr);
        monitorPage->setBounds (0, 0, 1180, 498);
        return *monitorPage;
    }

    APage& makeLivePage()
    {
        livePage = std::make_unique<APage> (receiver, engine, [this] (const juce::String& t) { toasts.add (t); }, nullptr);
        livePage->setBounds (0, 0, 1180, 498);
        return *livePage;
    }

    /* Declared in order of need: folder, receiver, engine, then the pages that use them. */
    SettingsSandbox sandbox { "tidelark-pages" };
    UdpReceiver receiver { { findFreeUdpPort(), findFreeUdpPort() } };
    MixerEngine engine { receiver };
    juce::StringArray toasts;
    std::unique_ptr<BPage> monitorPage;
    std::unique_ptr<APage> livePage;
};

inline juce::StringArray strings (std::initializer_list<juce::String> list)
{
    juce::StringArray result;

    for (auto& s : list)
        result.add (s);

    return result;
}
