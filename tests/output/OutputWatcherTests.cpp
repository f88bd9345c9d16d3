/*
 * Drives an output::OutputWatcher with scripted audio devices that can vanish, return or hang
 * without real hardware. A test opens a device, starts the watcher and then changes what is
 * plugged in, while a timer on the test's own thread calls the watcher's check() as messages are
 * pumped. Presence answers the watcher's probe and DeviceScript answers the device types, so
 * setPresent has to change both together. Results are read from the script's list of open
 * attempts, the toasts, the taps' messages and the audio log.
 */
#include "files/DiagnosticLog.h"
#include "output/OutputPicker.h"
#include "output/OutputWatcher.h"
#include "support/ScriptedDevices.h"
#include "support/SettingsSandbox.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace
{
    /** What the probe sees, shared with its worker threads (which may outlive a test). */
    struct Presence
    {
        void set (const juce::String& name, bool present)
        {
            std::lock_guard<std::mutex> hold (lock);

            if (present)
                absent.removeString (name);
            else
                absent.addIfNotAlreadyThere (name);
        }

        // Each look takes its number under the lock and sleeps while that number is below
        // hangingCalls. The list is read after the wait, so a look that is let go late reports
        // what is present then, not what was present when it began.
        bool isPresent (const juce::String& name)
        {
            std::unique_lock<std::mutex> hold (lock);
            const int call = calls++;
            // The wait gives the lock up, so set(), hang() and further looks can go on while this
            // one hangs.
            released.wait (hold, [&] { return call >= hangingCalls; });
            return ! absent.contains (name);
        }

        /** The next `n` looks hang until hang (0) lets every look go. */
        void hang (int n)
        {
            {
                std::lock_guard<std::mutex> hold (lock);
                // The limit is a call number and not a count of looks. With 3 looks made, hang (1)
                // sets it to 4: look number 3 waits, and number 4 passes at once. Zero frees all
                // of them, since no number is below it.
                hangingCalls = n == 0 ? 0 : calls + n;
            }
            released.notify_all();
        }

        // Guards absent and hangingCalls, and makes taking a number and testing it against the
        // limit one step.
        std::mutex lock;
        std::condition_variable released;
        juce::StringArray absent;
        int hangingCalls = 0;
        // Atomic so that the tests can read the count without taking the lock.
        std::atomic<int> calls { 0 };
    };

    struct WatcherTest : public ::testing::Test
    {
        void SetUp() override
        {
            for (auto* name : { "ALSA", "JACK" })
            {
                auto type = std::make_unique<ScriptedDeviceType> (name, script);
                // The type is about to be moved away into the manager, so its address is kept
                // first. setPresent needs it to announce a changed list.
                types[name] = type.get();
                deviceManager.addAudioDeviceType (output::guardDeviceType (std::move (type)));
            }

            receiver.startThread();
            engine.startupHold = false;
        }

        void TearDown() override
        {
            // Looks still held in isPresent are let go first, so that no worker is left waiting on
            // the condition. The ticker goes before the watcher because its callback calls
            // watcher->check().
            presence->hang (0);
            ticker = nullptr;
            watcher = nullptr;
        }

        void startWatching()
        {
            // The probe captures its own copy of the shared pointer. A worker that is still inside
            // isPresent when the fixture is destroyed therefore keeps Presence alive.
            watcher = std::make_unique<output::OutputWatcher> (
                deviceManager, receiver, engine,
                [p = presence] (const juce::String&, const juce::String& device) { return p->isPresent (device); },
                output::OutputWatcher::Timings { 50, 200, 600 });
            watcher->setToastHandler ([this] (const juce::String& text) { toasts.add (text); });

            // This thread plays the output's device thread, which checks as often as the watcher asks.
            ticker = std::make_unique<Ticker>();
            // Set before the timer starts, because timerCallback calls tick without testing
            // whether it is empty.
            ticker->tick = [this] { watcher->check(); };
            ticker->startTimer (watcher->getCheckIntervalMs());
        }

        struct Ticker : public juce::Timer
        {
            void timerCallback() override { tick(); }
            std::function<void()> tick;
        };

        /** A tap that has announced itself and heard the first SET_BLOCK. */
        void announce (TestTap& tap)
        {
            tap.sendText (ports.control, "NAME " + tap.idText + " Vocal " + juce::String (tap.getPort()));
            ASSERT_TRUE (tap.waitFor ([] (auto& m) { return m.startsWith ("SET_BLOCK"); }, 1, 3000));
            // Forgets the messages of the greeting, so that later waits can be met by new ones
            // alone.
            tap.clear();
        }

        /** The device is unplugged (or comes back): its type's list changes and says so. */
        void setPresent (const juce::String& type, const juce::String& device, bool present)
        {
            if (present)
                script.gone.removeString (device);
            else
                script.gone.addIfNotAlreadyThere (device);

            // The script and the probe both know of the change before the type announces it.
            // Whoever reacts to the announcement finds the same answer in either place.
            presence->set (device, present);
            types[type]->announce();
        }

        juce::String openName()
        {
            auto* device = deviceManager.getCurrentAudioDevice();
            return device != nullptr ? device->getName() : juce::String();
        }

        // The condition is never true, so messages are pumped for the full time. The result of
        // pumpUntil says nothing here and is dropped.
        static void pumpFor (int ms) { pumpUntil ([] { return false; }, ms); }

        static int count (const juce::String& text, const juce::String& part)
        {
            int n = 0;

            // The search goes on one character after each find, so overlapping finds would count
            // too: "aa" is found twice in "aaa".
            for (int i = text.indexOf (part); i >= 0; i = text.indexOf (i + 1, part))
                ++n;

            return n;
        }

        juce::String log() const { return diagnostics::logFile (diagnostics::audioLogName).loadFileAsString(); }

        SettingsSandbox sandbox { "tidelark-watcher" };
        // Declared before deviceManager and so destroyed after it: the scripted types the manager
        // owns read this object, and the tests go on changing it after SetUp.
        DeviceScript script;
        // Not owners. The types belong to the manager, which takes them inside their guards.
        std::map<juce::String, ScriptedDeviceType*> types;
        juce::AudioDeviceManager deviceManager;
        UdpReceiver::Ports ports { findFreeUdpPort(), findFreeUdpPort() };
        UdpReceiver receiver { ports };
        MixerEngine engine { receiver };
        std::shared_ptr<Presence> presence = std::make_shared<Presence>();
        std::unique_ptr<output::OutputWatcher> watcher;
        std::unique_ptr<Ticker> ticker;
        juce::StringArray toasts;
    };
} // namespace

