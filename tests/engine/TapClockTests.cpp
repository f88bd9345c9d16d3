// Taps on clocks, block sizes and rates of their own, driven through the real engine in simulated
// time: datagrams are stamped with the time they would arrive, and each block with the time its
// callback would run.

#include "EngineFixture.h"

#include <cmath>
#include <optional>
#include <random>

namespace
{
    std::atomic<int64_t> simulatedNs { 0 };
    int64_t simulatedClock() noexcept { return simulatedNs.load(); }

    constexpr double pi = 3.14159265358979323846;

    struct TapCase
    {
        const char* name;
        int hostBlock;
        double tapRate;      // declared in the datagrams
        double ppm;          // how far the tap's real clock is off its declared rate
        double jitterMs;     // arrivals are late by up to this, at random
        int outBlock;
        double outRate;
        double outputLossPpm = 0.0; // the output's callbacks step later now and then, losing this much time
    };

    std::ostream& operator<< (std::ostream& os, const TapCase& c) { return os << c.name; }

    /** One stereo tap and the engine, in simulated time. */
    struct Simulation : EngineFixture
    {
        explicit Simulation (const TapCase& c, uint32_t seed = 1)
            : spec (c), random (seed)
        {
            simulatedNs = 1'000'000'000;
            engine.clockNs = &simulatedClock;
            engine.adaptivePacing = true;
            engine.prepareToPlay (c.outBlock, c.outRate);
            engine.prepareKernel ((int) c.tapRate); // as the receive thread does on a new rate
            tap = addTap (1, 2);
            storage = tap->getStorage();
            nextArrivalNs = (double) simulatedNs.load() + 0.3e6;
            nextCallbackNs = (double) simulatedNs.load() + 1.0e6;
        }

        /** The tap's signal: a 240 Hz tone by its own clock. */
        float sample (int64_t frame) const { return 0.5f * (float) std::sin (2.0 * pi * 240.0 * (double) frame / spec.tapRate); }

        /** Runs until `seconds` of simulated time have passed; calls `onBlock` after each block. */
        template <typename OnBlock>
        void run (double seconds, OnBlock&& onBlock)
        {
            const double end = nextCallbackNs + seconds * 1e9;
            std::uniform_real_distribution<double> late (0.0, spec.jitterMs * 1e6);

            while (nextCallbackNs < end)
            {
                if (nextArrivalNs < nextCallbackNs)
                {
                    const double at = std::max (lastArrivalNs, nextArrivalNs + late (random));
                    lastArrivalNs = at;

                    // A paused host sends nothing; one that holds its audio sends it all at once
                    // when it goes on.
                    if (paused)
                        held += holdWhilePaused ? 1 : 0;

                    for (int datagram = 0; ! paused && datagram < 1 + held; ++datagram)
                    {
                        std::vector<float> data ((size_t) spec.hostBlock * 2);

                        for (int i = 0; i < spec.hostBlock; ++i)
                            data[(size_t) (2 * i)] = data[(size_t) (2 * i + 1)] = sample (written + i);

                        const int queued = storage->writeFrames (spec.hostBlock, 2, [&] (int i) { return data[(size_t) i]; });
                        storage->stampArrival ((int64_t) at, queued / 2, 2, UdpReceiver::countedRate (rateField));
                        written += spec.hostBlock;
                    }

                    if (! paused)
                        held = 0;

                    nextArrivalNs += spec.hostBlock / (spec.tapRate * (1.0 + ppm * 1e-6)) * 1e9;
                }
                else
                {
                    simulatedNs = (int64_t) nextCallbackNs;
                    auto out = render (spec.outBlock);
                    onBlock (out);

                    if (trace && ++blocks % (int) (0.25 * spec.outRate / spec.outBlock) == 0)
                    {
                        const auto& r = report();
                        printf ("t=%.2f %s drift=%.1f jitter=%.2f target=%.2f depth=%.2f under=%u trims=%u queued=%d\n",
                                (nextCallbackNs - 1e9) * 1e-9, r.resampling ? "R" : "P", r.driftPpm.load(), r.jitterMs.load(),
                                r.targetMs.load(), r.depthMs.load(), r.underruns.load(), r.trims.load(), storage->getNumQueued() / 2);
                    }
                    nextCallbackNs += spec.outBlock / spec.outRate * 1e9;

                    // A device that misses a cycle now and then and starts again from where the
                    // time is (as JACK's dummy backend does on a busy machine): its callbacks step
                    // later by 0.5 to 3 ms, and its frames fall behind the time.
                    if (spec.outputLossPpm > 0.0)
                    {
                        std::uniform_real_distribution<double> uniform (0.0, 1.0);
                        const double stepsPerBlock = spec.outputLossPpm * 1e-6 / 1.75e-3 * spec.outBlock / spec.outRate;

                        if (uniform (random) < stepsPerBlock)
                            nextCallbackNs += (0.5 + 2.5 * uniform (random)) * 1e6;
                    }
                }
            }
        }

