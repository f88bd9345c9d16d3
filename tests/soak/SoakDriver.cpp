// The outside world of a soak run (tools/soak), and the judge of what the mixer played.
//
//   tidelark_soak_driver run SECONDS SEED   taps, joiners, garbage and the id spray, for SECONDS
//   tidelark_soak_driver tone-id            the id of the tap that plays the known tone
//   tidelark_soak_driver purity WAV         exit 0 when the recording holds the tone alone, 1 when
//                                           other sounds play along, 3 when the tone is missing
//   tidelark_soak_driver gaps WAV END       the silences in a recording of the tone alone; exit 0
//                                           when none is longer than one block; END, the time the
//                                           recording ended (s), dates them from the run's start
//
// "run" sends, to the mixer's loopback ports:
//   - 32 taps streaming stereo for the whole run; the first plays a 997 Hz tone, the others
//     quiet noise; all announce NAME and ROLE every second;
//   - joiners: a fixed set of 16 ids that join (NAME, ROLE, audio) and leave (BYE) at random;
//   - garbage: random datagrams and malformed messages, each checked with the protocol's own
//     rules to create no record;
//   - the id spray: 50,000 distinct ids between 20 s and 55 s, a third each as audio datagrams
//     without samples, audio datagrams with 128 frames, and LVL messages.
// The tone's id ("c0…") sorts after every sprayed id ("5a…"), so a registry that favours the
// first ids it holds leaves the real tap out. Everything random comes from SEED, so two runs send
// the same things in the same order.

