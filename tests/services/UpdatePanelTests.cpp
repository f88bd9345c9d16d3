/*
 * Drives the update card inside a real MainComponent and checks when it shows, what it says and
 * what its buttons do. The fixture's tests hand an UpdateInfo straight to onUpdateInfo and pump
 * messages wherever a click must take effect. A version once shown is remembered in the settings,
 * which rebuild() keeps while it replaces the component, so it stands for an app restart. The last
 * test lets the startup check fetch its answer from the VendorSite server.
 */
#include "services/VendorSite.h"
#include "ui/MainComponent.h"
#include "TideLarkVersion.h"

namespace
{
    /** A main component in a private settings folder, with no vendor server, and the update card
        wired to record what it would open instead of opening it. */
    struct UpdateCardTest : public ::testing::Test
    {
        UpdateCardTest() { rebuild(); }

        void rebuild()
        {
            // The old component goes first: the assignment below would otherwise build the new one
            // while the old still held the same receiver, engine and outputs.
            main.reset();
            main = std::make_unique<MainComponent> (receiver, engine, outputs);
            card().openInBrowser = [this] (const juce::String& url) { opened.add (url); };
            pumpUntil ([] { return false; }, 50);   // the startup check's (invalid) answer
        }

        UpdatePanel& card() { return main->getUpdatePanel(); }

        static UpdateInfo offer (const juce::String& version, const juce::String& url = {}, const juce::String& date = {})
        {
            return { true, version, juce::String::fromUTF8 (u8"修复若干问题"), url, date };
        }

        // Declaration order matters: the settings folder and the vendor variable are in place
        // before the objects below are built, and main, declared after the objects it is built
        // from, is destroyed before them.
        SettingsSandbox sandbox { "tidelark-update" };
        ScopedVendorHost noServer { juce::String() };
        UdpReceiver receiver { { findFreeUdpPort(), findFreeUdpPort() } };
        MixerEngine engine { receiver };
        juce::AudioDeviceManager deviceManager;
        output::OutputControl outputs { deviceManager, receiver, engine, nullptr };
        std::unique_ptr<MainComponent> main;
        juce::StringArray opened;
    };

    const juce::String noAddressToast = juce::String::fromUTF8 (u8"下载链接暂未开放，请稍后到官网获取");
} // namespace

TEST_F (UpdateCardTest, ANewerVersionIsOfferedOnce)
{
    EXPECT_FALSE (card().isVisible());

    main->onUpdateInfo (offer ("0.3", {}, "2026-12-20"));
    ASSERT_TRUE (card().isVisible());
    // A 420 by 280 card centred in 1180 by 600 has its corner at (380, 160).
    EXPECT_EQ (card().getBounds(), juce::Rectangle<int> ((1180 - 420) / 2, (600 - 280) / 2, 420, 280));
    EXPECT_EQ (card().getVersionLabel().getText(), juce::String::fromUTF8 (u8"TideLark v0.3  ·  2026-12-20"));
    EXPECT_EQ (card().getNotesLabel().getText(), juce::String::fromUTF8 (u8"修复若干问题"));
    EXPECT_EQ (card().getLaterButton().getButtonText(), juce::String::fromUTF8 (u8"稍后"));

    // triggerClick() only posts the click, so nothing happens until messages are pumped.
    card().getLaterButton().triggerClick();
    EXPECT_TRUE (pumpUntil ([&] { return ! card().isVisible(); }, 2000));
    EXPECT_EQ (loadPromptedVersion(), "0.3");
    EXPECT_TRUE (opened.isEmpty());

    rebuild();
    main->onUpdateInfo (offer ("0.3"));
    EXPECT_FALSE (card().isVisible()) << "a version the user was shown is not offered again";

    main->onUpdateInfo (offer ("0.3.1"));
    EXPECT_TRUE (card().isVisible()) << "a later one is";
    EXPECT_EQ (card().getVersionLabel().getText(), "TideLark v0.3.1");
    EXPECT_EQ (card().getNotesLabel().getText(), juce::String::fromUTF8 (u8"修复若干问题"));
}

