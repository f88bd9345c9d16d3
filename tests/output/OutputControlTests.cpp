/*
 * Checks that a sound server which stops answering holds up the device thread and not the message
 * thread, first on a bare DeviceThread and then on a whole OutputControl over scripted devices. A
 * Gate blocks a posted call or a device scan until the test opens it. Meanwhile the test's own
 * thread plays the message thread and pumps until a condition holds or its time is up. What
 * happened is read back from the toasts, the list notices and the text of the audio log.
 */
#include "files/DiagnosticLog.h"
#include "output/OutputControl.h"
#include "support/ScriptedDevices.h"
#include "support/SettingsSandbox.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace
{
    /** A call that does not return until the test lets it: a sound server that does not answer. */
    struct Gate
    {
        void wait()
        {
            std::unique_lock<std::mutex> hold (lock);
            // Counted under the lock before blocking, so waiters() == 1 tells a test that the call
            // has really begun. The count is not taken back when the gate opens.
            ++waiting;
            // The predicate covers spurious wakeups and also a call that arrives after open():
            // isOpen stays true, so such a call passes straight through.
            opened.wait (hold, [this] { return isOpen; });
        }

        void open()
        {
            {
                std::lock_guard<std::mutex> hold (lock);
                isOpen = true;
            }
            opened.notify_all();
        }

        int waiters()
        {
            std::lock_guard<std::mutex> hold (lock);
            return waiting;
        }

        std::mutex lock;
        std::condition_variable opened;
        bool isOpen = false;
        int waiting = 0;
    };

    juce::String audioLog() { return diagnostics::logFile (diagnostics::audioLogName).loadFileAsString(); }

    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    int count (const juce::String& text, const juce::String& part)
    {
        int n = 0;

        for (int i = text.indexOf (part); i >= 0; i = text.indexOf (i + 1, part))
            ++n;

        return n;
    }
} // namespace

//==============================================================================
TEST (DeviceThread, ACallPastItsLimitIsNamedOnceAndTheCallsAfterItWaitForIt)
{
    SettingsSandbox sandbox { "tidelark-device-thread" };
    auto gate = std::make_shared<Gate>();
    output::DeviceThread thread;
    // Each call appends its digit to order: 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12. Run the other
    // way round, the calls would leave 21.
    std::atomic<int> late { 0 }, order { 0 };
    std::atomic<bool> secondRan { false };

    thread.post ("scan", [gate, &order] { gate->wait(); order = order * 10 + 1; }, 200, [&late] { ++late; });
    thread.post ("open", [&] { order = order * 10 + 2; secondRan = true; });

    ASSERT_TRUE (pumpUntil ([&] { return late.load() == 1; }, 3000)) << "the owner hears of it on the message thread";
    // A condition that is never true pumps for the full 500 ms, more than twice the limit of 200,
    // so a repeated notice would have time to show up.
    pumpUntil ([] { return false; }, 500);
    EXPECT_EQ (late.load(), 1) << "once";
    EXPECT_TRUE (thread.isLate());
    EXPECT_FALSE (secondRan.load()) << "the devices are in the hanging call's hands";
    EXPECT_EQ (count (audioLog(), "--- output call not answering ---\ncall=scan\nlimitMs=200\n"), 1) << audioLog();

    gate->open();
    ASSERT_TRUE (pumpUntil ([&] { return secondRan.load(); }, 3000));
    EXPECT_EQ (order.load(), 12) << "in the order given";
    EXPECT_FALSE (thread.isLate());
    EXPECT_EQ (count (audioLog(), "--- output call answered late ---\ncall=scan\n"), 1);

    // A call that still hangs at the end is left to itself, and stopping says so in time.
    auto stuck = std::make_shared<Gate>();
    // The lambda holds its own reference to the gate, because stop() gives up while the call is
    // still blocked inside it.
    thread.post ("close", [stuck] { stuck->wait(); });
    // The call has to be inside the gate before stop(): earlier, "close" might not have begun and
    // there would be no running call to report.
    ASSERT_TRUE (pumpUntil ([&] { return stuck->waiters() == 1; }, 3000));
    EXPECT_FALSE (thread.stop (200));
    EXPECT_EQ (count (audioLog(), "--- output call left running at exit ---\ncall=close\n"), 1);
    // Lets the abandoned call return, so that its thread does not stay blocked for the rest of the
    // test run.
    stuck->open();
}

//==============================================================================
namespace
{
    struct ControlTest : public ::testing::Test
    {
        void SetUp() override
        {
            script.types["JACK"]["system"].outputs = { "playback_1", "playback_2", "playback_3", "playback_4" };
            script.types["JACK"]["USB"].outputs = { "Left", "Right" };
            // The gate is fetched anew at each scan, so a test can switch blocking on and off. The
            // local copy keeps it alive for a scan that waits in it, even after setGate (nullptr).
            script.onScan = [this] { if (auto g = currentGate()) g->wait(); };
            deviceManager.addAudioDeviceType (output::guardDeviceType (std::make_unique<ScriptedDeviceType> ("JACK", script)));

            // Short timings and call limits let a late call be reported well within the 3000 ms
            // the tests pump for.
            control = std::make_unique<output::OutputControl> (deviceManager, receiver, engine, nullptr,
                                                               output::OutputWatcher::Timings { 50, 200, 600 },
                                                               output::CallLimits { 400, 400, 400 });
            control->setToastHandler ([this] (const juce::String& text) { toasts.add (text); });
            control->followOutputList ([this] { ++lists; });
        }