        const tapclock::TapClock::Report& report() const { return storage->clock.report; }

        TapCase spec;
        double ppm = spec.ppm;
        uint32_t rateField = (uint32_t) spec.tapRate; // what the datagrams declare
        bool paused = false, holdWhilePaused = false;
        int held = 0;
        bool trace = getenv ("TAPCLOCK_TRACE") != nullptr;
        int blocks = 0;
        std::mt19937 random;
        ChannelState* tap = nullptr;
        AudioStorage* storage = nullptr;
        int64_t written = 0;
        double nextArrivalNs = 0.0, nextCallbackNs = 0.0, lastArrivalNs = 0.0;
    };

    /** Counts the blocks in which the tone breaks: a sample-to-sample step larger than a 240 Hz
        tone of this level can make (a gap, a skip, a jump in phase). */
    struct BreakCounter
    {
        double maxStep;
        float last = 0.0f;
        bool started = false;
        int breaks = 0;

        explicit BreakCounter (double rate) : maxStep (1.05 * 0.5 * 2.0 * pi * 240.0 * 1.01 / rate) {}

        void add (const juce::AudioBuffer<float>& block)
        {
            bool broken = false;

            for (int i = 0; i < block.getNumSamples(); ++i)
            {
                const float x = block.getSample (0, i);

                if (started && std::abs (x - last) > maxStep)
                    broken = true;

                last = x;
                started = true;
            }

            breaks += broken ? 1 : 0;
        }
    };
    /** A tap that listens for its first moments and then plays every frame as it was sent, with
        no added delay: each output frame is the tap's frame of the same number, counted from the
        first frame sent (its first datagram lands before the first block). Its first block rises
        from silence. */
    void expectPlayedAsSentAfterListening (const std::vector<float>& played, const Simulation& sim)
    {
        const size_t listening = (size_t) (0.1 * sim.spec.outRate);
        size_t first = 0;

        while (first < played.size() && played[first] == 0.0f)
            ++first;

        ASSERT_LT (first, listening) << "plays within 0.1 s";

        for (size_t i = 0; i < first; ++i)
            ASSERT_EQ (played[i], 0.0f) << "silent while it listens, frame " << i;

        for (size_t i = first; i < first + 8; ++i)
            ASSERT_LE (std::abs (played[i]), 0.5f * std::abs (sim.sample ((int64_t) i))) << "fading in, frame " << i;

        for (size_t i = first - first % (size_t) sim.spec.outBlock + (size_t) sim.spec.outBlock; i < played.size(); ++i)
            ASSERT_EQ (played[i], sim.sample ((int64_t) i)) << "frame " << i;
    }
} // namespace

//==============================================================================
class TapClockMatrix : public ::testing::TestWithParam<TapCase>
{
};

