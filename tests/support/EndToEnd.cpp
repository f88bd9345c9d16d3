/*
 * Drives the program's window with xdotool, records what it plays with JACK's command-line tools
 * and measures the recordings. The window must be found first, because that sets the origin of its
 * content, and clicks and drags are given in content coordinates. The list of connected ports
 * decides both when the program counts as playing and what is recorded, in which order. The
 * measuring functions work on plain sample vectors and need neither display nor server.
 */
#include "support/EndToEnd.h"

#include "support/TestTap.h"
#include "support/ToneAnalysis.h"
#include "support/WavFile.h"

#include <algorithm>
#include <cmath>

namespace e2e
{
    bool haveDisplay()
    {
        return std::getenv ("DISPLAY") != nullptr;
    }

    bool haveJack()
    {
        // Any value of TIDELARK_NO_JACK turns JACK off, and jack_lsp is then not run at all.
        return std::getenv ("TIDELARK_NO_JACK") == nullptr && runJackTool ("jack_lsp 2>/dev/null").isNotEmpty();
    }

    //==============================================================================
    bool AppWindow::find (int timeoutMs)
    {
        return pumpUntil ([this]
                          {
                              const auto ids = juce::StringArray::fromLines (runCommand ("xdotool search --onlyvisible --name '^TideLark$' 2>/dev/null").trim());

                              if (ids.isEmpty() || ids[0].isEmpty())
                                  return false;

                              // "Position: X,Y (screen: 0)" and "Geometry: WxH" of the whole window; the
                              // content (1180 × 600) sits inside its borders, below the title bar.
                              const auto info = runCommand ("xdotool getwindowgeometry " + ids[0]);
                              const auto position = info.fromFirstOccurrenceOf ("Position:", false, false).upToFirstOccurrenceOf ("(", false, false).trim();
                              const auto size = info.fromFirstOccurrenceOf ("Geometry:", false, false).trim();
                              const int x = position.upToFirstOccurrenceOf (",", false, false).getIntValue();
                              const int y = position.fromFirstOccurrenceOf (",", false, false).getIntValue();
                              const int w = size.upToFirstOccurrenceOf ("x", false, false).getIntValue();
                              const int h = size.fromFirstOccurrenceOf ("x", false, false).getIntValue();

                              // A window still too small for its content counts as not found yet,
                              // and the next poll measures it again.
                              if (w < 1180 || h < 600)
                                  return false;

                              // Takes the left, right and bottom borders as equally wide. Position
                              // 100,50 with size 1184x626 gives side 2 and origin (102, 74),
                              // leaving 24 pixels above the content.
                              const int side = (w - 1180) / 2;
                              origin = { x + side, y + h - 600 - side };
                              return true;
                          },
                          timeoutMs);
    }

    namespace
    {
        juce::String at (juce::Point<int> p) { return juce::String (p.x) + " " + juce::String (p.y); }
    } // namespace

    void AppWindow::click (juce::Point<int> contentPoint)
    {
        runCommand ("xdotool mousemove " + at (toScreen (contentPoint)) + " sleep 0.05 click 1");
        juce::Thread::sleep (100);
    }

    void AppWindow::drag (juce::Point<int> from, juce::Point<int> to, int steps)
    {
        runCommand ("xdotool mousemove " + at (toScreen (from)) + " sleep 0.05 mousedown 1");
        juce::Thread::sleep (60);

        for (int i = 1; i <= steps; ++i)
        {
            // Multiplying before dividing makes the last step land exactly on the target: 100 to
            // 110 in 4 steps goes through 102, 105, 107 and 110.
            const auto p = from + (to - from) * i / steps;
            runCommand ("xdotool mousemove " + at (toScreen (p)));
            juce::Thread::sleep (30);
        }

        runCommand ("xdotool mouseup 1");
        juce::Thread::sleep (100);
    }

    void waitMs (int ms)
    {
        // The condition is never true, so this lasts for the whole time given.
        pumpUntil ([] { return false; }, ms);
    }

    //==============================================================================
    std::vector<JackConnection> parseConnections (const juce::String& jackLspOutput)
    {
        std::vector<JackConnection> connections;
        juce::String current;

        for (auto& line : juce::StringArray::fromLines (jackLspOutput))
        {
            // jack_lsp -c prints a port at the start of a line and its connections indented below
            // it. A link is listed under both its ports, so it appears twice with the ends
            // swapped.
            if (! line.startsWithChar (' '))
                current = line.trim();
            else if (current.isNotEmpty())
                connections.push_back ({ current, line.trim() });
        }

        return connections;
    }

    std::vector<JackConnection> jackConnections()
    {
        return parseConnections (runJackTool ("jack_lsp -c 2>/dev/null"));
    }

