/*
 * Checks what the mixer engine plays by queuing known samples in the taps' rings, rendering a
 * block and comparing it with values worked out by hand. A render uses up queued audio, so samples
 * are pushed again for each block that should sound. Ring counts are in interleaved samples, while
 * render lengths are in frames. Settings last from block to block, so the steps inside a test
 * build on each other; tests that go through several setups make a new fixture for each.
 */
#include "EngineFixture.h"
#include "engine/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
    // 1 / sqrt(2), the gain a mono tap gets on each side at centre pan. Expected values for mono
    // taps carry this factor; those for stereo taps do not.
    constexpr float minus3dB = 0.70710677f;

    // GoogleTest builds a new object for each test, so every TEST_F starts with its own receiver
    // and engine and no settings carry over.
    struct MixerEngineTest : public ::testing::Test, public EngineFixture
    {
    };

    float dbToGain (float db) { return std::pow (10.0f, db / 20.0f); }
} // namespace

TEST_F (MixerEngineTest, AZeroSampleBlockDoesNothingAtAll)
{
    auto* tap = addTap (1, 1);
    pushConstant (tap, 64, 0.5f);

    juce::AudioBuffer<float> buffer (2, 16);
    buffer.applyGain (0.0f);
    buffer.setSample (0, 3, 0.25f);
    engine.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 0));

    EXPECT_EQ (buffer.getSample (0, 3), 0.25f) << "not even cleared";
    EXPECT_EQ (tap->getNumQueued(), 64);
}

TEST_F (MixerEngineTest, LiveModePlaysOnlyTheBroadcastChannels)
{
    auto* vocal = addTap (1, 1, 1);
    pushConstant (vocal, 128, 0.5f);

    engine.liveMode = true;
    auto out = render (128);
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f) << "no broadcast channel: silence";
    EXPECT_EQ (vocal->meterDb.load(), -120.0f);

    auto* bus = addTap (2, 2, 6);
    bus->monitorDb = -60.0f; // the monitor level plays no part in A mode
    engine.masterDbA = -6.0f;
    // The vocal is queued again so that a leak would show: only the bus may be heard, at 0.501 *
    // 0.4 = 0.2, while the vocal at 0.5 would more than double that.
    pushConstant (vocal, 128, 0.5f);
    push (bus, std::vector<float> (256, 0.4f));
    out = render (128);

    EXPECT_FLOAT_EQ (out.getSample (0, 10), dbToGain (-6.0f) * 0.4f);
    EXPECT_FLOAT_EQ (out.getSample (1, 10), dbToGain (-6.0f) * 0.4f);
}

TEST_F (MixerEngineTest, SoloSilencesOthersAndMuteWinsOverSolo)
{
    auto* a = addTap (1, 1);
    auto* b = addTap (2, 1);
    auto* bus = addTap (3, 1, 6);
    // Set to unity so that the broadcast channel enters the sum below at its plain sample value.
    bus->monitorDb = 0.0f;

    // Gives each tap its own level, so the output tells which of them were heard: 0.7 * 0.7071 for
    // all three, 0.2 * 0.7071 for b alone. The first sample is compared, so a solo or mute has to
    // act from the very start of the next block, without a glide.
    auto play = [&]
    {
        for (auto* c : { a, b, bus })
            pushConstant (c, 64, c == a ? 0.1f : (c == b ? 0.2f : 0.4f));

        return render (64).getSample (0, 0);
    };

    EXPECT_FLOAT_EQ (play(), (0.1f + 0.2f + 0.4f) * minus3dB);

    b->solo = true;
    EXPECT_FLOAT_EQ (play(), 0.2f * minus3dB) << "solo silences the others, the broadcast channel too";
    EXPECT_EQ (bus->meterDb.load(), -120.0f);

    b->muted = true;
    EXPECT_EQ (play(), 0.0f) << "mute wins over solo";

    // With b soloed but muted, a second solo brings back a alone: solos add up, and b stays silent
    // although its solo is still on.
    a->solo = true;
    EXPECT_FLOAT_EQ (play(), 0.1f * minus3dB);
}