TEST_P (TapClockMatrix, PlaysWithoutABreakAtItsTargetDepthAfterSettling)
{
    const auto& c = GetParam();
    Simulation sim (c);
    sim.run (2.0, [] (auto&) {}); // a new tap settles within 2 s of its first datagram

    const auto underruns = sim.report().underruns.load(), trims = sim.report().trims.load();
    BreakCounter breaks (c.outRate);
    float worstDepthError = 0.0f, target = 0.0f, depth = 0.0f;

    sim.run (60.0, [&] (const juce::AudioBuffer<float>& out)
             {
                 breaks.add (out);
                 target = sim.report().targetMs;
                 depth = sim.report().depthMs;
                 worstDepthError = std::max (worstDepthError, std::abs (depth - target));
             });

    EXPECT_EQ (sim.report().underruns.load(), underruns);
    EXPECT_EQ (sim.report().trims.load(), trims);
    EXPECT_EQ (breaks.breaks, 0);
    EXPECT_LE (worstDepthError, 2.0f) << "the depth stays within 2 ms of its target";

    // The depth is what the host block, the jitter and the two blocks ask for, not more.
    const double hostMs = c.hostBlock / c.tapRate * 1000.0, outMs = c.outBlock / c.outRate * 1000.0;
    EXPECT_LE (target, hostMs + 2.0 * outMs + c.jitterMs + 1.5);

    if (c.outputLossPpm == 0.0)
        EXPECT_NEAR (sim.report().driftPpm.load(), c.ppm, 20.0 + 2.0 * c.jitterMs) << "the drift is measured";
}

INSTANTIATE_TEST_SUITE_P (Clocks, TapClockMatrix,
                          ::testing::Values (TapCase { "host1024_out128_plus500ppm", 1024, 48000, 500, 0.3, 128, 48000 },
                                             TapCase { "host128_out1024_minus500ppm", 128, 48000, -500, 0.3, 1024, 48000 },
                                             TapCase { "host64_out128_plus2000ppm", 64, 48000, 2000, 0.2, 128, 48000 },
                                             TapCase { "host512_out128_minus2000ppm", 512, 48000, -2000, 1.0, 128, 48000 },
                                             TapCase { "host256_out128_jitter2ms", 256, 48000, 150, 2.0, 128, 48000 },
                                             TapCase { "host128_out128_plus500ppm_busy", 128, 48000, 500, 15.0, 128, 48000 },
                                             TapCase { "rate44k1_into48k", 441, 44100, 0, 0.3, 128, 48000 },
                                             TapCase { "rate48k_into44k1", 480, 48000, 0, 0.3, 128, 44100 }),
                          [] (const auto& param) { return std::string (param.param.name); });

// An output that misses cycles and starts again from where the time is, losing a few ms now and
// then: JACK's dummy backend on a busy machine loses 0.1 to 1 % of its time this way. The pacing
// does not hold these yet: the ratio read over twelve seconds wanders by several hundred ppm
// with the missed cycles, the depth swings by a few ms around its target, and the ring still
// runs dry or is trimmed a few times a minute.
INSTANTIATE_TEST_SUITE_P (DISABLED_OutputThatStalls, TapClockMatrix,
                          ::testing::Values (TapCase { "host128_out128_plus500ppm_outputLoses3000ppm", 128, 48000, 500, 1.0, 128, 48000, 3000 },
                                             TapCase { "host1024_out128_outputLoses3000ppm", 1024, 48000, 0, 1.0, 128, 48000, 3000 }),
                          [] (const auto& param) { return std::string (param.param.name); });

//==============================================================================
TEST (TapClock, ATapInStepPlaysBitForBitWithNoAddedDelay)
{
    // Datagrams always there before the block that needs them, on the output's own clock.
    Simulation sim ({ "in step", 128, 48000, 0, 0.0, 128, 48000 });
    std::vector<float> played;

    sim.run (20.0, [&] (const juce::AudioBuffer<float>& out)
             {
                 for (int i = 0; i < out.getNumSamples(); ++i)
                     played.push_back (out.getSample (0, i));

                 EXPECT_FALSE (sim.report().resampling.load());
             });

    expectPlayedAsSentAfterListening (played, sim);
    EXPECT_EQ (sim.report().underruns.load(), 0u);
}

namespace
{
    /** Two stereo taps into one engine, in simulated time: the first plays on the left, the
        second on the right, each with its own clock (ppm), lateness (up to jitterMs, at random)
        and offset against the output's callbacks. */
    struct TwoTaps : EngineFixture
    {
        struct Sender
        {
            double ppm = 0.0, jitterMs = 0.0, offsetNs = 0.0;
            int hiccupEvery = 0; // when set, every so many datagrams one is late by jitterMs
            AudioStorage* storage = nullptr;
            double nextNs = 0.0, lastNs = 0.0, arrivalNs = 0.0;
            int64_t written = 0;
        };

