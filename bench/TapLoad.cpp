// A crowd of taps for load tests: COUNT taps that announce themselves to the mixer and stream
// 48 kHz stereo in 128-frame datagrams, paced to real time, as real taps inside a host would.
//
//   tidelark_tapload [OPTIONS] COUNT [SECONDS]     (no SECONDS, or 0: until SIGINT or SIGTERM)
//
//   --frames N   frames per datagram, the host's block (1 to 1024; default 128)
//   --ppm X      the taps' clock runs X ppm fast (negative: slow), as a host on another audio
//                device: datagrams leave frames / (48000 × (1 + X·10⁻⁶)) s apart and still say
//                48000 (default 0)
//   --first K    the first tap is number K (0 to 95; default 0): ids, names and pitches follow
//                from the number, so two instances with different K never share an id
//   --tone HZ    the first tap's pitch (default 310 Hz + 37 Hz per number); the others follow
//                37 Hz apart
//   --side S     where the tone plays in each stereo frame: both (default), left or right; the
//                other side is silent, so that a recording can tell two taps apart
//
// Deliberately free of JUCE and of the project's libraries, so that it builds in a second
// with nothing but a compiler: besides this file it takes only link/WireFormat.cpp and
// link/TapClient.cpp, the tap's side of the protocol in plain C++ (the datagram's writer, the
// tap's messages, its pacing), which bench/gui-load compiles along with it.