TEST_F (MixerEngineTest, MonitorGainGlidesTowardsItsTarget)
{
    auto* tap = addTap (1, 1);
    // Quiet enough that +20 dB stays below the output ceiling.
    auto level = [&]
    {
        // Dividing by the tap's level and the centre pan gain leaves just the monitor gain. At the
        // full +20 dB the output is 0.1 * 10 * 0.7071 = 0.71, still under 1.0.
        pushConstant (tap, 32, 0.1f);
        return render (32).getSample (0, 0) / (0.1f * minus3dB);
    };

    EXPECT_FLOAT_EQ (level(), 1.0f) << "the first block starts at the target";

    tap->monitorDb = 20.0f;
    std::vector<float> progress;

    // The gain moves from 1 to 10, so subtracting 1 and dividing by 9 gives the share of the way
    // covered. Each block covers 12 % of what remains, which makes 1 - 0.88^n after n blocks: 0.12
    // after the first, 0.9886 after 35 and 0.9912 after 37. Block 36 lands at 0.98997, too close
    // to 0.99 for a plain comparison, so it is held against the formula.
    for (int block = 1; block <= 40; ++block)
        progress.push_back ((level() - 1.0f) / 9.0f);

    EXPECT_NEAR (progress[0], 0.12f, 1e-5f);
    EXPECT_LT (progress[34], 0.99f);
    EXPECT_GT (progress[36], 0.99f) << "99 % after about 36 blocks";
    EXPECT_NEAR (progress[35], 1.0f - std::pow (0.88f, 36.0f), 1e-4f);
}

TEST_F (MixerEngineTest, PanLawsForMonoAndStereoTaps)
{
    auto* mono = addTap (1, 1);
    pushConstant (mono, 16, 1.0f);
    auto out = render (16);
    EXPECT_NEAR (juce::Decibels::gainToDecibels (out.getSample (0, 0)), -3.01f, 0.01f);
    EXPECT_NEAR (juce::Decibels::gainToDecibels (out.getSample (1, 0)), -3.01f, 0.01f);

    // Mono taps follow a constant power law: hard left gives 1 and 0 where the centre gives 0.7071
    // twice. The silent side is compared with a tolerance because the gain there may be a rounding
    // residue instead of an exact zero.
    mono->pan = -1.0f;
    pushConstant (mono, 16, 1.0f);
    out = render (16);
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 1.0f);
    EXPECT_NEAR (out.getSample (1, 0), 0.0f, 1e-7f);

    // Takes the mono tap out of the mix, so that the stereo tap is measured alone.
    mono->active = false;
    auto* stereo = addTap (2, 2);
    stereo->pan = 1.0f;
    push (stereo, std::vector<float> (32, 0.8f));
    out = render (16);
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 0.4f) << "the left side halves";
    EXPECT_FLOAT_EQ (out.getSample (1, 0), 0.8f) << "the right side stays";
    EXPECT_NEAR (stereo->meterLeftDb.load(), juce::Decibels::gainToDecibels (0.4f), 1e-3f);
    // The combined meter averages the power of both sides after the pan: 0.4 squared is 0.16 and
    // 0.8 squared is 0.64, their mean is 0.4, which reads about -3.98 dB.
    EXPECT_NEAR (stereo->meterDb.load(), 10.0f * std::log10 ((0.16f + 0.64f) / 2.0f), 1e-3f);

    // A single output channel gets the left side only.
    push (stereo, std::vector<float> (32, 0.8f));
    EXPECT_FLOAT_EQ (render (16, 1).getSample (0, 0), 0.4f);
}

TEST_F (MixerEngineTest, OverfullRingsAreTrimmedAndUnderrunsDropped)
{
    // The fixed rules, with the pacing switched off.
    engine.adaptivePacing = false;
    auto* tap = addTap (1, 2);

    // Each block has its own level, so the output shows which one played. Five blocks of 64 stereo
    // frames queue 640 samples; one render has to discard 384, play 128 and leave 128.
    for (int block = 1; block <= 5; ++block)
        pushConstant (tap, 64, 0.1f * block);

    auto out = render (64);
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 0.4f) << "the three oldest blocks go, the fourth plays";
    EXPECT_EQ (tap->getNumQueued(), 128) << "the newest stays queued";

    out = render (64);
    EXPECT_FLOAT_EQ (out.getSample (1, 63), 0.5f);

    // An underrun plays nothing and drops the partial block; meters keep their values.
    const float meter = tap->meterDb;
    // 20 frames are 40 samples, less than the 128 that a 64-frame stereo block needs.
    pushConstant (tap, 20, 0.9f);
    out = render (64);
    EXPECT_EQ (out.getMagnitude (0, 64), 0.0f);
    EXPECT_EQ (tap->getNumQueued(), 0);
    EXPECT_EQ (tap->meterDb.load(), meter);
}