        explicit TwoTaps (std::array<Sender, 2> s) : senders (s)
        {
            simulatedNs = 1'000'000'000;
            engine.clockNs = &simulatedClock;
            engine.adaptivePacing = true;
            engine.prepareToPlay (128, 48000.0);
            engine.prepareKernel (48000);

            for (int t = 0; t < 2; ++t)
            {
                senders[(size_t) t].storage = addTap (t + 1, 2)->getStorage();
                senders[(size_t) t].nextNs = nextCallbackNs + senders[(size_t) t].offsetNs;
            }
        }

        // Noise, so that no lag but the true one matches.
        static float noise (int64_t frame) { return (float) ((uint32_t) frame * 2654435761u >> 16) / 65536.0f - 0.5f; }

        void run (double seconds)
        {
            const double end = nextCallbackNs + seconds * 1e9;

            while (nextCallbackNs < end)
            {
                // Each sender's next datagram lands when its lateness says, and not before: a
                // late one holds back those behind it.
                for (auto& s : senders)
                {
                    if (s.arrivalNs == 0.0)
                    {
                        std::uniform_real_distribution<double> late (0.0, s.jitterMs * 1e6);
                        const double lateNs = s.hiccupEvery > 0 ? (s.written / 128 % s.hiccupEvery == 0 ? s.jitterMs * 1e6 : 0.0) : late (random);
                        s.arrivalNs = std::max (s.lastNs, s.nextNs + lateNs);
                    }
                }

                const int t = senders[0].arrivalNs < senders[1].arrivalNs ? 0 : 1;
                auto& s = senders[(size_t) t];

                if (s.arrivalNs < nextCallbackNs)
                {
                    const double at = s.arrivalNs;
                    s.lastNs = at;
                    s.arrivalNs = 0.0;
                    const int queued = s.storage->writeFrames (128, 2, [&] (int i) { return i % 2 == t ? noise (s.written + i / 2) : 0.0f; });
                    s.storage->stampArrival ((int64_t) at, queued / 2, 2, 48000);
                    s.written += 128;
                    s.nextNs += 128 / (48000.0 * (1.0 + s.ppm * 1e-6)) * 1e9;
                }
                else
                {
                    simulatedNs = (int64_t) nextCallbackNs;
                    const auto out = render (128);

                    for (int c = 0; c < 2; ++c)
                        played[c].insert (played[c].end(), out.getReadPointer (c), out.getReadPointer (c) + 128);

                    nextCallbackNs += 128 / 48000.0 * 1e9;

                    if (nextCallbackNs > 1e9 + releaseHoldAfterSeconds * 1e9)
                        engine.startupHold = false;
                }
            }
        }

        const tapclock::TapClock::Report& report (int t) const { return senders[(size_t) t].storage->clock.report; }

        std::array<Sender, 2> senders;
        double nextCallbackNs = 1e9 + 1.0e6;
        double releaseHoldAfterSeconds = 0.0;
        std::vector<float> played[2];
        std::mt19937 random { 1 };
    };
} // namespace

TEST (TapClock, TwoTracksOfOneHostStartTogetherAndPlayLinedUp)
{
    // A host's two tracks, each with a tap of its own: both send the same frames at the same
    // moments, one a hair before the output's callback and the other a hair after it (each tap
    // sends from a thread of its own). Heard on its own, each would start with a block in hand
    // and the second would play a whole block later than the first from then on; the two
    // must line up. Both when they start with the output running, and when they are already
    // streaming as the program starts (its start-up hold keeps the rings drained until then).
    for (const bool alreadyStreaming : { false, true })
    {
        SCOPED_TRACE (alreadyStreaming ? "streaming before the start" : "starting while the output runs");
        TwoTaps taps ({ TwoTaps::Sender { 0.0, 0.0, -10e3 }, TwoTaps::Sender { 0.0, 0.0, 10e3 } });
        taps.engine.startupHold = alreadyStreaming;
        taps.releaseHoldAfterSeconds = 1.0;
        taps.run (4.0);

        // Over the last second the right side plays the left side's frames at the same moments.
        const auto& played = taps.played;
        const size_t from = played[0].size() - 48000, to = played[0].size() - 256;
        std::optional<int> lag;

        for (int candidate = -256; candidate <= 256 && ! lag; ++candidate)
        {
            bool same = true;

            for (size_t i = from; same && i < to; ++i)
                same = std::abs (played[1][i] - played[0][(size_t) ((int64_t) i + candidate)]) < 1.0e-6f;

            if (same)
                lag = candidate;
        }

        ASSERT_TRUE (lag.has_value()) << "both play what they were sent";
        EXPECT_LE (std::abs (*lag), 1) << "the two tracks line up, to within the frame that their datagrams land apart";
    }
}

