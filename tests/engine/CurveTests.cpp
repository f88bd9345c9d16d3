#include "engine/HeadphoneEq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <thread>

namespace
{
    const juce::File dataFolder (TIDELARK_TEST_DATA);

    /** |H(e^jw)| in dB of one section, evaluated in double precision. */
    double sectionDb (const Biquad& b, double frequency, double rate)
    {
        const std::complex<double> z1 = std::polar (1.0, -2.0 * juce::MathConstants<double>::pi * frequency / rate);
        const auto z2 = z1 * z1;
        const auto h = (b.b0 + b.b1 * z1 + b.b2 * z2) / (1.0 + b.a1 * z1 + b.a2 * z2);
        return 20.0 * std::log10 (std::abs (h));
    }

    CurveSpec parseFile (const juce::File& file)
    {
        CurveSpec spec;
        parseCurveText (file.loadFileAsString(), spec);
        return spec;
    }

    juce::Array<juce::File> curveFiles()
    {
        auto files = dataFolder.getChildFile ("eq/curves").findChildFiles (juce::File::findFiles, false, "*.txt");
        files.sort();
        return files;
    }

    /** Runs an impulse and then silence through a cascade; true when every sample stayed finite
        and the response died away. */
    bool isStable (std::vector<Biquad> cascade, double rate)
    {
        std::vector<float> block (4800, 0.0f);
        block[0] = 1.0f;
        double early = 0.0, late = 0.0;
        const int blocks = (int) (2.0 * rate / 4800.0);

        for (int n = 0; n < blocks; ++n)
        {
            for (auto& b : cascade)
                b.processBlock (block.data(), (int) block.size(), 0);

            for (float s : block)
            {
                if (! std::isfinite (s))
                    return false;

                (n == 0 ? early : late) += (double) s * s;
            }

            if (n == blocks - 1)
                return late < 1e-12 + 1e-6 * early;

            late = 0.0;
            std::fill (block.begin(), block.end(), 0.0f);
        }

        return true;
    }
} // namespace

//==============================================================================
TEST (CurveText, TheFormatsRules)
{
    CurveSpec spec;

    ASSERT_TRUE (parseCurveText ("Preamp: -6.2 dB\nFilter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\n", spec));
    EXPECT_FLOAT_EQ (spec.preampDb, -6.2f);
    ASSERT_EQ (spec.filters.size(), 1u);
    EXPECT_EQ (spec.filters[0].type, "LS");
    EXPECT_EQ (spec.filters[0].Fc, 105.0f);
    EXPECT_EQ (spec.filters[0].Gain, 5.5f);
    EXPECT_FLOAT_EQ (spec.filters[0].Q, 0.70f);

    HeadphoneEq eq;
    eq.rebuildFilters (spec);
    EXPECT_NEAR (eq.preampGain, 0.490f, 0.0005f);

    ASSERT_TRUE (parseCurveText ("preamp -3\r\nFilter: ON PK Fc 1000 Hz Gain -2 dB\rFilter 2: ON PK Fc 0 Hz Gain 3 dB Q 1\r\nFilter 3: ON HSC Fc 8000 Gain 2 Q 0.5", spec));
    EXPECT_EQ (spec.preampDb, -3.0f) << "lower case, CR LF, and CR alone";
    ASSERT_EQ (spec.filters.size(), 2u) << "Fc 0 is skipped";
    EXPECT_EQ (spec.filters[0].Q, 0.71f) << "Q defaults to 0.71";
    EXPECT_EQ (spec.filters[1].type, "HS");

    EXPECT_FALSE (parseCurveText ("Preamp: -6 dB\n", spec)) << "a preamp alone is no curve";
    EXPECT_EQ (spec.preampDb, -6.0f) << "even though the preamp was read";

    ASSERT_TRUE (parseCurveText ("Preamp: -1 dB\nPreamp: -2.5dB\nFilter 1: OFF PK Fc 50 Hz Gain 1 dB Q 1 Q 2\nFilter 2: ON Fc 100 Gain 1\n# Filter: ON PK Fc 1 Gain 1", spec));
    EXPECT_EQ (spec.preampDb, -2.5f) << "a later preamp wins; reading stops at dB";
    ASSERT_EQ (spec.filters.size(), 1u) << "a filter without a type is skipped; so is a comment";
    EXPECT_EQ (spec.filters[0].Q, 2.0f) << "a repeated keyword: the later wins; OFF is used all the same";

    ASSERT_TRUE (parseCurveText ("Filter  1: ON  PK       Fc    50,0 Hz  Gain -10,0 dB  Q  2,50", spec));
    EXPECT_EQ (spec.filters[0].Fc, 50.0f) << "decimal commas end the number";
    EXPECT_EQ (spec.filters[0].Gain, -10.0f);
}