TEST_F (MixerEngineTest, BlocksPlayInOrderAndAnUnderrunKeepsWhatArrived)
{
    // Paced (the default), but without arrival stamps nothing is measured: no trim, no added depth.
    auto* tap = addTap (1, 2);

    for (int block = 1; block <= 5; ++block)
        pushConstant (tap, 64, 0.1f * block);

    // The same five blocks as in the test before, but none may be dropped: they come out as 0.1,
    // 0.2 and so on up to 0.5.
    for (int block = 1; block <= 5; ++block)
        EXPECT_FLOAT_EQ (render (64).getSample (1, 63), 0.1f * block) << "block " << block;

    // An underrun plays nothing and keeps the partial block; meters keep their values. The
    // block that completes it rises from silence.
    const float meter = tap->meterDb;
    pushConstant (tap, 20, 0.8f);
    auto out = render (64);
    EXPECT_EQ (out.getMagnitude (0, 64), 0.0f);
    EXPECT_EQ (tap->getNumQueued(), 40);
    EXPECT_EQ (tap->meterDb.load(), meter);

    pushConstant (tap, 44, 0.8f);
    out = render (64);
    EXPECT_FLOAT_EQ (out.getSample (0, 63), 0.8f);
    // The rise is linear over the block, with frame i at (i + 1) / 64 of the level: frame 31 is at
    // 32 / 64, so 0.4, and frame 63 reaches the full 0.8.
    EXPECT_FLOAT_EQ (out.getSample (0, 31), 0.8f * 32.0f / 64.0f);
    EXPECT_EQ (tap->getNumQueued(), 0);
}

TEST_F (MixerEngineTest, DelayIsWholeFrames)
{
    // 10 ms on a stereo tap at 48 kHz: 480 frames, 960 interleaved samples.
    auto* tap = addTap (1, 2);
    tap->delayMs = 10.0f;

    std::vector<float> left, right;

    // Four blocks of 256 frames give 1,024 frames of output, enough to hold the impulse, which
    // lands in the second block at 480 - 256 = 224.
    for (int block = 0; block < 4; ++block)
    {
        std::vector<float> input (512, 0.0f);

        if (block == 0)
            input[0] = 1.0f, input[1] = 0.5f; // left and right of frame 0

        push (tap, input);
        auto out = render (256);
        left.insert (left.end(), out.getReadPointer (0), out.getReadPointer (0) + 256);
        right.insert (right.end(), out.getReadPointer (1), out.getReadPointer (1) + 256);
    }

    const auto peak = std::max_element (left.begin(), left.end()) - left.begin();
    EXPECT_EQ (peak, 480);
    EXPECT_FLOAT_EQ (left[480], 1.0f);
    EXPECT_FLOAT_EQ (right[480], 0.5f) << "left and right stay together";

    // An odd delay in frames still keeps the channels aligned: 10.01 ms is 480.48 frames.
    tap->delayMs = 10.01f;
    tap->clearAudio();
    // The impulse is on the right side only. Rounded in samples, the delay would be 960.96, so
    // 961, an odd number that moves right-hand samples to the left. Cut to whole frames first it
    // is 480 * 2 = 960, and the impulse stays on the right.
    std::vector<float> input (512, 0.0f);
    input[1] = 1.0f;
    push (tap, input);
    auto out = render (256);
    pushConstant (tap, 256, 0.0f);
    auto next = render (256);
    EXPECT_FLOAT_EQ (next.getSample (1, 480 - 256), 1.0f);
    EXPECT_EQ (next.getSample (0, 480 - 256), 0.0f);
}

TEST_F (MixerEngineTest, DelayIsBoundedByTheHistoryTheLineHolds)
{
    auto* tap = addTap (1, 2);
    tap->delayMs = 150.0f; // 7,200 frames: the longest a stereo line gives

    // At 4,096 frames per block the line cannot reach back that far: the delay shrinks instead
    // of reading samples that were never written.
    for (int block = 0; block < 6; ++block)
    {
        pushConstant (tap, 4096, 0.25f);
        auto out = render (4096);

        // The first blocks may still contain the silence from before the start. Block 3 begins at
        // frame 12,288, so even the full delay of 7,200 frames reaches back only to frame 5,088,
        // which holds real audio.
        if (block >= 3)
            for (int i = 0; i < 4096; ++i)
                ASSERT_FLOAT_EQ (out.getSample (0, i), 0.25f) << block << ":" << i;
    }
}