TEST (TapClock, TapsOnOneClockShareADepthAndTapsOnOthersKeepTheirOwn)
{
    // A tap whose datagrams come in time, beside one whose sender hiccups (every 50th datagram
    // late by 15 ms), with the same block size, so that the second asks for more depth. On one
    // clock they are a host's two tracks and aim at one depth; on two devices 1000 ppm apart the
    // calm one keeps the shallower depth that its own arrivals ask for.
    for (const double otherPpm : { 500.0, -500.0 })
    {
        const bool oneClock = otherPpm == 500.0;
        SCOPED_TRACE (oneClock ? "one clock" : "two clocks");
        TwoTaps::Sender hiccups { otherPpm, 15.0, 0.3e6 };
        hiccups.hiccupEvery = 50;
        TwoTaps taps ({ TwoTaps::Sender { 500.0, 0.2, 0.3e6 }, hiccups });
        taps.run (5.0);
        const auto settledUnderruns = taps.report (1).underruns.load();
        taps.run (15.0);

        const float calm = taps.report (0).targetMs, late = taps.report (1).targetMs;

        // The depth comes to cover the late datagrams: once they are known they cost nothing more.
        EXPECT_GE (late, 15.0f);
        EXPECT_EQ (taps.report (1).underruns.load(), settledUnderruns) << "no underrun after the first seconds";

        if (oneClock)
            EXPECT_NEAR (calm, late, 0.3f);
        else
            EXPECT_GT (late - calm, 0.7f) << "calm " << calm << " ms, late " << late << " ms";
    }
}

TEST (TapClock, ATapThatComesIntoStepPassesThroughBitForBitAgain)
{
    Simulation sim ({ "drift, then in step", 256, 48000, 300, 0.2, 128, 48000 });
    sim.run (2.0, [&] (auto&) {});
    const auto underruns = sim.report().underruns.load();
    sim.run (6.0, [&] (auto&) {});
    EXPECT_TRUE (sim.report().resampling.load()) << "300 ppm off: resampled";

    sim.ppm = 0.0;
    std::vector<float> played;
    bool resampledLate = false;

    sim.run (45.0, [&] (const juce::AudioBuffer<float>& out)
             {
                 resampledLate = sim.report().resampling.load();

                 for (int i = 0; i < out.getNumSamples(); ++i)
                     played.push_back (out.getSample (0, i));
             });

    ASSERT_FALSE (resampledLate) << "back in step: passed through";

    // The last five seconds are the tap's own samples, delayed by a whole number of frames.
    const size_t tail = 5 * 48000, from = played.size() - tail;
    const int64_t lastWritten = sim.written;
    bool found = false;

    for (int64_t lag = 0; lag < 48000 && ! found; ++lag)
    {
        const int64_t frameOfLast = lastWritten - 1 - lag;
        const int64_t offset = frameOfLast - (int64_t) (played.size() - 1);
        found = played.back() == sim.sample (frameOfLast);

        for (size_t i = from; found && i < played.size(); ++i)
            found = played[i] == sim.sample ((int64_t) i + offset);
    }

    EXPECT_TRUE (found) << "bit for bit after the switch";
    EXPECT_EQ (sim.report().underruns.load(), underruns) << "no gap once settled";
}