TEST (CurveDesign, ZeroGainIsAnIdentityAndRedesignFollowsTheRate)
{
    for (const char* type : { "PK", "LS", "HS" })
    {
        auto b = designBiquad ({ type, 1000.0f, 0.0f, 0.71f }, 48000.0);
        ASSERT_TRUE (b.has_value());

        for (double f : { 20.0, 1000.0, 15000.0 })
            EXPECT_NEAR (sectionDb (*b, f, 48000.0), 0.0, 1e-5) << type << " " << f;
    }

    HeadphoneEq eq;
    CurveSpec spec;
    parseCurveText ("Filter: ON PK Fc 10000 Hz Gain 6 dB Q 2", spec);
    eq.rebuildFilters (spec);
    EXPECT_EQ (eq.sampleRate, 48000.0);

    eq.setSampleRate (48000.5);
    EXPECT_EQ (eq.sampleRate, 48000.0) << "moves of 1 Hz or less change nothing";

    eq.setSampleRate (44100.0);
    auto* set = eq.acquireForAudio();
    ASSERT_NE (set, nullptr);
    ASSERT_EQ (set->cascade.size(), 1u);
    EXPECT_NEAR (sectionDb (set->cascade[0], 10000.0, 44100.0), 6.0, 1e-3) << "redesigned at 44100 Hz";
    eq.collectGarbage();
}

TEST (CurveDesign, UnplayableFiltersAreLeftOut)
{
    struct Case
    {
        FilterSpec filter;
        bool designed;
    };

    const Case cases[] = {
        { { "PK", 23000.0f, 6.0f, 1.0f }, true },
        { { "PK", 23999.0f, 6.0f, 1.0f }, false }, // the cosine rounds to -1: a pole on the unit circle
        { { "PK", 24000.0f, 6.0f, 1.0f }, false }, // poles on the unit circle
        { { "PK", 38314.0f, 6.0f, 1.0f }, false }, // poles outside it
        { { "HS", 30000.0f, 6.0f, 0.7f }, false },
        { { "PK", 1000.0f, 6.0f, 0.0f }, false },  // coefficients not finite
        { { "PK", 1000.0f, 6.0f, -1.0f }, false },
        { { "PK", 1000.0f, 1e9f, 1.0f }, false },
        { { "PK", 1.0f, 3.0f, 1.0f }, true },      // raised to 2 Hz
    };

    for (auto& c : cases)
    {
        const auto b = designBiquad (c.filter, 48000.0);
        EXPECT_EQ (b.has_value(), c.designed) << c.filter.type << " " << c.filter.Fc << " Hz, Q " << c.filter.Q << ", " << c.filter.Gain << " dB";

        if (b.has_value())
            EXPECT_TRUE (isStable ({ *b }, 48000.0));
    }

    // A preamp so low that its inverse would overflow is held at -120 dB.
    HeadphoneEq eq;
    eq.rebuildFilters ({ -1000.0f, { { "PK", 1000.0f, 3.0f, 1.0f } } });
    EXPECT_GT (eq.preampGain, 0.0f);
    EXPECT_TRUE (std::isfinite (1.0f / eq.preampGain));
    EXPECT_EQ (eq.spec.preampDb, -120.0f);
}

//==============================================================================
TEST (PublishedCurves, EveryCurveParsesToItsFilters)
{
    const auto files = curveFiles();
    ASSERT_EQ (files.size(), 60);

    for (auto& file : files)
    {
        int filterLines = 0;

        for (auto& line : juce::StringArray::fromLines (file.loadFileAsString()))
            filterLines += line.trimStart().startsWith ("Filter") ? 1 : 0;

        EXPECT_EQ ((int) parseFile (file).filters.size(), filterLines) << file.getFileName();
    }
}