TEST_F (MixerEngineTest, MasterSection)
{
    auto* tap = addTap (1, 2);

    // The master pan is a balance: hard left keeps the left side at 1.0 and halves the right. The
    // right meter still reads 0 dB, not -6 dB.
    engine.masterPan = -1.0f;
    push (tap, std::vector<float> (32, 1.0f));
    auto out = render (16);
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 1.0f);
    EXPECT_FLOAT_EQ (out.getSample (1, 0), 0.5f);
    EXPECT_NEAR (engine.masterMeterRightDb.load(), 0.0f, 1e-6f) << "meters read before the balance";

    engine.masterMutedB = true;
    push (tap, std::vector<float> (32, 1.0f));
    out = render (16);
    EXPECT_EQ (out.getMagnitude (0, 16), 0.0f);
    EXPECT_NEAR (tap->meterDb.load(), 0.0f, 1e-6f) << "channel meters still run under master mute";

    // masterMutedB is still on here. The tap has to become a broadcast channel as well, or live
    // mode would leave it out and the silence would say nothing about the mute.
    engine.liveMode = true;
    tap->isBroadcast = true;
    push (tap, std::vector<float> (32, 1.0f));
    EXPECT_GT (render (16).getMagnitude (0, 16), 0.0f) << "the mute belongs to B mode only";
}

TEST_F (MixerEngineTest, HoldDrainsRingsThenReleaseFadesInOverTwentyBlocks)
{
    auto* tap = addTap (1, 1);
    engine.startupHold = true;
    pushConstant (tap, 300, 1.0f);

    // The hold plays silence but uses up audio at the normal pace: 300 samples less one block of
    // 128 leaves 172, so the queue does not build up while the output is held.
    auto out = render (128);
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f);
    EXPECT_EQ (tap->getNumQueued(), 172);
    EXPECT_EQ (tap->meterDb.load(), -120.0f) << "meters are not touched during the hold";

    engine.releaseStartupHold();
    EXPECT_FALSE (engine.startupHold);

    for (int block = 1; block <= 22; ++block)
    {
        pushConstant (tap, 16, 1.0f);
        out = render (16);

        if (block == 1)
            EXPECT_EQ (tap->getNumQueued(), 0) << "the release empties the rings first";

        // The gain rises by 0.05 a block. Block 1 is silent because the reset also discards the 16
        // samples just pushed, yet it counts as a fade step: block 2 plays at 0.1, block 20
        // reaches 1.0, and two more blocks show that the gain stops there.
        const float expected = std::min (1.0f, 0.05f * block);
        EXPECT_NEAR (out.getSample (0, 5) / minus3dB, block == 1 ? 0.0f : expected, 1e-5f) << block;
    }
}

TEST_F (MixerEngineTest, CorrectionKeepsPreampAsHeadroomOrRestoresTheLevel)
{
    auto* tap = addTap (1, 2);
    // A 0 dB peak is an identity section; -6.0206 dB is a preamp gain of 0.5.
    engine.correction.rebuildFilters ({ -6.0206f, { FilterSpec { "PK", 1000.0f, 0.0f, 1.0f } } });
    ASSERT_NEAR (engine.correction.preampGain, 0.5f, 1e-6f);
    engine.setCorrectionMaster (true);
    engine.setCorrectionEnabledB (true);

    push (tap, std::vector<float> (32, 0.8f));
    EXPECT_NEAR (render (16).getSample (0, 0), 0.4f, 1e-6f) << "Safe Headroom: the preamp stays as a level drop";

    // Without the headroom the drop is made up again: 0.8 goes through the preamp of 0.5 and still
    // has to come out as 0.8.
    engine.setSafeHeadroom (false);
    push (tap, std::vector<float> (32, 0.8f));
    EXPECT_NEAR (render (16).getSample (0, 0), 0.8f, 1e-6f);

    engine.setCorrectionEnabledB (false);
    push (tap, std::vector<float> (32, 0.8f));
    EXPECT_FLOAT_EQ (render (16).getSample (1, 0), 0.8f);
}

