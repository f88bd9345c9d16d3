#pragma once

#include "support/AppProcess.h"

#include <juce_graphics/juce_graphics.h>

#include <utility>
#include <vector>

/** What the end-to-end tests do to the real program from outside: find its window and work it
    with real pointer events (xdotool), and record what it plays (jack_rec). */
namespace e2e
{
    bool haveDisplay();
    bool haveJack();

    /** The window's content area on the screen, found by its title. */
    class AppWindow
    {
    public:
        /** Waits for the window; false when it did not appear in time. */
        bool find (int timeoutMs);

        /** A point of the content component, in screen coordinates. */
        juce::Point<int> toScreen (juce::Point<int> contentPoint) const { return origin + contentPoint; }

        void click (juce::Point<int> contentPoint);

        /** Presses at `from`, moves to `to` in `steps` equal moves, and releases there. */
        void drag (juce::Point<int> from, juce::Point<int> to, int steps);

    private:
        juce::Point<int> origin;
    };

    /** Lets the message loop run for a while. */
    void waitMs (int ms);

    /** A JACK port and a port it is connected to. */
    struct JackConnection
    {
        juce::String port, connectedTo;
    };

    /** The connections in what `jack_lsp -c` prints: each port on a line of its own, followed by
        the ports it is connected to, indented. */
    std::vector<JackConnection> parseConnections (const juce::String& jackLspOutput);

    /** The connections on the JACK server that this process's tools reach. */
    std::vector<JackConnection> jackConnections();

    /** TideLark's output ports that play into the system's playback ports, in port order. */
    juce::StringArray playingPorts();

    /** Waits until TideLark plays into at least two system ports. */
    bool waitForPlayingPorts (int timeoutMs);

    /** Records TideLark's playing ports for whole seconds; one vector per port, 48 kHz. */
    std::vector<std::vector<float>> record (int seconds);

    /** Records the given JACK ports for whole seconds; one vector per port. */
    std::vector<std::vector<float>> recordPorts (const juce::StringArray& ports, int seconds);

    /** The tone's amplitude, as the median over 0.1 s windows: robust against a block the
        device or the taps' clock dropped here and there. The tone is looked for within 1.5 % of
        `frequency`: TideLark plays a tap at the pace of the output's clock, and the dummy
        backend's clock loses up to a percent against the system's on a busy machine, so a tap
        paced by the system clock is heard that much higher in the recording. */
    double medianToneLevel (const std::vector<float>& x, double frequency, double sampleRate = 48000.0);

    double rms (const std::vector<float>& x);

    /** The lag within [from, to] at which `delayed` best matches `reference`, with the
        normalised correlation there (1 for the same signal, near 0 for none of it).

        With a `spread`, the correlation is summed over that many lags either side of the peak. A
        white noise moved by a fraction of a sample (a tap read through the resampler) spreads
        its peak over the neighbouring lags, as sin(πx)/πx, and the sum gathers it back: half a
        sample reads 0.64 at the peak alone and about 1 summed over three lags either side. */
    std::pair<int, double> correlationPeak (const std::vector<float>& reference, const std::vector<float>& delayed, int from, int to, int spread = 0);

    inline double toDb (double ratio) { return 20.0 * std::log10 (std::max (ratio, 1e-12)); }
} // namespace e2e
