// The vendor's server as a streamer's copy of TideLark meets it: the folder tools/vendor-site
// builds, served over loopback HTTP by a plain static server, and the real binary pointed at it
// through the environment, worked with real pointer and key events.

#include "support/AppTest.h"
#include "support/Desktop.h"
#include "support/EndToEnd.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace
{
    // The toolbar's settings button (w − 164, 13, 50 × 50) opens the 400 × 594 panel centred over
    // the 1180 × 600 content, at (390, 3); its model box sits at (118, 204, 250, 28) in the panel.
    const juce::Point<int> settingsButton { 1180 - 164 + 25, 38 };
    const juce::Point<int> modelBox { 390 + 118 + 125, 3 + 204 + 14 };
} // namespace

class VendorServer : public AppTest
{
};

TEST_F (VendorServer, TheModelListFromTheSiteFillsThePanelAndAChosenCurveIsInstalled)
{
    const int port = findFreeTcpPort();
    const auto base = "http://127.0.0.1:" + juce::String (port);
    const auto site = sandbox.root.getChildFile ("site");
    runCommand ("python3 '" + juce::String (TIDELARK_SOURCE_DIR) + "/tools/vendor-site' '" + site.getFullPathName() + "' " + base);
    ASSERT_TRUE (site.getChildFile ("api/tidelark/headphones").existsAsFile());

    const auto models = juce::JSON::parse (site.getChildFile ("api/tidelark/headphones"));
    ASSERT_TRUE (models.isArray() && models.size() > 0);
    const auto firstModel = models[0]["name"].toString();
    const auto firstCurvePath = models[0]["url"].toString().fromFirstOccurrenceOf (base, false, false);
    const auto firstCurve = site.getChildFile (juce::URL::removeEscapeChars (firstCurvePath).substring (1));
    ASSERT_TRUE (firstCurvePath.startsWith ("/curves/") && firstCurve.existsAsFile()) << firstCurvePath;

    // Python's own static server, with its request log kept to see what was asked for.
    const auto requests = sandbox.root.getChildFile ("requests.log");
    juce::ChildProcess server;
    ASSERT_TRUE (server.start (juce::StringArray { "sh", "-c", "exec python3 -u -m http.server --bind 127.0.0.1 " + juce::String (port) + " -d '"
                                                                   + site.getFullPathName() + "' >'" + requests.getFullPathName() + "' 2>&1" }));
    ASSERT_TRUE (pumpUntil ([&] { return requests.loadFileAsString().contains ("Serving HTTP"); }, 10000));

    ASSERT_TRUE (startApp ({ "--auto-quit-after", "60000" }, { "TIDELARK_VENDOR_HOST=" + base }));
    EXPECT_TRUE (pumpUntil ([&] { return requests.loadFileAsString().contains ("GET /api/tidelark/version "); }, 10000))
        << "the update check at start asks the site";

    window.click (settingsButton);
    ASSERT_TRUE (pumpUntil ([&] { return requests.loadFileAsString().contains ("GET /api/tidelark/headphones "); }, 10000))
        << requests.loadFileAsString();
    waitMs (1500); // the list arrives and fills the box

    // The box's menu, by keyboard: the first model.
    window.click (modelBox);
    waitMs (500);
    pressKeys ("Down");
    waitMs (200);
    pressKeys ("Return");

    const auto saved = sandbox.settingsFile ("headphoneCorrection.json");
    EXPECT_TRUE (pumpUntil ([&] { return juce::JSON::parse (saved)["model"].toString() == firstModel; }, 15000))
        << saved.loadFileAsString().substring (0, 300) << "\n"
        << requests.loadFileAsString();
    // The curve installed and saved is the file served for that model (less the white space
    // around it, which the fetch trims), and the only one asked for.
    const auto log = requests.loadFileAsString();
    EXPECT_TRUE (log.contains ("\"GET " + firstCurvePath + " ")) << log;
    EXPECT_EQ (log.indexOf ("GET /curves/"), log.lastIndexOf ("GET /curves/")) << log;
    EXPECT_EQ (juce::JSON::parse (saved)["curveText"].toString(), firstCurve.loadFileAsString().trim());

    app->sendSignal (SIGTERM);
    EXPECT_TRUE (app->waitForExit (15000));
    server.kill();
}