TEST_F (MixerEngineTest, NonFiniteOutputBecomesSilenceAndClearsTheFilters)
{
    auto* tap = addTap (1, 1);
    auto set = std::make_unique<FilterSet>();
    set->cascade.emplace_back();
    // The poles lie at 1.5 +/- 0.5i, with a magnitude of sqrt(2.5) = 1.58. The response grows by
    // about that factor with every sample and leaves the range of a float within a few hundred
    // samples. The set is installed by hand, because the design step leaves out sections with
    // poles outside the unit circle.
    set->cascade.back().a1 = -3.0; // unstable: grows without bound
    set->cascade.back().a2 = 2.5;
    engine.correction.install (std::move (set));
    engine.setCorrectionMaster (true);
    engine.setCorrectionEnabledB (true);

    bool silenced = false;

    for (int block = 0; block < 200 && ! silenced; ++block)
    {
        pushConstant (tap, 256, 0.5f);
        auto out = render (256);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 256; ++i)
                ASSERT_TRUE (std::isfinite (out.getSample (c, i)));

        // The tap keeps sending 0.5, so a block of exact zeros can only come from the engine
        // replacing its output.
        silenced = out.getMagnitude (0, 256) == 0.0f;
    }

    EXPECT_TRUE (silenced);
}

TEST_F (MixerEngineTest, EndingTheHeadroomNeverRaisesTheLevel)
{
    engine.correction.rebuildFilters ({ -8.0f, { FilterSpec { "PK", 1000.0f, 0.0f, 1.0f } } });

    engine.setCorrectionMaster (true);
    engine.setCorrectionEnabledA (true);
    EXPECT_EQ (engine.headroomAppliedA.load(), -8.0);
    EXPECT_EQ (engine.headroomAppliedB.load(), 0.0);

    // Start-up restores the user's master after the headroom began.
    engine.masterDbA = -20.0f;
    // The first of two cases. The master was at 0 dB when the headroom began and is at -20 dB now;
    // the lower value has to remain.
    engine.setCorrectionMaster (false);
    EXPECT_EQ (engine.masterDbA.load(), -20.0f) << "not back up to the 0 dB saved earlier";
    EXPECT_EQ (engine.headroomAppliedA.load(), 0.0);

    // The second case runs the other way: the headroom begins at -20 dB and the master is then
    // moved up to -3 dB. Ending it goes back to -20 dB, again the lower of the two.
    engine.setCorrectionMaster (true);
    engine.masterDbA = -3.0f;
    engine.setSafeHeadroom (false);
    EXPECT_EQ (engine.masterDbA.load(), -20.0f) << "moves made during the headroom are dropped";
}

TEST (MixerEngineCeiling, NoOutputSampleLeavesUnity)
{
    struct Case
    {
        const char* what;
        float amplitude, masterDb, boostDb;
        int numOutputs;
    };

    // Each case overshoots by a different route: an amplitude of 4 at the input, 0.9 * 3.98 = 3.6
    // through the master, 0.2 * 31.6 = 6.3 through the correction, and all of them together on one
    // output.
    const Case cases[] = {
        { "a tap sending far above full scale", 4.0f, 0.0f, 0.0f, 2 },
        { "the master at +12 dB", 0.9f, 12.0f, 0.0f, 2 },
        { "a +30 dB correction without Safe Headroom", 0.2f, 0.0f, 30.0f, 2 },
        { "a single output channel", 3.0f, 12.0f, 30.0f, 1 },
    };

    for (auto& c : cases)
    {
        // A new fixture for each case keeps the gains, filter states and correction settings of
        // one case out of the next.
        EngineFixture f;
        auto* tap = f.addTap (1, 2);
        f.engine.masterDbB = c.masterDb;

        if (c.boostDb != 0.0f)
        {
            f.engine.correction.rebuildFilters ({ 0.0f, { FilterSpec { "PK", 1000.0f, c.boostDb, 1.0f } } });
            f.engine.setSafeHeadroom (false);
            f.engine.setCorrectionMaster (true);
            f.engine.setCorrectionEnabledB (true);
        }

        float peak = 0.0f;

        for (int block = 0; block < 16; ++block)
        {
            std::vector<float> sine (512);

            // The sine sits at 1,000 Hz, the centre of the peak filter, where the section gives
            // its full 30 dB. Its phase runs on across blocks through 256 * block + i, so no jump
            // at a block edge adds a peak of its own.
            for (int i = 0; i < 256; ++i)
                sine[(size_t) (2 * i)] = sine[(size_t) (2 * i + 1)]
                    = c.amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) (256 * block + i) / 48000.0);

            f.push (tap, sine);
            const auto out = f.render (256, c.numOutputs);

            for (int ch = 0; ch < c.numOutputs; ++ch)
                for (int i = 0; i < 256; ++i)
                    ASSERT_LE (std::abs (out.getSample (ch, i)), 1.0f) << c.what << ", block " << block << ", channel " << ch << ", frame " << i;

            peak = std::max (peak, out.getMagnitude (0, 256));
        }

        EXPECT_EQ (peak, 1.0f) << c.what << ": the signal was hot enough to reach the ceiling";
    }
}