    juce::StringArray playingPorts()
    {
        juce::StringArray ports;

        for (auto& c : jackConnections())
            if (c.port.startsWith ("TideLark:") && c.connectedTo.startsWith ("system:playback_"))
                ports.addIfNotAlreadyThere (c.port);

        // Compares the numbers after the last underscore, so port 10 comes after port 2, which a
        // text sort would reverse.
        std::sort (ports.begin(), ports.end(), [] (const juce::String& a, const juce::String& b)
                   { return a.fromLastOccurrenceOf ("_", false, false).getIntValue() < b.fromLastOccurrenceOf ("_", false, false).getIntValue(); });
        return ports;
    }

    bool waitForPlayingPorts (int timeoutMs)
    {
        return pumpUntil ([] { return playingPorts().size() >= 2; }, timeoutMs);
    }

    std::vector<std::vector<float>> record (int seconds)
    {
        return recordPorts (playingPorts(), seconds);
    }

    std::vector<std::vector<float>> recordPorts (const juce::StringArray& ports, int seconds)
    {
        // jack_rec has written and closed its file before it closes its client, where libjack can
        // hang (see runJackTool), so a recorder that outlives its time is ended and its file read.
        const auto file = juce::File::createTempFile (".wav");
        // The inner timeout ends a stuck jack_rec before runCommand's 60-second limit as long as
        // `seconds` is below 50. The closing "true" replaces its exit status: a 124 would reach
        // runBounded and fail the test as a hang.
        runCommand ("timeout -k 2 " + juce::String (seconds + 10) + " jack_rec -f '" + file.getFullPathName() + "' -d " + juce::String (seconds)
                    + " -b 16 " + ports.joinIntoString (" ") + " >/dev/null 2>&1; true");
        auto channels = readWavFile (file);
        file.deleteFile();
        return channels;
    }

    double medianToneLevel (const std::vector<float>& x, double frequency, double sampleRate)
    {
        // 100 ms at 48 kHz. An incomplete last window is left out, and a recording shorter than
        // one window gives 0.
        constexpr size_t window = 4800;

        // Where the tone lies: the peak over the whole recording, in steps of 0.05 % (the window
        // below sees a step of that size as a loss well under 0.01 dB).
        const double tone = toneFrequencyNear (x, frequency, sampleRate, 0.015, 0.0005);

        std::vector<double> levels;

        for (size_t start = 0; start + window <= x.size(); start += window)
            levels.push_back (toneAmplitude (std::vector<float> (x.begin() + (long) start, x.begin() + (long) (start + window)), tone, sampleRate));

        if (levels.empty())
            return 0.0;

        // The median keeps a few windows with a gap or a click from moving the result. For an even
        // count it is the upper middle value: the sixth smallest of 10.
        std::nth_element (levels.begin(), levels.begin() + (long) levels.size() / 2, levels.end());
        return levels[levels.size() / 2];
    }

    double rms (const std::vector<float>& x)
    {
        double sum = 0.0;

        for (float s : x)
            sum += (double) s * s;

        return x.empty() ? 0.0 : std::sqrt (sum / (double) x.size());
    }

    // A positive lag means that `delayed` comes later: an impulse at sample 0 of the reference and
    // sample 5 of the other peaks at lag 5. On a tie the smallest lag wins.
    std::pair<int, double> correlationPeak (const std::vector<float>& reference, const std::vector<float>& delayed, int from, int to, int spread)
    {
        const long n = (long) std::min (reference.size(), delayed.size());
        double energyR = 0.0, energyD = 0.0;

        for (long i = 0; i < n; ++i)
        {
            energyR += (double) reference[(size_t) i] * reference[(size_t) i];
            energyD += (double) delayed[(size_t) i] * delayed[(size_t) i];
        }

        const auto scoreAt = [&] (int lag)
        {
            double score = 0.0;

            for (long i = std::max (0L, (long) lag); i < n && i - lag < n; ++i)
                score += (double) delayed[(size_t) i] * reference[(size_t) (i - lag)];

            return score;
        };

        std::pair<int, double> best { from, -1.0 };

        for (int lag = from; lag <= to; ++lag)
            if (const auto score = scoreAt (lag); score > best.second)
                best = { lag, score };

        // A delay between two whole samples divides its energy over neighbouring lags, so these
        // are added to the peak. They may lie outside `from` to `to`, and with smooth signals the
        // sum can pass 1.
        for (int offset = 1; offset <= spread; ++offset)
            best.second += scoreAt (best.first - offset) + scoreAt (best.first + offset);

        // Dividing by both energies takes the gain out: without spread, a copy at half level
        // scores 1 like an exact one. The tiny term turns silence into 0 instead of a division by
        // zero.
        best.second /= std::sqrt (energyR * energyD) + 1e-30;
        return best;
    }
} // namespace e2e
