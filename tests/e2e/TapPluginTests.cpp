// The tap plug-in in a real host: jalv runs two instances of the LV2 on the JACK server, the
// test's own JACK client plays their tones and records what they pass on to the stream, and the
// real TideLark binary finds them, hears them and steers their stream gains.

#include "link/UdpReceiver.h"
#include "style/FaderLaw.h"
#include "support/AppProcess.h"
#include "support/AppTest.h"
#include "support/EndToEnd.h"
#include "support/Jalv.h"
#include "support/TestTap.h"
#include "support/ToneAnalysis.h"
#include "tap/TapCore.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <unistd.h>

using namespace e2e;

namespace
{
    constexpr double rate = 48000.0;
    constexpr float toneAmplitudeLevel = 0.25f;
    constexpr double toneA = 1000.0, toneB = 1500.0;

    //==============================================================================
    /** The test's JACK client: plays a tone on each of two outputs and records two inputs, with
        the JACK frame time of every block, so that a cycle the server skipped is not taken for a
        click. Everything it touches in its callback is allocated before it starts. */
    class ToneClient
    {
    public:
        static constexpr size_t capacity = (size_t) (90 * rate);

        ToneClient()
        {
            client = jack_client_open ("tidelark-tap-test", JackNoStartServer, nullptr);

            if (client == nullptr)
                return;

            for (int i = 0; i < 2; ++i)
            {
                outputs[i] = jack_port_register (client, ("tone_" + std::to_string (i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
                inputs[i] = jack_port_register (client, ("in_" + std::to_string (i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
                recorded[i].resize (capacity);
            }

            blockStarts.resize (capacity / 16);
            jack_set_process_callback (client, [] (jack_nframes_t n, void* self) { return static_cast<ToneClient*> (self)->process (n); }, this);
            jack_set_xrun_callback (client, [] (void* self) { ++static_cast<ToneClient*> (self)->xruns; return 0; }, this);
            active = jack_activate (client) == 0;
        }

        ~ToneClient()
        {
            if (client != nullptr)
                jack_client_close (client);
        }

        bool isActive() const { return active; }

        /** Frames recorded so far. */
        size_t getLength() const { return written.load (std::memory_order_acquire); }

        /** The cycles the server has reported late (xruns) so far. */
        int getXruns() const { return xruns.load(); }

        /** One input's recording from `start` to `end`. */
        std::vector<float> get (int input, size_t start, size_t end) const
        {
            end = std::min (end, getLength());
            return start < end ? std::vector<float> (recorded[input].begin() + (long) start, recorded[input].begin() + (long) end) : std::vector<float>();
        }

        /** False where frame `i` does not follow frame i - 1 in the server's time (a skipped cycle). */
        bool followsOn (size_t i) const
        {
            const size_t block = i / blockFrames.load();
            return i % blockFrames.load() != 0 || block == 0 || blockStarts[block] - blockStarts[block - 1] == (jack_nframes_t) blockFrames.load();
        }

        /** Connects two ports, trying again while their client is not yet active (JACK refuses that). */
        bool connect (const juce::String& from, const juce::String& to)
        {
            return pumpUntil ([&]
                              {
                                  const int result = jack_connect (client, from.toRawUTF8(), to.toRawUTF8());
                                  return result == 0 || result == EEXIST;
                              }, 10000);
        }

        bool portExists (const juce::String& name) const { return jack_port_by_name (client, name.toRawUTF8()) != nullptr; }

        juce::String input (int i) const { return jack_port_name (inputs[i]); }
        juce::String output (int i) const { return jack_port_name (outputs[i]); }

        /** The tone's level in dB (relative to the tone played) of 20 ms windows of one input. */
        std::vector<double> windowLevels (int in, double frequency, size_t start, size_t end) const
        {
            std::vector<double> levels;

            for (size_t s = start; s + window <= end; s += window)
                levels.push_back (toDb (toneAmplitude (get (in, s, s + window), frequency, rate) / toneAmplitudeLevel));

            return levels;
        }

        double levelDb (int in, double frequency, size_t start, size_t end) const
        {
            auto levels = windowLevels (in, frequency, start, end);

            if (levels.empty())
                return -200.0;

            std::nth_element (levels.begin(), levels.begin() + (long) levels.size() / 2, levels.end());
            return levels[levels.size() / 2];
        }

        static constexpr size_t window = 960;

    private:
        int process (jack_nframes_t n)
        {
            const auto start = written.load (std::memory_order_relaxed);

            if (start + n > capacity || start / n >= blockStarts.size())
                return 0;

            blockFrames.store ((int) n);
            blockStarts[start / n] = jack_last_frame_time (client);

            for (int i = 0; i < 2; ++i)
            {
                auto* out = static_cast<float*> (jack_port_get_buffer (outputs[i], n));
                auto* in = static_cast<const float*> (jack_port_get_buffer (inputs[i], n));
                const double frequency = i == 0 ? toneA : toneB;

                for (jack_nframes_t k = 0; k < n; ++k)
                {
                    out[k] = toneAmplitudeLevel * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) (start + k) / rate);
                    recorded[i][start + k] = in[k];
                }
            }

            written.store (start + n, std::memory_order_release);
            return 0;
        }

        jack_client_t* client = nullptr;
        jack_port_t* outputs[2] {};
        jack_port_t* inputs[2] {};
        std::vector<float> recorded[2];
        std::vector<jack_nframes_t> blockStarts;
        std::atomic<int> blockFrames { 128 };
        std::atomic<size_t> written { 0 };
        std::atomic<int> xruns { 0 };
        bool active = false;
    };

    tap::TapSettings settingsOf (const char* idPrefix, const char* nameText, int role)
    {
        tap::TapSettings settings;
        settings.id = wire::textToId (juce::String (idPrefix).paddedRight ('0', 32));
        settings.name = nameText;
        settings.role = role;
        return settings;
    }

    juce::var streamDbSaved (const AppSandbox& sandbox, const juce::String& idText)
    {
        const auto json = juce::JSON::parse (sandbox.config.getChildFile ("Corvane/streamLayout.json"));

        if (auto* channels = json["channels"].getArray())
            for (auto& c : *channels)
                if (c["id"].toString() == idText)
                    return c["streamDb"];

        return {};
    }

    // Where the live page's first strip has its fader (see MixerPagesTests.cpp).
    constexpr int stripTop = 84, liveFaderTop = 96, liveFaderHeight = 360;
    const juce::Point<int> liveModeButton { 200, 38 };

    juce::Point<int> liveFaderThumb (double db)
    {
        return { 64, stripTop + liveFaderTop + juce::roundToInt (FaderTravel::thumbY (dbToFaderPos ((float) db), (float) liveFaderHeight)) };
    }
} // namespace

//==============================================================================
TEST (TapPlugin, TideLarkFindsHearsAndSteersTwoTapsInJalv)
{
    E2E_REQUIRE_DISPLAY_AND_JACK();

    if (juce::String (TIDELARK_TAP_LV2_PATH).isEmpty() || runCommand ("command -v jalv").isEmpty())
        GTEST_SKIP() << "needs the LV2 plug-in (not built under sanitizers) and jalv";

    ToneClient tone;
    ASSERT_TRUE (tone.isActive());

    const auto vocal = settingsOf ("7a01", "Lead", 1), click = settingsOf ("7a07", "Click", 7);
    const auto vocalId = wire::idToText (vocal.id), clickId = wire::idToText (click.id);
    Jalv a ("tidelark-tap-a", vocal), b ("tidelark-tap-b", click);

    ASSERT_TRUE (pumpUntil ([&] { return tone.portExists (a.port ("audio_out_1")) && tone.portExists (b.port ("audio_out_1")); }, 15000))
        << "jalv shows the plug-in's ports";

    for (auto* in : { "audio_in_1", "audio_in_2" })
    {
        EXPECT_TRUE (tone.connect (tone.output (0), a.port (in)));
        EXPECT_TRUE (tone.connect (tone.output (1), b.port (in)));
    }

    EXPECT_TRUE (tone.connect (a.port ("audio_out_1"), tone.input (0)));
    EXPECT_TRUE (tone.connect (b.port ("audio_out_1"), tone.input (1)));

    // Without a mixer the ordinary tap passes its track on untouched, the monitor-only one holds it low.
    waitMs (3500);
    auto now = tone.getLength();
    EXPECT_NEAR (tone.levelDb (0, toneA, now - 24000, now), 0.0, 0.1);
    EXPECT_NEAR (tone.levelDb (1, toneB, now - 24000, now), -60.0, 0.5);

    // TideLark, started after the taps, finds both by name and role (its monitor page's
    // diagnostic log lists what it knows 30 times a second).
    AppSandbox sandbox;
    AppProcess app (sandbox, { "--auto-quit-after", "90000" }, { "TIDELARK_DIAGNOSTICS=1" });
    const auto log = sandbox.logs().getChildFile ("firstrun2_diag.log");
    uint32_t pageRunning = 0, found = 0;

    pumpUntil ([&]
               {
                   const auto text = log.loadFileAsString();

                   if (pageRunning == 0 && text.contains ("tick:"))
                       pageRunning = juce::Time::getMillisecondCounter();

                   if (text.contains ("ch id=" + vocalId + " name=Lead role=1 ") && text.contains ("ch id=" + clickId + " name=Click role=7 "))
                       found = juce::Time::getMillisecondCounter();

                   return found != 0;
               }, 15000);

    ASSERT_NE (found, 0u) << log.loadFileAsString().getLastCharacters (2000);
    EXPECT_LT (found - pageRunning, 2000u) << "found within 2 s of the mixer running";

    // Its monitor output carries the tap's tone.
    AppWindow window;
    ASSERT_TRUE (window.find (8000));
    ASSERT_TRUE (waitForPlayingPorts (15000)) << sandbox.logText();
    waitMs (2500);
    const auto monitor = record (1);
    ASSERT_EQ (monitor.size(), 2u);

    // Both are heard there at 0 dB on each side (stereo tracks, the monitor page's defaults):
    // the ordinary tap as its host plays it, the monitor-only one as it comes in, before its hold.
    for (size_t side = 0; side < 2; ++side)
    {
        EXPECT_NEAR (toDb (medianToneLevel (monitor[side], toneA) / toneAmplitudeLevel), 0.0, 1.0) << "the tap's tone in the headphones, side " << side;
        EXPECT_NEAR (toDb (medianToneLevel (monitor[side], toneB) / toneAmplitudeLevel), 0.0, 1.0) << "the monitor-only tap's tone in the headphones, side " << side;
    }

    // The live fader, moved by -6 dB, lowers the tap's output by as much, at once and without a click.
    now = tone.getLength();
    EXPECT_NEAR (tone.levelDb (1, toneB, now - 24000, now), -60.0, 0.5) << "the monitor-only tap stays held";
    window.click (liveModeButton);
    const auto uiLog = sandbox.logs().getChildFile ("tidelark_ui.log");
    ASSERT_TRUE (pumpUntil ([&] { return uiLog.loadFileAsString().contains (" MODE A\n"); }, 3000)) << "the live page is up";
    const auto before = tone.getLength();
    const int xrunsBefore = tone.getXruns();
    window.drag (liveFaderThumb (0.0), liveFaderThumb (-6.0), 1);
    waitMs (1000);
    const auto after = tone.getLength();
    const int xruns = tone.getXruns() - xrunsBefore;

    ASSERT_TRUE (pumpUntil ([&] { const auto saved = streamDbSaved (sandbox, vocalId); return ! saved.isVoid() && (double) saved < -1.0; }, 3000));
    const double faderDb = streamDbSaved (sandbox, vocalId);
    EXPECT_NEAR (faderDb, -6.0, 0.5);

    const auto levels = tone.windowLevels (0, toneA, before, after);
    ASSERT_GT (levels.size(), 40u);
    const double startDb = tone.levelDb (0, toneA, before - 24000, before), endDb = tone.levelDb (0, toneA, after - 24000, after);
    EXPECT_NEAR (startDb, 0.0, 0.1);
    EXPECT_NEAR (endDb, faderDb, 0.2) << "the stream is lowered by the fader's move";

    size_t firstThere = levels.size(), lastBefore = 0;

    for (size_t k = 0; k < levels.size(); ++k)
        if (std::abs (levels[k] - endDb) <= 0.2 && firstThere == levels.size())
            firstThere = k;

    for (size_t k = 0; k < firstThere; ++k)
        if (std::abs (levels[k] - startDb) <= 0.2)
            lastBefore = k;

    EXPECT_LE ((firstThere - lastBefore - 1) * ToneClient::window, (size_t) (0.1 * rate)) << "the glide takes at most 100 ms";

    // A click is a step between samples larger than the tone's own steepest one. A cycle that
    // the host missed on this loaded machine is not the tap's doing: JACK then plays a whole
    // block of silence, or the host's port still holds the block before (an exact repeat, which
    // a 1 kHz tone never gives, as 128 samples are not a whole number of its periods).
    const double toneStep = 2.0 * toneAmplitudeLevel * std::sin (juce::MathConstants<double>::pi * toneA / rate);
    const auto output = tone.get (0, before, after);
    const size_t block = 128;
    auto inMissedCycle = [&] (size_t i)
    {
        const size_t start = (before + i) / block * block;
        const auto cycle = tone.get (0, start, start + block);

        if (std::all_of (cycle.begin(), cycle.end(), [] (float x) { return std::abs (x) < 1.0e-6f; }))
            return true;

        return start >= block && cycle == tone.get (0, start - block, start);
    };

    int clicks = 0;
    juce::String where;

    for (size_t i = 1; i < output.size(); ++i)
        if (tone.followsOn (before + i) && std::abs (output[i] - output[i - 1]) > 1.05 * toneStep && ! inMissedCycle (i) && ! inMissedCycle (i - 1))
        {
            ++clicks;
            where << (int) i << " ";
        }

    EXPECT_EQ (clicks, 0) << "at " << where;

    // What is excused as a missed cycle is bounded by what the server itself reported. An xrun
    // may cost the host's port two cycles: the one it missed (silent) and the next, in which the
    // late block may still be held (a repeat). Two more allow for an xrun just outside the window
    // at either edge. A tap that drops or repeats blocks of its own goes past that.
    int missedCycles = 0;

    for (size_t start = (before + block - 1) / block * block; start + block <= after; start += block)
        missedCycles += inMissedCycle (start - before) ? 1 : 0;

    EXPECT_LE (missedCycles, 2 * xruns + 2) << "silent or repeated cycles in " << (after - before) / block << ", with " << xruns << " xruns";

    // TideLark quitting gives the ordinary tap back its 0 dB; the monitor-only tap stays held.
    app.sendSignal (SIGTERM);
    ASSERT_TRUE (app.waitForExit (10000));
    waitMs (600);
    now = tone.getLength();
    EXPECT_NEAR (tone.levelDb (0, toneA, now - 12000, now), 0.0, 0.1);
    EXPECT_NEAR (tone.levelDb (1, toneB, now - 12000, now), -60.0, 0.5);
}

TEST (TapPlugin, TwoCopiesOfOneSavedTapInJalvAreHeardAsTwoTaps)
{
    E2E_REQUIRE_JACK();

    if (juce::String (TIDELARK_TAP_LV2_PATH).isEmpty() || runCommand ("command -v jalv").isEmpty())
        GTEST_SKIP() << "needs the LV2 plug-in (not built under sanitizers) and jalv";

    // The mixer's receiver on its own ports, where the taps send; then a track and its duplicate,
    // both restored from one saved state.
    UdpReceiver receiver;
    receiver.startThread();
    ASSERT_TRUE (receiver.isConnected());

    const auto saved = settingsOf ("7a0d", "Copy", 1);
    const auto savedId = wire::idToText (saved.id);
    Jalv a ("tidelark-tap-copy-a", saved), b ("tidelark-tap-copy-b", saved);

    std::vector<ChannelState*> streaming;
    const bool two = pumpUntil ([&]
                                {
                                    streaming.clear();

                                    for (auto* channel : receiver.snapshotChannels())
                                        if (channel->getNumQueued() > 0 && channel->getName() == "Copy")
                                            streaming.push_back (channel);

                                    return streaming.size() == 2;
                                }, 15000);

    ASSERT_TRUE (two) << streaming.size() << " channels stream";
    EXPECT_TRUE (streaming[0]->id == savedId || streaming[1]->id == savedId) << "one of them keeps the saved id";
    EXPECT_NE (streaming[0]->controlPort.load(), streaming[1]->controlPort.load());

    // Each keeps its own: neither retires the other, and no third id turns up.
    waitMs (1500);

    for (auto* channel : streaming)
        EXPECT_TRUE (channel->active.load()) << channel->id;

    int copies = 0;

    for (auto* channel : receiver.snapshotChannels())
        copies += channel->getName() == "Copy" ? 1 : 0;

    EXPECT_EQ (copies, 2);
}