TEST_F (MixerEngineTest, ARealTapPlaysWhateverTheNumberOfRecordsBeforeIt)
{
    // 5,000 records whose ids sort before the tap's, all active, none sending samples.
    for (int i = 1; i <= 5000; ++i)
        receiver.getOrCreateChannel (wire::textToId (hexId (i)), 1, 48000.0)->active = true;

    // The largest int gives an id that sorts after the 5,000 before it. Unlike those records,
    // which are only created and marked active, this tap also gets storage and samples.
    auto* tap = addTap (0x7fffffff, 1);
    pushConstant (tap, 128, 0.5f);
    EXPECT_FLOAT_EQ (render (128).getSample (0, 0), 0.5f * minus3dB);
}

TEST_F (MixerEngineTest, AResetCostsNothingForDeadTaps)
{
    auto* live = addTap (1, 2);
    live->delayMs = 2.0f;
    pushConstant (live, 128, 0.5f);
    render (128);

    // 500 taps that once played and fell silent; their delay lines hold a mark.
    std::vector<ChannelState*> dead;

    for (int i = 0; i < 500; ++i)
    {
        // addTap leaves these taps active with empty rings, so the engine still meets them in each
        // render, but they have nothing to play.
        dead.push_back (addTap (1000 + i, 2));

        if (auto* line = dead.back()->getDelayLine())
            std::fill (line, line + ChannelState::delayLineLength, 0.75f);
    }

    pushConstant (live, 128, 0.5f);
    engine.releaseStartupHold(); // posts a reset of every ring and delay line
    // The reset is only posted by the call above and carried out by the next render. Audio pushed
    // in between is therefore discarded too, which is why the queue is empty afterwards.
    pushConstant (live, 128, 0.5f);
    const auto out = render (128);

    EXPECT_EQ (live->getNumQueued(), 0) << "the reset took effect";
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f);

    int touched = 0;

    // Any sample that differs from the mark counts as a write, including one cleared to zero.
    for (auto* channel : dead)
        if (auto* line = channel->getDelayLine())
            touched += (int) std::count_if (line, line + ChannelState::delayLineLength, [] (float s) { return s != 0.75f; });

    EXPECT_EQ (touched, 0) << "no sample of a dead tap's delay line was written";

    // The live tap plays again, after a silent history as long as its delay (96 frames).
    pushConstant (live, 128, 0.5f);
    const auto next = render (128);
    // 2 ms at 48 kHz are 96 frames, so frame 95 still reads the cleared history and frame 96 is
    // the first of the new audio.
    EXPECT_EQ (next.getSample (0, 95), 0.0f);
    EXPECT_GT (next.getSample (0, 96), 0.0f);
}

TEST_F (MixerEngineTest, AMonoStereoFlipClearsOnlyWhatIsRead)
{
    auto* tap = addTap (1, 1);
    tap->delayMs = 1.0f; // 48 frames
    pushConstant (tap, 128, 0.5f);
    render (128);

    auto* line = tap->getDelayLine();
    ASSERT_NE (line, nullptr);
    std::fill (line, line + ChannelState::delayLineLength, 0.25f); // stands for the old history

    // The same line now holds interleaved pairs, and the delay of 48 frames takes 96 samples
    // instead of 48. Old mono samples read as pairs would be heard as 0.25 in the first 48 frames.
    tap->channels = 2;
    pushConstant (tap, 128, 0.5f);
    const auto out = render (128);

    EXPECT_EQ (out.getSample (0, 47), 0.0f) << "the history of the new layout is silence";
    EXPECT_EQ (out.getSample (1, 47), 0.0f);
    EXPECT_FLOAT_EQ (out.getSample (0, 48), 0.5f);
    EXPECT_FLOAT_EQ (out.getSample (1, 127), 0.5f);

    // The block (256 samples) and its delay (96) were read; nothing else of the line was touched.
    const auto kept = std::count (line, line + ChannelState::delayLineLength, 0.25f);
    EXPECT_EQ (kept, ChannelState::delayLineLength - 256 - 96);
}