//==============================================================================
TEST_F (WatcherTest, AnUnpluggedDeviceIsWaitedForInSilenceAndComesBackAsItWas)
{
    script.types["ALSA"]["USB Headset"] = {};
    script.types["ALSA"]["Speakers"] = {};
    script.defaultIndex["ALSA"] = 1;
    ASSERT_EQ (output::openOutputExactly (deviceManager, "ALSA", "USB Headset", 128, 0), "USB Headset");
    // Gives the log a known first line, so that the end of the test can tell adding to the file
    // from overwriting it.
    diagnostics::replace (diagnostics::audioLogName, "STARTUP\n");

    // Two characters and thirty zeros make an id of 32 characters.
    TestTap tap ("a1" + juce::String::repeatedString ("0", 30));
    announce (tap);
    startWatching();

    // A block-size change while it plays reaches the taps.
    auto setup = deviceManager.getAudioDeviceSetup();
    // The device was opened with 128. Changing to 256 before it is lost shows further down that
    // the watcher goes back to the size last in use, not the one first asked for.
    setup.bufferSize = 256;
    ASSERT_TRUE (deviceManager.setAudioDeviceSetup (setup, true).isEmpty());
    ASSERT_TRUE (tap.waitFor ([] (auto& m) { return m == "SET_BLOCK 256"; }, 1, 3000));

    // A level well above silence, so that the -120 expected below has to come from a reset.
    engine.masterMeterLeftDb = -12.0f;
    // From here the list holds only what is opened after the device goes. It must stay empty until
    // the device is back.
    script.attempts.clear();
    setPresent ("ALSA", "USB Headset", false);

    ASSERT_TRUE (pumpUntil ([&] { return watcher->isWaiting(); }, 2000));
    pumpFor (1000); // five looks

    EXPECT_EQ (deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (script.attempts.isEmpty()) << "nothing else is opened: " << script.attempts.joinIntoString (",");
    ASSERT_EQ (toasts.size(), 1) << "said once";
    EXPECT_EQ (toasts[0], output::OutputWatcher::lostMessage());
    EXPECT_EQ (engine.masterMeterLeftDb.load(), -120.0f) << "the meters fall to silence";
    // Three of about five expected looks are enough, which leaves room for a slow machine.
    EXPECT_GE (presence->calls.load(), 3) << "looked for again and again";

    // Back: the same device with the same block size, and the taps hear it.
    tap.clear();
    // Set to full, so that the 0.05 read after one block shows that the return took the gain back
    // down.
    engine.fadeGain = 1.0f;
    setPresent ("ALSA", "USB Headset", true);

    ASSERT_TRUE (pumpUntil ([&] { return ! watcher->isWaiting(); }, 2000));
    EXPECT_EQ (openName(), "USB Headset");
    EXPECT_EQ (deviceManager.getCurrentAudioDeviceType(), "ALSA");
    // An attempt is recorded as type, device and block size. One entry means that the first try
    // was the right one and nothing was opened on the way.
    EXPECT_EQ (script.attempts, juce::StringArray ({ "ALSA|USB Headset|256" }));
    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m == "SET_BLOCK 256"; }, 1, 3000));
    ASSERT_EQ (toasts.size(), 2);
    EXPECT_EQ (toasts[0], output::OutputWatcher::lostMessage());
    EXPECT_EQ (toasts[1], output::OutputWatcher::restoredMessage());

    // The output fades in again from its first block.
    juce::AudioBuffer<float> block (2, 256);
    engine.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
    EXPECT_FLOAT_EQ (engine.fadeGain.load(), 0.05f);

    // The log tells the story in order, after what start-up wrote.
    const auto text = log();
    EXPECT_TRUE (text.startsWith ("STARTUP\n")) << text;
    const int lost = text.indexOf ("--- output lost ---\ntype=ALSA\nname=USB Headset\n");
    const int back = text.indexOf ("--- output restored ---\ntype=ALSA\nname=USB Headset\npair=0\nbuffer=256\n");
    // A text that is not found gives -1 and fails here as well. Position 0 is taken by the
    // start-up line.
    EXPECT_GT (lost, 0) << text;
    EXPECT_GT (back, lost) << text;
}