TEST_F (UpdateCardTest, OwnOlderOrInvalidVersionsShowNothing)
{
    // The versions below are chosen around 0.2.2. When the constant changes they must move too,
    // and this stops the test before they mislead.
    ASSERT_EQ (juce::String (tidelarkVersion), "0.2.2");

    // In turn: equal, older, a fourth part, a prefix letter, a false first field despite a high
    // number, and no version.
    for (auto info : { offer ("0.2.2"), offer ("0.2.1"), offer ("0.2.2.1"), offer ("v1.0"), UpdateInfo { false, "9.0", {}, {}, {} }, offer ("") })
    {
        main->onUpdateInfo (info);
        EXPECT_FALSE (card().isVisible()) << info.latest;
    }

    // Empty notes get a standard text. That 0.3 still shows also proves the refusals above did not
    // block later offers.
    auto quiet = offer ("0.3");
    quiet.notes = {};
    main->onUpdateInfo (quiet);
    EXPECT_EQ (card().getNotesLabel().getText(), juce::String::fromUTF8 (u8"修复与优化，建议更新。"));
}

TEST_F (UpdateCardTest, DownloadOpensOnlySecureAddresses)
{
    struct Case
    {
        const char* url;
        bool opens;
    };

    const Case cases[] = {
        { "https://vendor.example.com/TideLark-0.3.tar.gz", true },
        { "", false },
        { "http://vendor.example.com/TideLark-0.3.tar.gz", false },
        { "http://127.0.0.1:8000/TideLark-0.3.tar.gz", false },
        { "javascript:alert(1)", false },
        { "file:///etc/passwd", false },
        { "https://vendor.example.com/\"$(id)\"", false },
    };

    // A version already shown is not offered again, so each case takes a fresh one: the seven
    // cases run from 0.3 to 0.9.
    int version = 3;

    for (auto& c : cases)
    {
        opened.clear();
        // A marker: if it is still the toast after the click, no message was shown.
        main->showToast ("-");
        const auto latest = "0." + juce::String (version++);

        main->onUpdateInfo (offer (latest, c.url));
        ASSERT_TRUE (card().isVisible()) << c.url;
        card().getDownloadButton().triggerClick();

        EXPECT_TRUE (pumpUntil ([&] { return ! card().isVisible(); }, 2000)) << c.url;
        EXPECT_EQ (loadPromptedVersion(), latest) << c.url;
        EXPECT_EQ (opened, c.opens ? juce::StringArray { c.url } : juce::StringArray()) << c.url;
        EXPECT_EQ (main->getToastMessage(), c.opens ? juce::String ("-") : noAddressToast) << c.url;
    }
}

//==============================================================================
using UpdateCardFromServer = VendorSite;

TEST_F (UpdateCardFromServer, TheStartupCheckOffersTheServersNewerVersion)
{
    // Set before the component is built, because its startup check asks this host; the document is
    // then the one at /newer/api/tidelark/version.
    ScopedVendorHost host (url ("/newer"));

    UdpReceiver receiver { { findFreeUdpPort(), findFreeUdpPort() } };
    MixerEngine engine { receiver };
    juce::AudioDeviceManager deviceManager;
    output::OutputControl outputs { deviceManager, receiver, engine, nullptr };
    auto main = std::make_unique<MainComponent> (receiver, engine, outputs);

    ASSERT_TRUE (pumpUntil ([&] { return main->getUpdatePanel().isVisible(); }, 40000));
    EXPECT_TRUE (main->getUpdatePanel().getVersionLabel().getText().startsWith ("TideLark v0.3"));

    // A component gone before the answer arrives is left alone.
    auto second = std::make_unique<MainComponent> (receiver, engine, outputs);
    second.reset();
    pumpUntil ([] { return false; }, 3000);

    main.reset();
    // Stopped while the variable and the server are still there: host restores the one on leaving,
    // TearDown ends the other.
    getUpdateChecker().stop();
}