TEST (TapClock, AStalledHostCostsOneGlitchAndSettlesWithinASecond)
{
    // A host that stops for a second; one that then also sends the second it held back, which
    // is trimmed down to the target.
    for (const bool burst : { false, true })
    {
        SCOPED_TRACE (burst ? "with a burst" : "without a burst");
        Simulation sim ({ "stall", 512, 48000, 150, 0.3, 128, 48000 });
        sim.holdWhilePaused = burst;
        sim.run (6.0, [] (auto&) {});
        const auto underrunsBefore = sim.report().underruns.load(), trimsBefore = sim.report().trims.load();

        sim.paused = true;
        sim.run (1.0, [] (auto&) {});
        sim.paused = false;
        sim.run (1.0, [] (auto&) {});
        EXPECT_EQ (sim.report().underruns.load(), underrunsBefore + 1) << "one glitch";
        EXPECT_EQ (sim.report().trims.load(), trimsBefore + (burst ? 1u : 0u));

        const auto underrunsAfter = sim.report().underruns.load(), trims = sim.report().trims.load();
        BreakCounter breaks (48000);
        sim.run (20.0, [&] (const juce::AudioBuffer<float>& out) { breaks.add (out); });

        EXPECT_EQ (sim.report().underruns.load(), underrunsAfter);
        EXPECT_EQ (sim.report().trims.load(), trims);
        EXPECT_EQ (breaks.breaks, 0) << "clean again within a second";
        EXPECT_NEAR (sim.report().depthMs.load(), sim.report().targetMs.load(), 2.0f);
    }
}

TEST (TapClock, ARateOutsideTheCountedRangePlaysAtTheOutputRate)
{
    // 1 Hz or 1 MHz in the rate field counts for nothing: the tap plays at the output's rate,
    // here unconverted and bit for bit.
    for (const uint32_t field : { 1u, 1000000u })
    {
        Simulation sim ({ "odd rate", 128, 48000, 0, 0.0, 128, 48000 });
        sim.rateField = field;
        std::vector<float> played;

        sim.run (3.0, [&] (const juce::AudioBuffer<float>& out)
                 {
                     for (int i = 0; i < out.getNumSamples(); ++i)
                         played.push_back (out.getSample (0, i));
                 });

        EXPECT_EQ (sim.report().rate.load(), 48000);
        SCOPED_TRACE ("field " + std::to_string (field));
        expectPlayedAsSentAfterListening (played, sim);
    }
}

//==============================================================================
// A device's callbacks or a tap's datagrams whose timeline steps (a restart, a server that
// re-synced its cycle) or is held up for a while: the rate read from the earliest arrivals stays
// on the clock's own, through and after the step.
TEST (FrameClock, AStepInTheTimelineDoesNotBendTheRate)
{
    struct Step
    {
        const char* name;
        double ms;       // how far the timeline moves
        double seconds;  // for how long (0: for good)
    } const steps[] = {
        { "three ms later for good", 3.0, 0.0 },
        { "two ms earlier for good", -2.0, 0.0 },
        { "eight ms later for good", 8.0, 0.0 },
        { "four ms late for a second", 4.0, 1.0 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        constexpr double ppm = 300.0, rate = 48000.0;
        constexpr int block = 128;
        const double nsPerFrame = 1e9 / (rate * (1.0 + ppm * 1e-6));
        std::mt19937 random (7);
        std::uniform_real_distribution<double> late (0.0, 0.3e6);

        tapclock::FrameClock clock;
        clock.reset (rate);
        double worstPpm = 0.0;

        for (int64_t frames = 0; frames < (int64_t) (40.0 * rate); frames += block)
        {
            const double t = (double) frames * nsPerFrame;
            double shift = 0.0;

            if (t >= 15.0e9 && (step.seconds == 0.0 || t < 15.0e9 + step.seconds * 1e9))
                shift = step.ms * 1e6;

            clock.update (frames, (int64_t) (1e9 + t + shift + late (random)));

            if (t > 5.0e9 && clock.hasFittedRate())
                worstPpm = std::max (worstPpm, std::abs ((clock.getNominalNsPerFrame() / clock.getNsPerFrame() - 1.0) * 1e6 - ppm));
        }

        EXPECT_LT (worstPpm, 20.0) << "the rate read off by up to " << worstPpm << " ppm";
    }
}