TEST (PublishedCurves, ResponsesMatchTheReferences)
{
    // Coefficients rounded to single precision move a section's response by far less than a
    // thousandth of a dB in the audible middle. Towards the lowest frequencies a section's
    // numerator and denominator both approach a difference of numbers near 2 that shrinks like
    // w^2, so the same rounding errors weigh ever more: at 20 Hz, w^2 is about 7e-6 against a
    // float epsilon of 6e-8, about 1 % or 0.1 dB per section. Over these 60 curves the worst
    // deviation per octave was 0.13, 0.075, 0.032, 0.0066 and 0.0018 dB from 20 Hz up, and
    // under 0.0001 dB above 1 kHz. The tolerance follows (20/f)^1.5 with room to spare (0.5 dB
    // at 20 Hz, 0.05 dB at 100 Hz), above a 0.005 dB floor that holds from about 1 kHz up.
    //
    // A filter that the safety rule leaves out still counts in the reference, evaluated as
    // written. Exactly at fs/2 that is 0 dB. Between fs/2 and fs the written design is the
    // stable design at fs - Fc with both polynomials reversed, which has the same magnitude;
    // its share is added back from that design.
    int compared = 0, withBypassed = 0;
    double worst = 0.0, worstLow = 0.0;

    for (auto& file : curveFiles())
    {
        const auto spec = parseFile (file);

        for (double rate : { 44100.0, 48000.0 })
        {
            std::vector<Biquad> cascade, bypassed;

            for (auto& f : spec.filters)
            {
                if (auto b = designBiquad (f, rate))
                {
                    cascade.push_back (*b);
                    continue;
                }

                const double fc = std::max (2.0f, f.Fc);
                ASSERT_GE (fc, rate / 2.0) << file.getFileName() << ": only filters at or above fs/2 are left out";
                ASSERT_LT (fc, rate);

                if (fc > rate / 2.0)
                    bypassed.push_back (*designBiquad ({ f.type, (float) (rate - fc), f.Gain, f.Q }, rate));
            }

            withBypassed += cascade.size() < spec.filters.size() ? 1 : 0;

            const auto reference = dataFolder.getChildFile ("eq/reference/" + file.getFileNameWithoutExtension() + "." + juce::String ((int) rate) + ".tsv");
            const auto lines = juce::StringArray::fromLines (reference.loadFileAsString().trim());
            ASSERT_EQ (lines.size(), 120) << reference.getFileName();

            for (auto& line : lines)
            {
                const double frequency = line.upToFirstOccurrenceOf ("\t", false, false).getDoubleValue();
                const double expected = line.fromFirstOccurrenceOf ("\t", false, false).getDoubleValue();
                double db = 20.0 * std::log10 ((double) std::pow (10.0f, spec.preampDb / 20.0f));

                for (auto& b : cascade)
                    db += sectionDb (b, frequency, rate);

                for (auto& b : bypassed)
                    db += sectionDb (b, frequency, rate);

                const double tolerance = 0.005 + 0.5 * std::pow (20.0 / frequency, 1.5);
                auto& worstHere = frequency >= 100.0 ? worst : worstLow;
                worstHere = std::max (worstHere, std::abs (db - expected));
                ASSERT_NEAR (db, expected, tolerance) << file.getFileName() << " at " << rate << " Hz, " << frequency << " Hz";
            }

            ++compared;
        }
    }

    EXPECT_EQ (compared, 120) << "every curve at both rates";
    EXPECT_EQ (withBypassed, 3) << "Bose QC15 at both rates, AKG K361 at 44.1 kHz";
    std::cout << "compared " << compared << " responses (" << withBypassed << " with bypassed filters); worst deviation " << worst
              << " dB from 100 Hz up, " << worstLow << " dB below" << std::endl;
}

TEST (PublishedCurves, NoCurveGrowsOrGoesNonFiniteAtEitherRate)
{
    for (auto& file : curveFiles())
        for (double rate : { 44100.0, 48000.0 })
        {
            HeadphoneEq eq;
            eq.setSampleRate (rate);
            eq.rebuildFilters (parseFile (file));
            auto* set = eq.acquireForAudio();
            ASSERT_NE (set, nullptr);

            const auto playable = std::count_if (eq.spec.filters.begin(), eq.spec.filters.end(), [&] (auto& f) { return (double) std::max (2.0f, f.Fc) < rate / 2.0; });
            // Only filters at or above half the rate are left out of the published curves.
            EXPECT_EQ ((long) set->cascade.size(), (long) playable) << file.getFileName() << " at " << rate;
            EXPECT_TRUE (isStable (set->cascade, rate)) << file.getFileName() << " at " << rate;
        }
}

TEST (PublishedCurves, ConfigurationVariantsParseSafely)
{
    const std::pair<const char*, int> expected[] = {
        { "sanghyunc7_arya-lowshelf.txt", 4 },
        { "katzenwerfer_Bose QuietComfort 35 ParametricEQ.txt", 10 },
        { "munthy_HD598_oratory.txt", -1 },
        { "equalizerapo_demo.txt", -1 },
        { "equalizerapo_example.txt", -1 },
        { "equalizerapo_multichannel.txt", -1 },
        { "katzenwerfer_config.txt", -1 },
    };

    for (auto& [name, count] : expected)
    {
        const auto spec = parseFile (dataFolder.getChildFile ("eq/variants").getChildFile (name));

        if (count >= 0)
            EXPECT_EQ ((int) spec.filters.size(), count) << name;

        for (double rate : { 44100.0, 48000.0 })
        {
            std::vector<Biquad> cascade;

            for (auto& f : spec.filters)
                if (auto b = designBiquad (f, rate))
                    cascade.push_back (*b);

            EXPECT_TRUE (isStable (cascade, rate)) << name << " at " << rate;
        }
    }
}