TEST_F (MixerEngineTest, LargeBlocksStepSmoothingFadeAndMetersOncePerBlock)
{
    constexpr int n = 5000; // more than one pass through the delay line
    auto* tap = addTap (1, 2);

    // Loud in the first 4,096 frames, silent in the last 904: the meters see the whole block.
    std::vector<float> samples ((size_t) (2 * n), 0.0f);
    std::fill (samples.begin(), samples.begin() + 2 * 4096, 0.5f);
    push (tap, samples);
    render (n);

    // The power is averaged over all 5,000 frames: 0.5 * sqrt(4096 / 5000) = 0.4525, about -6.9
    // dB. A meter that kept only the last pass would show silence.
    const double wholeBlock = 20.0 * std::log10 (0.5 * std::sqrt (4096.0 / n));
    EXPECT_NEAR (tap->meterLeftDb.load(), wholeBlock, 0.01);
    EXPECT_NEAR (tap->meterDb.load(), wholeBlock, 0.01);
    EXPECT_NEAR (engine.masterMeterRightDb.load(), wholeBlock, 0.01);

    // The fade-in takes 20 blocks, and a block has one step throughout.
    engine.restartFadeIn();

    // The first and the last frame are both checked, since they fall in different passes. A fade
    // that stepped once per pass would already differ between them in the first block.
    for (int block = 1; block <= 21; ++block)
    {
        pushConstant (tap, n, 0.5f);
        const auto out = render (n);
        const float expected = 0.5f * std::min (1.0f, 0.05f * (float) block);
        EXPECT_NEAR (out.getSample (0, 0), expected, 1e-6f) << block;
        EXPECT_NEAR (out.getSample (1, n - 1), expected, 1e-6f) << block;
    }

    // A glide moves 12 % of the way per block.
    tap->monitorDb = 20.0f;
    pushConstant (tap, n, 0.1f);
    const auto out = render (n);
    // The gain goes from 1 towards 10, and one step gives 1 + 0.12 * 9 = 2.08, so a level of
    // 0.208. A second step within the block would put the last frame at about 0.303.
    const float step = 0.1f * (1.0f + 0.12f * (dbToGain (20.0f) - 1.0f));
    EXPECT_NEAR (out.getSample (0, 0), step, 1e-5f);
    EXPECT_NEAR (out.getSample (0, n - 1), step, 1e-5f);
}

TEST (MeterLevels, FastLevelMatchesTheExactFormula)
{
    for (float rms : { 0.0f, 1e-9f, 3.3e-7f, 1e-4f, 0.01f, 0.25f, 0.70710677f, 1.0f, 1.5f, 7.9f, 1000.0f, 1e15f })
        for (int n : { 1, 64, 4096 })
        {
            // levelDb takes a sum of squares and a count. The reference is worked out in double
            // from this same float sum, so the comparison leaves out the rounding of the sum
            // itself. Even 1e15 squared times 4,096 still fits in a float.
            const float sum = rms * rms * (float) n;
            const double exact = 20.0 * std::log10 (std::sqrt ((double) sum / n) + 1e-9);
            EXPECT_NEAR (vectorops::levelDb (sum, n), exact, 1e-3) << rms << " " << n;
        }

    EXPECT_TRUE (std::isinf (vectorops::levelDb (std::numeric_limits<float>::infinity(), 4)));
    EXPECT_TRUE (std::isnan (vectorops::levelDb (std::numeric_limits<float>::quiet_NaN(), 4)));
    // The 1e-9 added to the level keeps the logarithm finite: a sum of zero reads 20 * log10(1e-9)
    // = -180 dB. Infinity and NaN must pass through, so that broken input is not shown as a normal
    // level.
    EXPECT_NEAR (vectorops::levelDb (0.0f, 128), -180.0f, 1e-3f) << "digital silence";
}

