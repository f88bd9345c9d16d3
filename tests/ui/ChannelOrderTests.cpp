/*
 * Checks how channels are put in order and how dragging a strip changes that order. The order
 * lives in a list in memory that is loaded from channelOrder.json; sorting puts the ids it names
 * first and ranks the rest by role, then id. A drag passes from the strip's mouse callbacks to the
 * page, which writes the file on release and rebuilds its strips later from the message loop.
 * Tests therefore pump messages before they look for the new strip order, but can read the file at
 * once.
 */
#include "ui/PageFixture.h"

using ChannelOrder = PageFixture;

namespace
{
    juce::StringArray idsOf (const std::vector<ChannelState*>& channels)
    {
        juce::StringArray ids;

        for (auto* c : channels)
            ids.add (c->id);

        return ids;
    }

    // Both points are relative to the target. Every event of one gesture must carry the same down
    // point, because the drag distance is measured from there; the final false leaves JUCE's own
    // "was dragged" flag unset even for drags.
    juce::MouseEvent mouseAt (juce::Component& target, juce::Point<float> at, juce::Point<float> down)
    {
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                 &target, &target, juce::Time::getCurrentTime(), down, juce::Time::getCurrentTime(), 1, false);
    }
} // namespace

TEST_F (ChannelOrder, UnknownChannelsFollowTheKnownOnesByRole)
{
    // Each pair is a channel number and its role. The expected order ranks the roles 2, 3, 1, 4,
    // 5, 6 and then everything else, so channels 4 (role 9) and 9 (role 0) tie at the end and fall
    // back to their ids.
    const std::pair<int, int> channels[] = { { 1, 6 }, { 2, 5 }, { 3, 1 }, { 4, 9 }, { 5, 2 }, { 6, 4 }, { 7, 3 }, { 8, 2 }, { 9, 0 } };
    std::vector<ChannelState*> list;

    for (auto [n, role] : channels)
        list.push_back (&channel (n, role));

    auto sorted = list;
    channelorder::sortByChannelOrder (sorted);
    EXPECT_EQ (idsOf (sorted), strings ({ idFor (5), idFor (8), idFor (7), idFor (3), idFor (6), idFor (2), idFor (1), idFor (4), idFor (9) }))
        << "dry vocal, role 3, finished vocal, effects, accompaniment, live bus, others; ties by id";

    // Known ids first, at their last position; ids that no longer exist change nothing.
    writeSettings ("channelOrder.json", "[ \"" + idFor (1) + "\", \"gone\", \"" + idFor (9) + "\", \"\", \"" + idFor (1) + "\", 42 ]");
    // Channel 1 stands at positions 0 and 3 of the loaded list and channel 9 at 2. The last
    // position counts, so 9 comes before 1, and channel 5 follows as the first one the list
    // doesn't name.
    channelorder::loadChannelOrder();
    sorted = list;
    channelorder::sortByChannelOrder (sorted);
    EXPECT_EQ (idsOf (sorted).joinIntoString (",").upToFirstOccurrenceOf ("," + idFor (5), false, false), idFor (9) + "," + idFor (1));
    EXPECT_EQ (channelorder::channelOrder().size(), 5u) << "the empty text is skipped, the number kept as text";

    // An object, broken JSON and an empty file are no array, so loading leaves the five entries
    // from before in place.
    for (auto* bad : { "{ \"a\": 1 }", "[ unparsable", "" })
    {
        writeSettings ("channelOrder.json", bad);
        channelorder::loadChannelOrder();
        EXPECT_EQ (channelorder::channelOrder().size(), 5u) << bad;
    }
}