#include "link/TapClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    constexpr uint16_t mixerAudioPort = wire::audioPort;
    constexpr uint16_t mixerControlPort = wire::controlPort;

    constexpr int sampleRate = 48000;
    constexpr int channels = 2;
    constexpr int defaultFramesPerDatagram = 128;
    constexpr int maxFramesPerDatagram = wire::maxFramesPerDatagram;

    constexpr int maxTaps = 0x100 - 0xA0; // the first id byte counts up from 0xA0
    constexpr auto announceInterval = std::chrono::seconds (2);
    constexpr auto stallLimit = std::chrono::milliseconds (100);

    std::atomic<bool> stopRequested { false };

    void requestStop (int) { stopRequested.store (true); }

    struct Tap
    {
        int socket = -1;
        uint16_t port = 0;
        wire::TapId id {};
        double phase = 0.0;
        double phaseStep = 0.0;
        uint64_t sequence = 0;
        std::unique_ptr<wire::TapClient> client; // NAME, ROLE and BYE; announced every two seconds, whatever the mixer says
    };

    sockaddr_in loopback (uint16_t port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons (port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        return address;
    }

    bool openSocket (Tap& tap)
    {
        tap.socket = ::socket (AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

        if (tap.socket < 0)
            return false;

        auto address = loopback (0);

        if (::bind (tap.socket, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
            return false;

        socklen_t length = sizeof (address);

        if (::getsockname (tap.socket, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return false;

        tap.port = ntohs (address.sin_port);
        return true;
    }

    struct Counters
    {
        uint64_t sent = 0;
        uint64_t dropped = 0; // the send buffer was full, or the kernel refused
        uint64_t restarts = 0;
    };

    bool sendTo (const Tap& tap, uint16_t port, const void* data, size_t size)
    {
        const auto address = loopback (port);
        return ::sendto (tap.socket, data, size, 0, reinterpret_cast<const sockaddr*> (&address), sizeof (address))
               == (ssize_t) size;
    }


    // SET_BLOCK, APPALIVE and SET_STREAM_GAIN are of no interest here; they are only read so
    // that the socket's buffer never fills up.
    void drain (const Tap& tap)
    {
        char buffer[4096];

        while (::recv (tap.socket, buffer, sizeof (buffer), 0) >= 0)
        {
        }
    }

    struct Options
    {
        int framesPerDatagram = defaultFramesPerDatagram;
        double ppm = 0.0;
        int first = 0;
        double tone = 0.0; // 0: by number
        bool left = true, right = true;

        int datagramSize() const { return wire::audioHeaderSize + 4 * framesPerDatagram * channels; }
    };

    void sendAudio (Tap& tap, const Options& options, std::vector<float>& samples, std::vector<uint8_t>& datagram, Counters& counters)
    {
        const int framesPerDatagram = options.framesPerDatagram;
        constexpr double twoPi = 6.283185307179586;
        samples.resize ((size_t) (framesPerDatagram * channels));

        for (int frame = 0; frame < framesPerDatagram; ++frame)
        {
            const float value = (float) (0.1 * std::sin (tap.phase));
            samples[(size_t) (frame * channels)] = options.left ? value : 0.0f;
            samples[(size_t) (frame * channels + 1)] = options.right ? value : 0.0f;

            tap.phase += tap.phaseStep;

            if (tap.phase >= twoPi)
                tap.phase -= twoPi;
        }

        const auto size = wire::writeAudioDatagram (datagram.data(), datagram.size(), tap.id, channels, (uint32_t) sampleRate,
                                                    tap.sequence++, samples.data(), framesPerDatagram);

        if (sendTo (tap, mixerAudioPort, datagram.data(), size))
            ++counters.sent;
        else
            ++counters.dropped;
    }

    [[noreturn]] void usage (const char* program)
    {
        std::fprintf (stderr, "usage: %s [--frames N] [--ppm X] [--first K] [--tone HZ] [--side both|left|right] COUNT [SECONDS]\n"
                              "  COUNT taps (1 to %d) stream 48 kHz stereo to 127.0.0.1:%d in N-frame datagrams (default %d),\n"
                              "  paced by a clock X ppm fast (default 0); without SECONDS, or with 0, until SIGINT or SIGTERM.\n",
                      program, maxTaps, mixerAudioPort, defaultFramesPerDatagram);
        std::exit (2);
    }

    bool parseNumber (const char* text, double& value)
    {
        char* end = nullptr;
        value = std::strtod (text, &end);
        return end != text && *end == 0 && std::isfinite (value);
    }
} // namespace

int main (int argc, char** argv)
{
    Options options;
    int arg = 1;

    for (; arg + 1 < argc && std::strncmp (argv[arg], "--", 2) == 0; arg += 2)
    {
        const std::string name = argv[arg];
        double value = 0.0;
        const bool numeric = parseNumber (argv[arg + 1], value);

        if (name == "--frames" && numeric && value >= 1 && value <= maxFramesPerDatagram && value == std::floor (value))
            options.framesPerDatagram = (int) value;
        else if (name == "--ppm" && numeric && std::abs (value) < 100000.0)
            options.ppm = value;
        else if (name == "--first" && numeric && value >= 0 && value < maxTaps && value == std::floor (value))
            options.first = (int) value;
        else if (name == "--tone" && numeric && value > 0.0 && value < sampleRate / 2)
            options.tone = value;
        else if (name == "--side" && (std::strcmp (argv[arg + 1], "both") == 0 || std::strcmp (argv[arg + 1], "left") == 0 || std::strcmp (argv[arg + 1], "right") == 0))
        {
            options.left = argv[arg + 1][0] != 'r';
            options.right = argv[arg + 1][0] != 'l';
        }
        else
            usage (argv[0]);
    }

    if (argc - arg < 1 || argc - arg > 2)
        usage (argv[0]);

    char* end = nullptr;
    const long count = std::strtol (argv[arg], &end, 10);

    if (*end != 0 || count < 1 || count > maxTaps - options.first)
        usage (argv[0]);

    double seconds = 0.0;

    if (argc - arg == 2 && ! (parseNumber (argv[arg + 1], seconds) && seconds >= 0.0))
        usage (argv[0]);

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset (&action.sa_mask);
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGTERM, &action, nullptr);

    // A fixed tail that no name hash of the simulator's produces (its ids end in eight zeros).
    static constexpr uint8_t idTail[15] = { 0x1d, 0xe1, 0xa7, 0x70, 0x4d, 0x5c, 0x2b, 0x9e,
                                            0x63, 0x0f, 0x84, 0xd2, 0x57, 0x3a, 0xc6 };
    std::vector<Tap> taps ((size_t) count);

    for (size_t i = 0; i < taps.size(); ++i)
    {
        auto& tap = taps[i];

        if (! openSocket (tap))
        {
            std::perror ("tapload: socket");
            return 1;
        }

        const size_t number = i + (size_t) options.first;
        tap.id[0] = (uint8_t) (0xA0 + number);
        std::memcpy (tap.id.data() + 1, idTail, sizeof (idTail));
        tap.client = std::make_unique<wire::TapClient> ([&tap] (const std::string& text) { sendTo (tap, mixerControlPort, text.data(), text.size()); });
        tap.client->setIdentity ({ wire::idToHex (tap.id), "Load" + std::to_string (number + 1),
                                   1 + (int) (number % 5), // 1 to 5: never the broadcast bus (6) or monitor-only (7)
                                   false, tap.port });

        // A different pitch for each tap, so that each strip can be told apart by ear.
        const double frequency = (options.tone > 0.0 ? options.tone : 310.0 + 37.0 * (double) options.first) + 37.0 * (double) i;
        tap.phaseStep = 6.283185307179586 * frequency / sampleRate;
    }

    std::fprintf (stderr, "tapload: %ld taps, ports %u to %u, %d Hz stereo, %d frames a datagram, clock %+.1f ppm\n",
                  count, taps.front().port, taps.back().port, sampleRate, options.framesPerDatagram, options.ppm);

    using clock = std::chrono::steady_clock;

    // The schedule counts datagrams from an origin, so the period's fraction of a nanosecond
    // (128 / 48000 s = 8,000,000 / 3 ns) never accumulates into drift.
    const auto started = clock::now();
    const auto deadline = started + std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (seconds));
    wire::TapPacer pacer (options.framesPerDatagram, sampleRate, wire::TapPacer::rateFactorForPpm (options.ppm), started);
    auto nextAnnounce = started;
    Counters counters;
    std::vector<float> samples;
    std::vector<uint8_t> datagram ((size_t) options.datagramSize());
    const auto milliseconds = [started] { return (uint32_t) std::chrono::duration_cast<std::chrono::milliseconds> (clock::now() - started).count(); };

    while (! stopRequested.load())
    {
        const auto now = clock::now();

        if (seconds > 0.0 && now >= deadline)
            break;

        if (now >= nextAnnounce)
        {
            for (auto& tap : taps)
                tap.client->announce (milliseconds());

            nextAnnounce = now + announceInterval;
        }

        for (auto& tap : taps)
        {
            drain (tap);
            sendAudio (tap, options, samples, datagram, counters);
        }

        pacer.advance();
        auto next = pacer.due();

        // After a stall, start a new schedule rather than catching up in one burst.
        if (clock::now() - next > stallLimit)
        {
            pacer.restart (clock::now());
            next = pacer.due();
            ++counters.restarts;
        }

        std::this_thread::sleep_until (next);
    }

    // Leave the way an unloaded tap does, so the mixer retires the strips at once.
    for (auto& tap : taps)
    {
        tap.client->sendBye();
        ::close (tap.socket);
    }

    const double elapsed = std::chrono::duration<double> (clock::now() - started).count();
    std::fprintf (stderr, "tapload: %.1f s, %llu datagrams sent (%.1f/s per tap, %.1f expected), %llu not sent, %llu schedule restarts\n",
                  elapsed, (unsigned long long) counters.sent,
                  elapsed > 0.0 ? (double) counters.sent / elapsed / (double) count : 0.0,
                  (double) sampleRate * (1.0 + options.ppm * 1.0e-6) / options.framesPerDatagram,
                  (unsigned long long) counters.dropped, (unsigned long long) counters.restarts);
    return 0;
}
