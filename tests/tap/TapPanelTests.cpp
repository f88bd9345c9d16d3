// The tap's panel: the strip's role labels, and edits that reach the link.

#include "tap/TapPanel.h"

#include <gtest/gtest.h>

TEST (TapPanel, OffersTheStripsRolesAndHandsEditsToTheLink)
{
    tap::TapSettings settings;
    settings.id = tap::TapSettings::makeRandomId();
    settings.role = 4;
    TapLink link (settings);
    TapPanel panel (link);

    // The children are fetched by index, so both casts depend on the order in which the panel
    // holds them; the null checks below stop the test before a wrong child is used.
    auto* roleBox = dynamic_cast<juce::ComboBox*> (panel.getChildComponent (3));
    auto* nameEditor = dynamic_cast<juce::TextEditor*> (panel.getChildComponent (2));
    ASSERT_NE (roleBox, nullptr);
    ASSERT_NE (nameEditor, nullptr);

    const char* entries[] = { u8"人声 1", u8"人声 2", u8"人声 3", u8"效果", u8"伴奏", u8"参考 · 直播总线", u8"其他 · 仅监听" };

    // Roles count from 1 and item indices from 0, so role 4 is read at index 3. The selection
    // further down goes by item id instead, where id 7 gives role 7.
    for (int role = 1; role <= 7; ++role)
        EXPECT_EQ (roleBox->getItemText (role - 1), juce::String::fromUTF8 (entries[role - 1]));

    EXPECT_EQ (roleBox->getText(), juce::String::fromUTF8 (u8"效果"));
    EXPECT_EQ (nameEditor->getTextToShowWhenEmpty(), "Tap " + wire::idToText (settings.id).substring (0, 4)) << "the default name";

    roleBox->setSelectedId (7, juce::sendNotificationSync);
    EXPECT_EQ (link.getSettings().role, 7);
    EXPECT_EQ (link.getEngine().getTargetGainDb(), -60.0f);

    // With false, setText sends no change message, so calling the return key's callback is what
    // hands the edit over. The tab has become a space by the time the link holds the name.
    nameEditor->setText (juce::String::fromUTF8 (u8"主唱\t干声"), false);
    nameEditor->onReturnKey();
    EXPECT_EQ (link.getSettings().name, juce::String::fromUTF8 (u8"主唱 干声"));
    EXPECT_EQ (link.getSettings().id, settings.id);

    link.setHostTrackName ("Track 3");
    EXPECT_EQ (link.getDisplayName(), juce::String::fromUTF8 (u8"主唱 干声")) << "a name of its own wins over the track's";
}