TEST_F (ChannelOrder, DraggingAStripRewritesTheOrderAndRebuildsAfterTheMouseCallback)
{
    for (int n : { 1, 2, 3 })
        channel (n, 4);

    auto& page = makeMonitorPage();
    page.refreshNow();
    ASSERT_EQ (page.getStripIds(), strings ({ idFor (1), idFor (2), idFor (3) }));

    // The first strip dragged to the far right.
    auto* first = &page.getStrip (0);
    const juce::Point<float> grip (60.0f, 30.0f);
    first->mouseDown (mouseAt (*first, grip, grip));
    first->mouseDrag (mouseAt (*first, grip + juce::Point<float> (5.0f, 0.0f), grip));
    EXPECT_FALSE (page.isReorderDragging()) << "not more than 6 pixels yet";
    first->mouseDrag (mouseAt (*first, grip + juce::Point<float> (300.0f, 0.0f), grip));
    EXPECT_TRUE (page.isReorderDragging());
    // The drop index is the place among the strips without the dragged one: taking 1 out leaves 2,
    // 3, and index 2 puts it after both.
    EXPECT_EQ (page.getDropIndex(), 2);
    first->mouseUp (mouseAt (*first, grip + juce::Point<float> (300.0f, 0.0f), grip));

    EXPECT_EQ (&page.getStrip (0), first) << "the strip is not deleted inside its own mouse callback";
    const auto saved = readSettings ("channelOrder.json");
    ASSERT_TRUE (saved.isArray());
    EXPECT_EQ (saved.size(), 3);
    EXPECT_EQ (saved[0].toString(), idFor (2));
    EXPECT_EQ (saved[2].toString(), idFor (1));
    ASSERT_TRUE (pumpUntil ([&] { return page.getStripIds()[0] == idFor (2); }, 1000));
    EXPECT_EQ (page.getStripIds(), strings ({ idFor (2), idFor (3), idFor (1) }));

    // The middle one released in the left half of its own slot: same order, written again.
    ASSERT_TRUE (settingsFile ("channelOrder.json").deleteFile());
    // The file was just deleted, so finding it again proves that this release writes even though
    // the order stays 2, 3, 1.
    auto* middle = &page.getStrip (1);
    middle->mouseDown (mouseAt (*middle, grip, grip));
    middle->mouseDrag (mouseAt (*middle, grip + juce::Point<float> (-10.0f, 0.0f), grip));
    EXPECT_EQ (page.getDropIndex(), 1);
    middle->mouseUp (mouseAt (*middle, grip + juce::Point<float> (-10.0f, 0.0f), grip));
    EXPECT_TRUE (settingsFile ("channelOrder.json").existsAsFile());
    // The condition never holds, so this simply runs the message loop for 100 ms and gives a
    // pending rebuild time to happen.
    pumpUntil ([] { return false; }, 100);
    EXPECT_EQ (page.getStripIds(), strings ({ idFor (2), idFor (3), idFor (1) }));

    // A new page (a restart) sorts by the file.
    channelorder::channelOrder().clear();
    // With the list in memory emptied and the old page gone, only the file can still supply the
    // order.
    monitorPage.reset();
    auto& again = makeMonitorPage();
    again.refreshNow();
    EXPECT_EQ (again.getStripIds(), strings ({ idFor (2), idFor (3), idFor (1) }));
}

TEST_F (ChannelOrder, ARebuildDuringADragCancelsIt)
{
    channel (1, 1);
    channel (2, 5);
    auto& page = makeMonitorPage();
    page.refreshNow();

    auto* strip = &page.getStrip (0);
    const juce::Point<float> grip (60.0f, 30.0f);
    strip->mouseDown (mouseAt (*strip, grip, grip));
    strip->mouseDrag (mouseAt (*strip, grip + juce::Point<float> (200.0f, 0.0f), grip));
    ASSERT_TRUE (page.isReorderDragging());

    channel (3, 4); // a new tap: the strips are rebuilt
    page.refreshNow();
    EXPECT_FALSE (page.isReorderDragging());
    EXPECT_EQ (page.getNumStrips(), 3);

    // Phase 2 is the release. It is handed to the page directly, as if the button came up after
    // the rebuild had ended the drag.
    page.handleStripDrag (2, mouseAt (page.getStrip (0), grip, grip));
    EXPECT_FALSE (settingsFile ("channelOrder.json").exists()) << "the cancelled drag writes nothing";
}