#include "link/WireProtocol.h"
#include "support/ToneAnalysis.h"
#include "support/WavFile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
    constexpr int sampleRate = 48000;
    constexpr int framesPerDatagram = 128;
    constexpr int steadyTaps = 32;
    constexpr int joinerIds = 16;
    constexpr int maxJoined = 8;
    constexpr double toneHz = 997.0;
    constexpr float toneLevel = 0.25f;
    constexpr int sprayIds = 50000;
    constexpr double sprayStartS = 20.0, sprayEndS = 55.0;

    // The taps' clock runs a little fast, as some hosts' do. The output (JACK's dummy driver)
    // keeps time of its own, and a tap even slightly slower than it would run its ring dry every
    // few seconds whatever the mixer did; faster, the mixer's trim keeps the queue short, and a
    // silence is the mixer's own.
    constexpr double paceFactor = 1.002;

    // A late tap thread can itself empty the tone's ring; such moments are reported.
    constexpr auto lateLimit = std::chrono::milliseconds (5);
    constexpr auto stallLimit = std::chrono::milliseconds (100);

    std::atomic<bool> stopRequested { false };

    void requestStop (int) { stopRequested.store (true); }

    using Clock = std::chrono::steady_clock;

    double secondsSince (Clock::time_point start) { return std::chrono::duration<double> (Clock::now() - start).count(); }

    wire::TapId makeId (uint8_t first, uint32_t number)
    {
        // A fixed tail that no simulator id has (those end in eight zeros).
        wire::TapId id { first, 0, 0, 0, 0, 0x50, 0xa4, 0x3e, 0x91, 0x2c, 0x7d, 0x18, 0xe6, 0x05, 0xbb, 0x3f };

        for (int i = 0; i < 4; ++i)
            id[(size_t) (1 + i)] = (uint8_t) (number >> (24 - 8 * i));

        return id;
    }

    wire::TapId toneTapId() { return makeId (0xc0, 0); }

    //==============================================================================
    /** A loopback UDP socket on a port of its own, that never blocks. */
    class Socket
    {
    public:
        Socket()
        {
            fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            auto address = loopback (0);
            socklen_t length = sizeof (address);

            if (fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                && ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) == 0)
                port = ntohs (address.sin_port);
        }

        ~Socket()
        {
            if (fd >= 0)
                ::close (fd);
        }

        bool isOpen() const { return port > 0; }

        bool send (int toPort, const void* data, size_t size)
        {
            const auto address = loopback ((uint16_t) toPort);
            const bool sent = ::sendto (fd, data, size, 0, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == (ssize_t) size;
            unsent += sent ? 0 : 1;
            return sent;
        }

        bool send (int toPort, const juce::String& text) { return send (toPort, text.toRawUTF8(), text.getNumBytesAsUTF8()); }

        /** Reads away what the mixer sent (SET_BLOCK, APPALIVE, stream gains); none of it matters here. */
        void drain()
        {
            char buffer[4096];

            while (::recv (fd, buffer, sizeof (buffer), 0) >= 0)
            {
            }
        }

        int port = 0;
        uint64_t unsent = 0;

    private:
        static sockaddr_in loopback (uint16_t p)
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons (p);
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            return address;
        }

        int fd = -1;

        JUCE_DECLARE_NON_COPYABLE (Socket)
    };

    //==============================================================================
    struct Tap
    {
        wire::TapId id {};
        juce::String idText, name;
        int role = 1;
        bool tone = false;
        Socket socket;
        uint64_t sequence = 0;
        int64_t frame = 0;
        uint64_t noise = 0;
        bool joined = false;
        double leaveAtS = 0.0;

        void announce()
        {
            socket.send (wire::controlPort, "NAME " + idText + " " + name + " " + juce::String (socket.port));
            socket.send (wire::controlPort, "ROLE " + idText + " " + juce::String (role));
        }

        void sendAudio (std::vector<float>& samples, std::vector<uint8_t>& datagram)
        {
            samples.resize ((size_t) framesPerDatagram * 2);

            for (int i = 0; i < framesPerDatagram; ++i)
            {
                float value;

                if (tone)
                {
                    const double phase = std::fmod ((double) (frame + i) * toneHz / sampleRate, 1.0);
                    value = toneLevel * (float) std::sin (2.0 * juce::MathConstants<double>::pi * phase);
                }
                else
                {
                    noise = noise * 6364136223846793005ull + 1442695040888963407ull;
                    value = 0.05f * ((float) (noise >> 40) / (float) (1 << 24) * 2.0f - 1.0f);
                }

                samples[(size_t) (2 * i)] = samples[(size_t) (2 * i + 1)] = value;
            }

            datagram.resize ((size_t) wire::audioHeaderSize + samples.size() * sizeof (float));
            const auto size = wire::writeAudioDatagram (datagram.data(), datagram.size(), id, 2, sampleRate, sequence++,
                                                        samples.data(), framesPerDatagram);
            socket.send (wire::audioPort, datagram.data(), size);
            frame += framesPerDatagram;
        }
    };

    std::unique_ptr<Tap> makeTap (wire::TapId id, const juce::String& name, int role, uint64_t seed)
    {
        auto tap = std::make_unique<Tap>();
        tap->id = id;
        tap->idText = wire::idToText (id);
        tap->name = name;
        tap->role = role;
        tap->noise = seed;
        return tap;
    }

    //==============================================================================
    /** True when the mixer would create a record for this control datagram. */
    bool createsRecord (const uint8_t* data, size_t size)
    {
        // The mixer reads at most this much, and ignores what is not UTF-8.
        const auto text = wire::decodeText (data, (int) std::min (size, (size_t) wire::maxControlDatagramSize));

        if (! text)
            return false;

        const auto tokens = wire::tokenise (*text);
        const auto& keyword = tokens[0];
        const int n = tokens.size();
        return (keyword == "NAME" && n >= 3) || (keyword == "BROADCAST" && n >= 2) || (keyword == "ROLE" && n >= 3)
               || (keyword == "LVL" && n >= 4);
    }

    /** Random datagrams and malformed messages; none of them may create a record. */
    class Garbage
    {
    public:
        explicit Garbage (uint64_t seed) : random (seed) {}

        void sendOne (Socket& socket)
        {
            if (pick (2) == 0)
            {
                makeAudio();

                if (wire::parseAudioDatagram (bytes.data(), bytes.size()))
                    return;

                socket.send (wire::audioPort, bytes.data(), bytes.size());
            }
            else
            {
                makeControl();

                if (createsRecord (bytes.data(), bytes.size()))
                    return;

                socket.send (wire::controlPort, bytes.data(), bytes.size());
            }

            ++sent;
        }

        uint64_t sent = 0;

    private:
        uint32_t pick (uint32_t n) { return (uint32_t) (random() % n); }

        juce::String randomIdText()
        {
            wire::TapId id;

            for (auto& b : id)
                b = (uint8_t) pick (256);

            return wire::idToText (id);
        }

        void randomBytes (size_t size)
        {
            bytes.resize (size);

            for (auto& b : bytes)
                b = (uint8_t) pick (256);
        }

        void makeAudio()
        {
            const int kind = (int) pick (8);

            if (kind == 0)
                return randomBytes (pick (1500));

            if (kind == 1)
                return randomBytes (pick (20) == 0 ? 60000 : 40 + pick (2000));

            // A well-formed datagram with one of the protocol's rules broken.
            const int frames = 1 + (int) pick (256), channels = 1 + (int) pick (2);
            std::vector<float> samples ((size_t) (frames * channels), 0.5f);
            bytes.resize ((size_t) wire::audioHeaderSize + samples.size() * sizeof (float));
            wire::TapId id;

            for (auto& b : id)
                b = (uint8_t) pick (256);

            wire::writeAudioDatagram (bytes.data(), bytes.size(), id, channels, sampleRate, 0, samples.data(), frames);

            switch (kind)
            {
                case 2: bytes.resize (pick (wire::audioHeaderSize)); break;
                case 3: bytes[pick (4)] ^= (uint8_t) (1 + pick (255)); break;
                case 4: bytes[4] = (uint8_t) (2 + pick (254)); break;
                case 5:
                {
                    const uint32_t tooMany = (uint32_t) wire::maxFramesPerDatagram + 1 + (uint32_t) pick (1u << 30);

                    for (int i = 0; i < 4; ++i)
                        bytes[(size_t) (36 + i)] = (uint8_t) (tooMany >> (8 * i));

                    break;
                }
                case 6: bytes[22] = pick (2) == 0 ? 0 : (uint8_t) (3 + pick (253)); break;
                default: bytes.resize (bytes.size() - 1 - pick ((uint32_t) (bytes.size() - wire::audioHeaderSize))); break;
            }
        }

        void makeControl()
        {
            static const char* const keywords[] = { "NAME", "ROLE", "LVL", "BYE", "HOSTBLOCK", "BROADCAST", "" };
            static const char* const strangers[] = { "name", "Name", "NAMES", "role", "lvl", "SET_STREAM_GAIN", "APPALIVE", "SET_BLOCK" };
            static const char* const numbers[] = { "1e999", "-99999999999999999999", "nan", "0x40", "64.5", "-inf" };
            const auto id = randomIdText();
            juce::String text;

            switch (pick (10))
            {
                case 0: return randomBytes (1 + pick (300));
                case 1: text = keywords[pick (7)]; break;
                case 2: text = juce::String (keywords[pick (5)]) + " " + id; break;
                case 3: text = "LVL " + id + " " + numbers[pick (6)]; break;
                case 4: text = juce::String (strangers[pick (8)]) + " " + id + " x 5000"; break;
                case 5: text = "BYE " + id; break;
                case 6: text = "HOSTBLOCK " + id + " " + numbers[pick (6)]; break;
                case 7: text = "\"NAME " + id + " quoted " + juce::String (40000 + pick (20000)) + "\""; break;
                case 8: text = "HOSTBLOCK " + id + " " + juce::String::repeatedString ("9", 1 + (int) pick (5000)); break;
                default: text = juce::String::repeatedString ("\"", 1 + (int) pick (3)) + juce::String::repeatedString ("A ", (int) pick (3000)); break;
            }

            bytes.assign (text.toRawUTF8(), text.toRawUTF8() + text.getNumBytesAsUTF8());
        }

        std::mt19937_64 random;
        std::vector<uint8_t> bytes;
    };

    //==============================================================================
    /** One new id after another, each heard once. */
    class Spray
    {
    public:
        explicit Spray (uint64_t seed) : random (seed) {}

        void sendOne (Socket& socket)
        {
            auto id = makeId (0x5a, (uint32_t) sent);

            for (size_t i = 5; i < id.size(); ++i)
                id[i] = (uint8_t) random();

            const int kind = (int) (sent % 3);

            if (kind == 2)
            {
                socket.send (wire::controlPort, "LVL " + wire::idToText (id) + " -20.0 -24.0");
            }
            else
            {
                const int frames = kind == 0 ? 0 : framesPerDatagram;
                samples.assign ((size_t) (frames * 2), 0.0f);
                datagram.resize ((size_t) wire::audioHeaderSize + samples.size() * sizeof (float));
                const auto size = wire::writeAudioDatagram (datagram.data(), datagram.size(), id, 2, sampleRate, 0, samples.data(), frames);
                socket.send (wire::audioPort, datagram.data(), size);
            }

            ++sent;
        }

        uint64_t sent = 0;

    private:
        std::mt19937_64 random;
        std::vector<float> samples;
        std::vector<uint8_t> datagram;
    };

    //==============================================================================
    int run (double seconds, uint64_t seed)
    {
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigemptyset (&action.sa_mask);
        sigaction (SIGINT, &action, nullptr);
        sigaction (SIGTERM, &action, nullptr);

        std::vector<std::unique_ptr<Tap>> steady, joiners;

        for (int i = 0; i < steadyTaps; ++i)
        {
            const int role = i == steadyTaps - 1 ? 7 : 1 + i % 5;
            steady.push_back (makeTap (makeId (0xc0, (uint32_t) i), i == 0 ? "SoakTone" : "Soak" + juce::String (i), role, seed + (uint64_t) i));
        }

        steady[0]->tone = true;

        for (int i = 0; i < joinerIds; ++i)
            joiners.push_back (makeTap (makeId (0xe0, (uint32_t) i), "Join" + juce::String (i), 1 + i % 5, seed + 100 + (uint64_t) i));

        for (auto* list : { &steady, &joiners })
            for (auto& tap : *list)
                if (! tap->socket.isOpen())
                {
                    std::perror ("soak-driver: socket");
                    return 2;
                }

        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds));
        std::atomic<uint64_t> garbageSent { 0 }, spraySent { 0 };

        // Garbage and the spray, on a thread of their own, every 5 ms.
        std::thread noisy ([&]
                           {
                               Socket socket;
                               Garbage garbage (seed ^ 0x6a09e667f3bcc908ull);
                               Spray spray (seed ^ 0xbb67ae8584caa73bull);
                               auto next = Clock::now();

                               while (! stopRequested.load() && Clock::now() < end)
                               {
                                   for (int i = 0; i < 2; ++i)
                                       garbage.sendOne (socket);

                                   const double t = secondsSince (start);
                                   const double share = std::clamp ((t - sprayStartS) / (sprayEndS - sprayStartS), 0.0, 1.0);

                                   while (spray.sent < (uint64_t) (share * sprayIds))
                                       spray.sendOne (socket);

                                   garbageSent = garbage.sent;
                                   spraySent = spray.sent;
                                   next += std::chrono::milliseconds (5);
                                   std::this_thread::sleep_until (std::max (next, Clock::now()));
                               }
                           });

        // The taps, all in one burst per period, as a host sends at the end of each block; where
        // the system allows, from a real-time thread, as a host's audio thread is.
        sched_param priority {};
        priority.sched_priority = sched_get_priority_min (SCHED_FIFO) + 4;
        const bool realTime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &priority) == 0;
        std::mt19937_64 random (seed ^ 0x3c6ef372fe94f82bull);
        std::vector<float> samples;
        std::vector<uint8_t> datagram;
        const double periodNs = 1e9 * framesPerDatagram / (sampleRate * paceFactor);
        auto origin = start;
        uint64_t index = 0;
        auto nextSecond = start;
        int joins = 0, late = 0;
        double worstLateMs = 0.0;
        std::vector<std::pair<double, double>> lateMoments;

        while (! stopRequested.load() && Clock::now() < end)
        {
            const auto now = Clock::now();

            if (now >= nextSecond)
            {
                nextSecond += std::chrono::seconds (1);
                const double t = secondsSince (start);

                for (auto& tap : joiners)
                {
                    if (tap->joined && t >= tap->leaveAtS)
                    {
                        tap->joined = false;
                        tap->socket.send (wire::controlPort, "BYE " + tap->idText);
                    }
                }

                for (auto& tap : joiners)
                {
                    const auto joined = std::count_if (joiners.begin(), joiners.end(), [] (auto& j) { return j->joined; });

                    if (! tap->joined && joined < maxJoined && random() % 8 == 0)
                    {
                        tap->joined = true;
                        tap->leaveAtS = t + 3.0 + (double) (random() % 23);
                        ++joins;
                    }
                }

                for (auto* list : { &steady, &joiners })
                    for (auto& tap : *list)
                        if (tap->joined || list == &steady)
                        {
                            tap->socket.drain();
                            tap->announce();
                        }
            }

            for (auto& tap : steady)
                tap->sendAudio (samples, datagram);

            for (auto& tap : joiners)
                if (tap->joined)
                    tap->sendAudio (samples, datagram);

            ++index;
            auto next = origin + std::chrono::nanoseconds ((int64_t) ((double) index * periodNs));
            const auto lateBy = Clock::now() - next;

            if (lateBy > lateLimit)
            {
                const double ms = std::chrono::duration<double, std::milli> (lateBy).count();
                ++late;
                worstLateMs = std::max (worstLateMs, ms);

                if (lateMoments.size() < 20)
                    lateMoments.emplace_back (secondsSince (start), ms);
            }

            // After a stall, a new schedule rather than a burst to catch up.
            if (lateBy > stallLimit)
            {
                origin = Clock::now();
                index = 0;
                next = origin;
            }

            std::this_thread::sleep_until (next);
        }

        stopRequested = true;
        noisy.join();

        for (auto* list : { &steady, &joiners })
            for (auto& tap : *list)
                tap->socket.send (wire::controlPort, "BYE " + tap->idText);

        uint64_t audioSent = 0, unsent = 0;

        for (auto* list : { &steady, &joiners })
            for (auto& tap : *list)
                audioSent += tap->sequence, unsent += tap->socket.unsent;

        std::printf ("driver: %.0f s, %llu audio datagrams from %d taps and %d joins of %d joiner ids, %llu not sent\n",
                     secondsSince (start), (unsigned long long) audioSent, steadyTaps, joins, joinerIds, (unsigned long long) unsent);
        std::printf ("driver: %llu garbage datagrams, %llu sprayed ids\n", (unsigned long long) garbageSent.load(),
                     (unsigned long long) spraySent.load());
        std::printf ("driver: the taps' thread ran %s\n", realTime ? "with real-time priority" : "without real-time priority (not allowed here)");
        std::printf ("driver: late by more than %d ms %d times (worst %.1f ms)\n", (int) lateLimit.count(), late, worstLateMs);

        for (auto [t, ms] : lateMoments)
            std::printf ("driver:   late at %.2f s by %.1f ms\n", t, ms);

        return 0;
    }

    //==============================================================================
    std::vector<float> readFirstChannel (const char* path)
    {
        auto channels = readWavFile (juce::File (juce::String::fromUTF8 (path)));
        return channels.empty() ? std::vector<float>() : std::move (channels[0]);
    }

    // Leave out the first and last tenth of a second, where the recorder connects and disconnects.
    constexpr size_t edge = sampleRate / 10;

    /** The tone alone, at 0 dB on its strip, has the power of a sine of `toneLevel`; more power
        means other taps play along. (Gaps and trims lower what the tone's bin measures, not the
        power, so they do not count against it.) */
    int purity (const char* path)
    {
        const auto x = readFirstChannel (path);

        if (x.size() < 4 * edge)
        {
            std::printf ("purity: the recording is too short or unreadable\n");
            return 2;
        }

        const std::vector<float> middle (x.begin() + (long) edge, x.end() - (long) edge);
        const double amplitude = toneAmplitude (middle, toneHz, sampleRate);
        double power = 0.0;

        for (float s : middle)
            power += (double) s * s;

        const double rms = std::sqrt (power / (double) middle.size());
        const double ratio = rms / (toneLevel / std::sqrt (2.0));
        std::printf ("purity: tone %.3f, rms %.3f, %.3f of the tone's alone\n", amplitude, rms, ratio);

        if (amplitude < 0.05)
            return 3;

        return ratio < 1.1 ? 0 : 1;
    }

    /** Runs of exact zeros in the tone. The mixer leaves a channel out in whole blocks; one block
        now and then is the two clocks (the taps' and the output's) meeting on a busy machine, and
        is only counted. A gap is a silence longer than one block. */
    int gaps (const char* path, double endS)
    {
        const auto x = readFirstChannel (path);

        if (x.size() < 4 * edge)
        {
            std::printf ("gaps: the recording is too short or unreadable\n");
            return 2;
        }

        // Dated back from its end: the recorder starts to record a moment after it is started.
        const double offsetS = endS - (double) x.size() / sampleRate;

        const size_t length = x.size() - 2 * edge;
        const double lengthS = (double) length / sampleRate;

        // A timeline of at most about 20 rows, in whole tens of seconds.
        const int bucketS = 10 * std::max (1, (int) std::ceil (lengthS / 200.0));
        const auto bucketOf = [&] (size_t index) { return (int) ((offsetS + (double) index / sampleRate) / bucketS); };
        std::map<int, std::pair<int, int>> timeline; // bucket -> gaps, single-block dropouts

        int count = 0, dropouts = 0, longest = 0, run = 0;
        size_t zeros = 0;

        auto endRun = [&] (size_t endIndex)
        {
            const size_t startIndex = endIndex - (size_t) run;

            if (run > framesPerDatagram)
            {
                ++count;
                ++timeline[bucketOf (startIndex)].first;
                longest = std::max (longest, run);

                if (count <= 20)
                    std::printf ("gaps:   %.3f s: %d samples (%.1f ms)\n", offsetS + (double) startIndex / sampleRate, run, 1000.0 * run / sampleRate);
            }
            else if (run >= framesPerDatagram / 2)
            {
                ++dropouts;
                ++timeline[bucketOf (startIndex)].second;
            }

            run = 0;
        };

        for (size_t i = edge; i < x.size() - edge; ++i)
        {
            if (x[i] == 0.0f)
            {
                ++zeros;
                ++run;
            }
            else
            {
                endRun (i);
            }
        }

        // Silence that runs to the end is the taps stopping before the recorder does (JACK's
        // dummy clock falls behind the wall clock on a busy machine), not a gap in the tone.
        if (run > framesPerDatagram)
        {
            std::printf ("gaps: the tone ended %.1f s before the recording did; not counted\n", (double) run / sampleRate);
            zeros -= (size_t) run;
            run = 0;
        }

        endRun (x.size() - edge);

        if (count > 20)
            std::printf ("gaps:   ... %d more\n", count - 20);

        for (auto& [bucket, counts] : timeline)
            std::printf ("gaps:   %4d-%4d s: %d gaps, %d single-block dropouts\n", bucket * bucketS, (bucket + 1) * bucketS, counts.first, counts.second);

        std::printf ("gaps: %d longer than one block in %.1f s of the tone (longest %d samples, %.1f ms); "
                     "%d single-block dropouts; %.3f %% of the samples silent\n",
                     count, lengthS, longest, 1000.0 * longest / sampleRate, dropouts, 100.0 * (double) zeros / (double) length);
        return count == 0 ? 0 : 1;
    }

    [[noreturn]] void usage()
    {
        std::fprintf (stderr, "usage: tidelark_soak_driver run SECONDS SEED | tone-id | purity WAV | gaps WAV END\n");
        std::exit (2);
    }
} // namespace

int main (int argc, char** argv)
{
    const juce::String command = argc > 1 ? argv[1] : "";

    if (command == "run" && argc == 4)
        return run (std::atof (argv[2]), std::strtoull (argv[3], nullptr, 10));

    if (command == "tone-id" && argc == 2)
    {
        std::printf ("%s\n", wire::idToText (toneTapId()).toRawUTF8());
        return 0;
    }

    if (command == "purity" && argc == 3)
        return purity (argv[2]);

    if (command == "gaps" && argc == 4)
        return gaps (argv[2], std::atof (argv[3]));

    usage();
}