        void TearDown() override
        {
            // A test that ends early at an ASSERT can leave a scan blocked. The gate opens first,
            // so the device thread can finish before control is destroyed.
            if (auto g = currentGate())
                g->open();

            // Released here and not left to member order: toasts is declared after control and
            // would be destroyed before it, while the toast handler still refers to it.
            control = nullptr;
        }

        // Hands out a copy made under gateLock, since a scan asks for the gate on the device
        // thread while the test may be replacing it.
        std::shared_ptr<Gate> currentGate()
        {
            std::lock_guard<std::mutex> hold (gateLock);
            return gate;
        }

        void setGate (std::shared_ptr<Gate> g)
        {
            std::lock_guard<std::mutex> hold (gateLock);
            gate = std::move (g);
        }

        SettingsSandbox sandbox { "tidelark-device-thread" };
        DeviceScript script;
        juce::AudioDeviceManager deviceManager;
        UdpReceiver receiver { {}, false };
        MixerEngine engine { receiver };
        std::mutex gateLock;
        std::shared_ptr<Gate> gate;
        std::unique_ptr<output::OutputControl> control;
        juce::StringArray toasts;
        int lists = 0;
    };
} // namespace

TEST_F (ControlTest, AServerThatDoesNotAnswerHoldsTheDeviceThreadAndNotTheWindow)
{
    // Every scan blocks, as with a server that stopped answering: the start, a listing and a
    // switch are handed over and the message thread goes on.
    auto held = std::make_shared<Gate>();
    setGate (held);

    control->start ([this] { output::openPreferredOutput (deviceManager, "JACK", "system", 128, 0); });
    control->requestOutputList();
    control->selectAsioOutputPair ("system", 1);
    // Already true although the switch has not reached the devices: it is still queued behind the
    // start and the listing.
    EXPECT_TRUE (control->isSwitching());
    ASSERT_TRUE (pumpUntil ([&] { return held->waiters() == 1; }, 3000)) << "the start is scanning";

    // Past their limits the streamer is told, of the start and of the switch that waits behind
    // it, and the audio log names both calls.
    const auto switchFailed = juce::String::fromUTF8 (u8"无法打开所选通道，已保持当前设置");
    ASSERT_TRUE (pumpUntil ([&] { return toasts.size() >= 2; }, 3000));
    // The toasts come in the order of posting, and the listing between the two calls adds none of
    // its own.
    EXPECT_EQ (toasts, juce::StringArray (output::OutputControl::notAnsweringMessage(), switchFailed));
    EXPECT_TRUE (audioLog().contains ("--- output call not answering ---\ncall=open output\n")) << audioLog();
    EXPECT_TRUE (audioLog().contains ("--- output call not answering ---\ncall=switch output\n")) << audioLog();
    // The failure toast does not cancel the switch. It stays queued and runs once the server
    // answers.
    EXPECT_TRUE (control->isSwitching());
    EXPECT_EQ (control->getState().device, "");
    EXPECT_EQ (lists, 0);

    // The server answers again: the start, the list and the switch follow in order.
    setGate (nullptr);
    held->open();
    ASSERT_TRUE (pumpUntil ([&] { return toasts.size() == 3 && lists > 0 && ! control->isSwitching(); }, 5000)) << toasts.joinIntoString ("|");
    EXPECT_EQ (toasts[2], juce::String::fromUTF8 (u8"耳机输出已切换：通道 3/4")) << "the late switch still says how it went";
    EXPECT_EQ (control->getState().device, "system");
    EXPECT_EQ (control->getAsioOutputPair(), 1);

    const auto list = control->getOutputList();
    ASSERT_EQ (list.size(), 3);
    // "system" gives the pairs 1/2 and 3/4 and "USB" gives one, so index 1 is channels 3/4 of
    // "system".
    EXPECT_EQ (control->findCurrentOutputIndex (list), 1);
}

TEST_F (ControlTest, TheWatchRunsOnTheDeviceThreadAndADeviceThatComesAndGoesIsListedAgain)
{
    control->start ([this] { output::openPreferredOutput (deviceManager, "JACK", "system", 128, 0); });
    ASSERT_TRUE (pumpUntil ([&] { return control->getState().device == "system"; }, 3000));
    control->requestOutputList();
    ASSERT_TRUE (pumpUntil ([&] { return control->getOutputList().size() == 3; }, 3000));

    // Unplugged: the watch notices it and waits; the list follows.
    const int before = lists;
    // Posted, so that the script changes on the thread that also scans it. The loop reaches
    // through the guard to the scripted type, which then announces the change as a real one would.
    control->post ("unplug", [this]
                   {
                       script.gone.add ("USB");
                       script.gone.add ("system");

                       for (auto* type : deviceManager.getAvailableDeviceTypes())
                           if (auto* guarded = dynamic_cast<output::GuardedDeviceType*> (type))
                               dynamic_cast<ScriptedDeviceType&> (guarded->getInner()).announce();
                   });

    ASSERT_TRUE (pumpUntil ([&] { return control->getState().waiting && lists > before && ! toasts.isEmpty(); }, 3000));

    // "USB" was not in use, so its absence shows that the list was built again and not merely that
    // the lost output was noticed.
    for (auto& entry : control->getOutputList())
        EXPECT_NE (entry.deviceName, "USB");

    // Two devices went but only one was playing, so there is a single toast.
    EXPECT_EQ (toasts, juce::StringArray ({ output::OutputWatcher::lostMessage() }));

    // The watch's own looks run on a worker; with no probe it never finds the device, and the
    // device thread stops in time all the same.
    EXPECT_TRUE (control->stop (2000));
}