//==============================================================================
TEST (CurveLimits, PreampGainsAndSectionsAreHeldWhereTheyAreSafe)
{
    struct Case
    {
        float preampDb, expectedPreampDb;
        FilterSpec filter;
        double probeHz, expectedDb; // the section's response where it equals its gain
    };

    const Case cases[] = {
        { 40.0f, 0.0f, { "PK", 1000.0f, 80.0f, 1.0f }, 1000.0, 30.0 },
        { 0.5f, 0.0f, { "PK", 1000.0f, -80.0f, 1.0f }, 1000.0, -30.0 },
        { -6.2f, -6.2f, { "LS", 100.0f, 45.0f, 0.7f }, 0.0, 30.0 },     // a low shelf's gain at DC
        { -3.0f, -3.0f, { "HS", 8000.0f, -31.0f, 0.7f }, 24000.0, -30.0 }, // a high shelf's at fs/2
        { -12.0f, -12.0f, { "PK", 1000.0f, 12.5f, 2.0f }, 1000.0, 12.5 }, // inside the limits: as written
    };

    for (auto& c : cases)
    {
        HeadphoneEq eq;
        eq.rebuildFilters ({ c.preampDb, { c.filter } });
        auto* set = eq.acquireForAudio();
        ASSERT_NE (set, nullptr);
        ASSERT_EQ (set->cascade.size(), 1u);

        EXPECT_EQ (eq.spec.preampDb, c.expectedPreampDb) << c.preampDb;
        EXPECT_FLOAT_EQ (set->preampGain, std::pow (10.0f, c.expectedPreampDb / 20.0f)) << c.preampDb;
        EXPECT_NEAR (sectionDb (set->cascade[0], c.probeHz, 48000.0), c.expectedDb, 0.01) << c.filter.type << " " << c.filter.Gain << " dB";
    }
}

TEST (CurveLimits, ALongCurveKeepsItsFirstSectionsAndSaysHowManyWereLeftOut)
{
    juce::StringArray lines { "Preamp: -6 dB" };

    for (int i = 0; i < 20000; ++i)
        lines.add ("Filter " + juce::String (i + 1) + ": ON PK Fc " + juce::String (100 + i) + " Hz Gain 1 dB Q 1");

    const auto text = lines.joinIntoString ("\n");

    CurveSpec spec;
    ASSERT_TRUE (parseCurveText (text, spec));
    ASSERT_EQ (spec.filters.size(), 20000u);

    HeadphoneEq eq;
    eq.rebuildFilters (spec);
    auto* set = eq.acquireForAudio();
    ASSERT_NE (set, nullptr);
    EXPECT_EQ (set->cascade.size(), (size_t) HeadphoneEq::maxSections);
    EXPECT_EQ (HeadphoneEq::maxSections, 64);
    EXPECT_EQ (eq.getNumFiltersOverLimit(), 20000 - 64);
    ASSERT_EQ (eq.spec.filters.size(), 64u);
    EXPECT_EQ (eq.spec.filters.back().Fc, 163.0f) << "the first 64 in the file's order";

    eq.setSampleRate (44100.0);
    EXPECT_EQ (eq.acquireForAudio()->cascade.size(), 64u);
    EXPECT_EQ (eq.getNumFiltersOverLimit(), 20000 - 64) << "a redesign keeps the report";
}

TEST (CurveHandOver, AnInstalledSetPlaysFromTheNextBlockWhileTheAudioThreadRuns)
{
    // Two sets installed back to back while the audio thread keeps taking them: the second must
    // always be picked up, whenever the audio thread swapped in the first and retired the one
    // before. Each set is tagged through its preamp gain.
    HeadphoneEq eq;
    std::atomic<bool> stop { false };
    std::atomic<float> playing { -1.0f };

    std::thread audio ([&]
                       {
                           while (! stop.load())
                               if (auto* set = eq.acquireForAudio())
                                   playing.store (set->preampGain);
                       });

    auto tagged = [] (int tag)
    {
        auto set = std::make_unique<FilterSet>();
        set->preampGain = (float) tag;
        return set;
    };

    int stuck = -1;

    for (int round = 0; round < 5000 && stuck < 0; ++round)
    {
        eq.install (tagged (2 * round));
        eq.install (tagged (2 * round + 1));

        const auto deadline = juce::Time::getMillisecondCounter() + 5000;

        while (playing.load() != (float) (2 * round + 1))
        {
            if (juce::Time::getMillisecondCounter() > deadline)
            {
                stuck = round;
                break;
            }

            std::this_thread::yield();
        }
    }

    stop = true;
    audio.join();
    EXPECT_LT (stuck, 0) << "the set installed in round " << stuck << " never played";
}