TEST (MixerEngineConditions, BlockSizesRatesAndTapsComingAndGoing)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (int n : { 1, 7, 64, 127, 128, 441, 1024, 4096, 5000 })
        {
            EngineFixture f;
            f.engine.prepareToPlay (n, rate);
            auto* mono = f.addTap (1, 1);
            ChannelState* stereo = nullptr;
            int64_t frame = 0;

            // A period of 997 Hz is not a whole number of frames at these rates, so a lost,
            // repeated or shifted block changes the samples and is noticed. The position comes
            // from frame, which runs on across blocks.
            auto signal = [rate] (int64_t i) { return (float) std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * (double) i / rate) * 0.5f; };

            for (int block = 0; block < 12; ++block)
            {
                if (block == 4)
                    stereo = f.addTap (2, 2); // joins in the middle

                if (block == 8)
                    mono->active = false; // leaves in the middle

                std::vector<float> m ((size_t) n), s ((size_t) n * 2);

                for (int i = 0; i < n; ++i)
                {
                    m[(size_t) i] = signal (frame + i);
                    // Opposite signs on the two sides make a swap or a leak between left and right
                    // visible in the sum.
                    s[(size_t) (2 * i)] = 0.25f;
                    s[(size_t) (2 * i + 1)] = -0.25f;
                }

                f.push (mono, m);

                if (stereo != nullptr)
                    f.push (stereo, s);

                const auto out = f.render (n);

                for (int i = 0; i < n; ++i)
                {
                    // The tap that joins has to be at full level from its first frame, and the one
                    // that leaves has to be gone from the first frame of block 8: neither is
                    // faded.
                    const float fromMono = block < 8 ? signal (frame + i) * minus3dB : 0.0f;
                    const float fromStereo = stereo != nullptr ? 0.25f : 0.0f;
                    ASSERT_NEAR (out.getSample (0, i), fromMono + fromStereo, 1e-6f) << rate << " Hz, " << n << " frames, block " << block << ", frame " << i;
                    ASSERT_NEAR (out.getSample (1, i), fromMono - fromStereo, 1e-6f) << rate << " Hz, " << n << " frames, block " << block << ", frame " << i;
                }

                frame += n;
            }
        }
}

TEST (MixerEngineConditions, ARateChangeRunsTheCorrectionAtTheNewRateFromItsFirstBlock)
{
    // After a device restart at another rate, the first block must sound exactly as it would in
    // an engine that never ran at the old rate: new coefficients, states from zero.
    const CurveSpec curve { -3.0f, { FilterSpec { "LS", 105.0f, 6.0f, 0.7f }, FilterSpec { "PK", 3000.0f, -5.0f, 2.0f } } };
    // The sine advances 0.05 radians per sample whatever the rate, so both engines can be fed
    // identical samples and may differ only through their filters.
    auto block = [] (int start)
    {
        std::vector<float> x (256);

        for (int i = 0; i < 256; ++i)
            x[(size_t) i] = 0.3f * (float) std::sin (0.05 * (start + i));

        return x;
    };

    auto prepared = [&] (EngineFixture& f, double rate)
    {
        f.engine.prepareToPlay (256, rate);
        f.engine.correction.rebuildFilters (curve);
        f.engine.setCorrectionEnabledB (true);
        f.engine.setCorrectionMaster (true);
        return f.addTap (1, 1);
    };

    EngineFixture moved, fresh;
    auto* a = prepared (moved, 48000.0);

    for (int b = 0; b < 8; ++b)
    {
        EngineFixture::push (a, block (b * 256));
        moved.render (256);
    }

    // Only the rate changes here. The curve is not loaded again, so the engine has to redesign the
    // filters from the one it already has.
    moved.engine.prepareToPlay (256, 44100.0);
    auto* b = prepared (fresh, 44100.0);

    EngineFixture::push (a, block (0));
    EngineFixture::push (b, block (0));
    const auto afterMove = moved.render (256);
    const auto fromFresh = fresh.render (256);

    // Compared for exact equality: a coefficient designed for 48 kHz, or any state left from the
    // eight blocks played before, would show.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (afterMove.getSample (0, i), fromFresh.getSample (0, i)) << i;
}