TEST_F (WatcherTest, ASavedDeviceThatNeverReturnsLeavesSilenceAndOneMessage)
{
    script.types["JACK"]["Interface"].outputs = { "1", "2", "3", "4" };
    script.types["JACK"]["system"] = {};
    script.types["ALSA"]["Speakers"] = {};
    script.defaultIndex["ALSA"] = 0;
    script.defaultIndex["JACK"] = 1;
    // The last argument is the output pair counted from 0, so this opens the second pair of the
    // four channels.
    ASSERT_EQ (output::openOutputExactly (deviceManager, "JACK", "Interface", 0, 1), "Interface");
    startWatching();

    script.attempts.clear();
    setPresent ("JACK", "Interface", false);
    pumpFor (2000); // ten looks

    EXPECT_TRUE (watcher->isWaiting());
    auto* left = deviceManager.getCurrentAudioDevice();
    // Either outcome is silence: no device at all, or one that is still there but stopped.
    EXPECT_TRUE (left == nullptr || ! left->isPlaying()) << "nothing plays";
    EXPECT_TRUE (script.attempts.isEmpty()) << script.attempts.joinIntoString (",");
    EXPECT_EQ (toasts.size(), 1);
    EXPECT_EQ (count (log(), "--- output lost ---"), 1);
    EXPECT_EQ (count (log(), "pair=1"), 1) << "the pair is kept for the return";
}

TEST_F (WatcherTest, AHangingLookIsAbandonedAndTheLookingGoesOnWithoutIt)
{
    script.types["JACK"]["system"] = {};
    ASSERT_EQ (output::openOutputExactly (deviceManager, "JACK", "system", 0, 0), "system");
    startWatching();

    // The first look never answers (a client stuck in a server that went away).
    presence->hang (1);
    setPresent ("JACK", "system", false);
    ASSERT_TRUE (pumpUntil ([&] { return presence->calls.load() >= 1; }, 2000));
    pumpFor (800);
    // The checks go on all through the 800 ms, yet the look that does not answer is logged once
    // and not at each check.
    EXPECT_EQ (count (log(), "--- output look not answering ---"), 1);

    // The server is back: a later look finds the device while the first still hangs.
    setPresent ("JACK", "system", true);
    // Just one call number is held back, so a later look can answer while the first still sleeps
    // in isPresent.
    EXPECT_TRUE (pumpUntil ([&] { return ! watcher->isWaiting(); }, 3000));
    EXPECT_EQ (openName(), "system");
    EXPECT_GE (presence->calls.load(), 2);

    // Looks that all hang: a few are left running, and no more are started.
    setPresent ("JACK", "system", false);
    ASSERT_TRUE (pumpUntil ([&] { return watcher->isWaiting(); }, 2000));
    const int before = presence->calls.load();
    // The first look's number lies below the new limit too, so it stays held. If maxHangingLooks
    // were 4, three more looks would start and hang, and the count would rise by 3, however long
    // the pumping lasts.
    presence->hang (100);
    pumpFor (4000);
    EXPECT_EQ (presence->calls.load() - before, output::OutputWatcher::maxHangingLooks - 1)
        << "the first look still hangs, and counts among them";
}

TEST_F (WatcherTest, AnOutputTheUserPicksDuringTheWaitStands)
{
    script.types["JACK"]["Interface"] = {};
    script.types["JACK"]["system"].outputs = { "1", "2", "3", "4" };
    ASSERT_EQ (output::openOutputExactly (deviceManager, "JACK", "Interface", 0, 0), "Interface");
    startWatching();
    // The switcher reports into the same list as the watcher, so a toast from either would be seen
    // below.
    output::Switcher switcher (deviceManager, receiver, [this] (const juce::String& text) { toasts.add (text); });

    setPresent ("JACK", "Interface", false);
    ASSERT_TRUE (pumpUntil ([&] { return watcher->isWaiting(); }, 2000));

    switcher.selectAsioOutputPair ("system", 1);
    ASSERT_EQ (openName(), "system");
    // Gives the watcher's checks time to notice that another device is open and to end the wait.
    pumpFor (300);
    EXPECT_FALSE (watcher->isWaiting());
    EXPECT_EQ (watcher->getWantedDevice(), "system");

    // The old device returns, and the choice still stands.
    script.attempts.clear();
    setPresent ("JACK", "Interface", true);
    pumpFor (1000);

    EXPECT_EQ (openName(), "system");
    // Pair 1 is channels 2 and 3 counted from 0, which are the two bits set in 0b1100.
    EXPECT_EQ (deviceManager.getCurrentAudioDevice()->getActiveOutputChannels(), juce::BigInteger (0b1100));
    EXPECT_TRUE (script.attempts.isEmpty()) << script.attempts.joinIntoString (",");
    EXPECT_FALSE (toasts.contains (output::OutputWatcher::restoredMessage()));
    EXPECT_EQ (output::loadDeviceSelection().outputDevice, "system");
}

TEST_F (WatcherTest, TheManagerNeverReplacesADeviceThatLeftTheList)
{
    // The framework's manager, told that the open device left the list, would open a default one.
    script.types["ALSA"]["USB Headset"] = {};
    script.types["ALSA"]["Speakers"] = {};
    script.defaultIndex["ALSA"] = 1;
    ASSERT_EQ (output::openOutputExactly (deviceManager, "ALSA", "USB Headset", 128, 0), "USB Headset");

    // No watcher runs in this test, so what holds the manager back is the guard put around each
    // type in SetUp.
    script.attempts.clear();
    setPresent ("ALSA", "USB Headset", false);
    pumpFor (200);

    EXPECT_TRUE (script.attempts.isEmpty()) << script.attempts.joinIntoString (",");
    // The manager still names the headset although it has gone from the list, because nothing has
    // closed it.
    EXPECT_EQ (openName(), "USB Headset");
}
