// The outside world of a soak run (tools/soak), and the judge of what the mixer played.
//
//   tidelark_soak_driver run SECONDS SEED   taps, joiners, garbage and the floods, for a run of
//                                           SECONDS; it goes on streaming past them (at most a
//                                           minute) until it is stopped, so that the tone plays
//                                           until the recording has ended
//   tidelark_soak_driver plan               the run's timeline, as shell assignments
//   tidelark_soak_driver tone-id            the id of the tap that plays the known tone
//   tidelark_soak_driver purity WAV         exit 0 when the recording holds the tone alone, 1 when
//                                           other sounds play along, 3 when the tone is missing
//   tidelark_soak_driver heard WAV END      judges every second of a recording of the tone alone:
//                                           the tone within 1 dB of the level it was sent at, and
//                                           no other sound; exit 0 when every second passes
//   tidelark_soak_driver gaps WAV END       the silences in a recording of the tone alone; exit 0
//                                           when none is longer than one block
//   (END, the time the recording ended in seconds from the run's start, dates what is printed.)
//   tidelark_soak_driver self-test          the two judges on made-up recordings with known faults
//
// "run" sends, to the mixer's loopback ports:
//   - 32 taps streaming stereo: 31 play quiet noise from the start; the first, the real tap that
//     the soak listens to, plays a 997 Hz tone and joins at toneStartS, once the squatters hold
//     the audio storage; all announce NAME and ROLE every second;
//   - joiners: a fixed set of 16 ids that join (NAME, ROLE, audio) and leave (BYE) at random;
//   - garbage: random datagrams and malformed messages, each checked with the protocol's own
//     rules to create no record;
//   - the floods, from floodStartS to floodEndS, each id heard once:
//       spray  50,000 ids, a third each as audio datagrams without samples, audio datagrams with
//              128 frames, and LVL messages;
//       role   12,000 ids announcing "ROLE <id> 1";
//       name   12,000 ids announcing "NAME <id> Flood<n> <port>", each with a port of its own;
//   - squatters: 256 ids, each sending a datagram of one frame every second, from floodStartS
//     until the driver stops.
// The flood and squatter ids sort before the tone's ("c0…"), so a registry that favours the
// first ids it holds leaves the real tap out. Everything random comes from SEED, so two runs
// send the same things in the same order.
//
//   TIDELARK_SOAK_FLOODS    which floods to send, blank- or comma-separated from spray, role,
//                           name and squat (default all; "none" for none)
//   TIDELARK_SOAK_PRIVATE_NETWORK=1
//                           the run has a network of its own (tools/soak runs it in a network
//                           namespace): the name flood's ports are all distinct. Otherwise they
//                           cycle over 256 ports this driver holds, so that the mixer's answers
//                           reach no other program.
//   TIDELARK_SOAK_BREAK     for showing that the judge catches a fault, from the middle of the
//                           tone's time on: tone-stop (the real tap stops sending audio),
//                           tone-level (it plays 2 dB softer), tone-other (it adds another sound)

#include "link/TapClient.h"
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
#include <complex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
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

    // The timeline. The soak reads the app's memory before the floods and after the start-up
    // (baselineS), and judges its growth from there to the end.
    constexpr double baselineS = 17.0;
    constexpr double floodStartS = 20.0, floodEndS = 55.0;
    constexpr double toneStartS = 23.0;
    constexpr double overrunS = 60.0;

    constexpr int sprayIds = 50000;
    constexpr int roleFloodIds = 12000;
    constexpr int nameFloodIds = 12000;
    constexpr int squatters = 256;

    // The name flood's ports, when the run has a network of its own: below the range the system
    // hands out to sockets bound to port 0, where the real taps listen.
    constexpr int firstFloodPort = 1025;
    static_assert (firstFloodPort + nameFloodIds <= 32768, "the name flood's ports stay below the ephemeral range");

    // The taps run on a clock of their own, a little fast, as a host on another device does: the
    // mixer brings them onto the output's clock (JACK's dummy driver), and a silence is its own.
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

    juce::String environment (const char* name)
    {
        const char* value = std::getenv (name);
        return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
    }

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
    /** What the real tap does from the middle of its time on, when the run is to show a fault. */
    enum class Breakage
    {
        none,
        stop,
        softer,
        otherSound
    };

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

        // The real tap only: its gain, and a second sound played along with it.
        float toneGain = 1.0f, otherLevel = 0.0f;

        // Announces NAME and ROLE and says BYE; the driver paces the announcements itself.
        wire::TapClient client { [this] (const std::string& text) { socket.send (wire::controlPort, text.data(), text.size()); } };

        void announce() { client.announce (juce::Time::getMillisecondCounter()); }

        void sendAudio (std::vector<float>& samples, std::vector<uint8_t>& datagram)
        {
            samples.resize ((size_t) framesPerDatagram * 2);

            for (int i = 0; i < framesPerDatagram; ++i)
            {
                float value;

                if (tone)
                {
                    const double pi = juce::MathConstants<double>::pi;
                    const double phase = std::fmod ((double) (frame + i) * toneHz / sampleRate, 1.0);
                    value = toneLevel * toneGain * (float) std::sin (2.0 * pi * phase);

                    if (otherLevel > 0.0f)
                        value += otherLevel * (float) std::sin (2.0 * pi * std::fmod ((double) (frame + i) * 440.0 / sampleRate, 1.0));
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
        tap->client.setIdentity ({ tap->idText.toStdString(), name.toStdString(), role, false, tap->socket.port });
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
    /** Which floods a run sends (TIDELARK_SOAK_FLOODS). */
    struct FloodChoice
    {
        bool spray = true, role = true, name = true, squat = true;

        /** Nothing when the variable names something unknown. */
        static std::optional<FloodChoice> fromEnvironment()
        {
            const auto text = environment ("TIDELARK_SOAK_FLOODS").trim();

            if (text.isEmpty() || text == "all")
                return FloodChoice {};

            FloodChoice choice { false, false, false, false };

            if (text == "none")
                return choice;

            for (const auto& word : juce::StringArray::fromTokens (text, " ,", ""))
            {
                if (word == "spray")
                    choice.spray = true;
                else if (word == "role")
                    choice.role = true;
                else if (word == "name")
                    choice.name = true;
                else if (word == "squat")
                    choice.squat = true;
                else if (word.isNotEmpty())
                    return std::nullopt;
            }

            return choice;
        }

        juce::String describe() const
        {
            juce::StringArray words;

            for (auto [on, word] : { std::pair { spray, "spray" }, { role, "role" }, { name, "name" }, { squat, "squat" } })
                if (on)
                    words.add (word);

            return words.isEmpty() ? "none" : words.joinIntoString (" ");
        }
    };

    /** One new id after another, each announcing itself once: "ROLE <id> 1", or
        "NAME <id> Flood<n> <port>" with a port of its own. */
    class Announcers
    {
    public:
        Announcers (uint8_t firstByte, bool names, const std::vector<int>& portCycle, uint64_t seed)
            : first (firstByte), withName (names), ports (portCycle), random (seed)
        {
        }

        void sendOne (Socket& socket)
        {
            auto id = makeId (first, (uint32_t) sent);

            for (size_t i = 5; i < id.size(); ++i)
                id[i] = (uint8_t) random();

            const auto idText = wire::idToText (id);

            if (withName)
            {
                const int port = ports.empty() ? firstFloodPort + (int) sent : ports[sent % ports.size()];
                socket.send (wire::controlPort, wire::makeNameMessage (idText, "Flood" + juce::String ((juce::int64) sent), port));
            }
            else
            {
                socket.send (wire::controlPort, wire::makeRoleMessage (idText, 1));
            }

            ++sent;
        }

        uint64_t sent = 0;

    private:
        uint8_t first;
        bool withName;
        std::vector<int> ports;
        std::mt19937_64 random;
    };

    /** Ids that hold on to the mixer's audio storage with as little as they can: one datagram of
        one frame a second each, never announced. */
    class Squatters
    {
    public:
        explicit Squatters (uint64_t seed)
        {
            std::mt19937_64 random (seed);

            for (int i = 0; i < squatters; ++i)
            {
                auto id = makeId (0x3a, (uint32_t) i);

                for (size_t b = 5; b < id.size(); ++b)
                    id[b] = (uint8_t) random();

                ids.push_back (id);
            }
        }

        /** Sends what is due `secondsIn` after the squatters began: each id once a second, spread
            evenly over the second. */
        void sendDue (Socket& socket, double secondsIn)
        {
            const float frame[2] = { 0.5f, 0.5f };
            uint8_t datagram[wire::audioHeaderSize + sizeof (frame)];

            while (secondsIn >= 0.0 && sent < (uint64_t) (secondsIn * squatters) + 1)
            {
                const auto& id = ids[sent % ids.size()];
                const auto size = wire::writeAudioDatagram (datagram, sizeof (datagram), id, 2, sampleRate, sent / ids.size(), frame, 1);
                socket.send (wire::audioPort, datagram, size);
                ++sent;
            }
        }

        uint64_t sent = 0;

    private:
        std::vector<wire::TapId> ids;
    };

    //==============================================================================
    int run (double seconds, uint64_t seed)
    {
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigemptyset (&action.sa_mask);
        sigaction (SIGINT, &action, nullptr);
        sigaction (SIGTERM, &action, nullptr);

        const auto floods = FloodChoice::fromEnvironment();

        if (! floods)
        {
            std::fprintf (stderr, "soak-driver: TIDELARK_SOAK_FLOODS names none of spray, role, name, squat, all, none\n");
            return 2;
        }

        const auto breakName = environment ("TIDELARK_SOAK_BREAK");
        auto breakage = Breakage::none;

        if (breakName == "tone-stop")
            breakage = Breakage::stop;
        else if (breakName == "tone-level")
            breakage = Breakage::softer;
        else if (breakName == "tone-other")
            breakage = Breakage::otherSound;

        // The other breakages are the app's (tools/soak preloads them); nothing to do here.
        const double breakAtS = toneStartS + (seconds - toneStartS) / 2.0;

        std::vector<std::unique_ptr<Tap>> steady, joiners;

        for (int i = 0; i < steadyTaps; ++i)
        {
            const int role = i == steadyTaps - 1 ? 7 : 1 + i % 5;
            steady.push_back (makeTap (makeId (0xc0, (uint32_t) i), i == 0 ? "SoakTone" : "Soak" + juce::String (i), role, seed + (uint64_t) i));
        }

        auto& toneTap = *steady[0];
        toneTap.tone = true;

        for (int i = 0; i < joinerIds; ++i)
            joiners.push_back (makeTap (makeId (0xe0, (uint32_t) i), "Join" + juce::String (i), 1 + i % 5, seed + 100 + (uint64_t) i));

        // Without a network of its own, the name flood's ports are ones this driver holds.
        const bool privateNetwork = environment ("TIDELARK_SOAK_PRIVATE_NETWORK") == "1";
        std::vector<std::unique_ptr<Socket>> portHolders;
        std::vector<int> floodPorts;

        if (floods->name && ! privateNetwork)
        {
            for (int i = 0; i < 256; ++i)
            {
                portHolders.push_back (std::make_unique<Socket>());
                floodPorts.push_back (portHolders.back()->port);
            }
        }

        for (auto* list : { &steady, &joiners })
            for (auto& tap : *list)
                if (! tap->socket.isOpen())
                {
                    std::perror ("soak-driver: socket");
                    return 2;
                }

        for (auto& holder : portHolders)
            if (! holder->isOpen())
            {
                std::perror ("soak-driver: socket");
                return 2;
            }

        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds + overrunS));
        std::atomic<uint64_t> garbageSent { 0 }, spraySent { 0 }, rolesSent { 0 }, namesSent { 0 }, squatSent { 0 };

        // Garbage, the floods and the squatters, on a thread of their own, every 5 ms.
        std::thread noisy ([&]
                           {
                               Socket socket;
                               Garbage garbage (seed ^ 0x6a09e667f3bcc908ull);
                               Spray spray (seed ^ 0xbb67ae8584caa73bull);
                               Announcers roles (0x6a, false, floodPorts, seed ^ 0xa54ff53a5f1d36f1ull);
                               Announcers names (0x6b, true, floodPorts, seed ^ 0x510e527fade682d1ull);
                               Squatters squat (seed ^ 0x9b05688c2b3e6c1full);
                               auto next = Clock::now();

                               while (! stopRequested.load() && Clock::now() < end)
                               {
                                   for (int i = 0; i < 2; ++i)
                                       garbage.sendOne (socket);

                                   const double t = secondsSince (start);
                                   const double share = std::clamp ((t - floodStartS) / (floodEndS - floodStartS), 0.0, 1.0);

                                   if (floods->spray)
                                       while (spray.sent < (uint64_t) (share * sprayIds))
                                           spray.sendOne (socket);

                                   if (floods->role)
                                       while (roles.sent < (uint64_t) (share * roleFloodIds))
                                           roles.sendOne (socket);

                                   if (floods->name)
                                       while (names.sent < (uint64_t) (share * nameFloodIds))
                                           names.sendOne (socket);

                                   if (floods->squat)
                                       squat.sendDue (socket, t - floodStartS);

                                   garbageSent = garbage.sent;
                                   spraySent = spray.sent;
                                   rolesSent = roles.sent;
                                   namesSent = names.sent;
                                   squatSent = squat.sent;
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
        wire::TapPacer pacer (framesPerDatagram, sampleRate, paceFactor, start);
        auto nextSecond = start;
        int joins = 0, late = 0;
        double worstLateMs = 0.0;
        std::vector<std::pair<double, double>> lateMoments;
        bool toneJoined = false, broken = false;

        while (! stopRequested.load() && Clock::now() < end)
        {
            const auto now = Clock::now();
            const double t = secondsSince (start);

            // The real tap joins once the squatters hold the storage, and announces at once.
            if (! toneJoined && t >= toneStartS)
            {
                toneJoined = true;
                toneTap.socket.drain();
                toneTap.announce();
            }

            if (! broken && breakage != Breakage::none && t >= breakAtS)
            {
                broken = true;
                toneTap.toneGain = breakage == Breakage::softer ? std::pow (10.0f, -2.0f / 20.0f) : 1.0f;
                toneTap.otherLevel = breakage == Breakage::otherSound ? 0.1f : 0.0f;
            }

            if (now >= nextSecond)
            {
                nextSecond += std::chrono::seconds (1);

                for (auto& tap : joiners)
                {
                    if (tap->joined && t >= tap->leaveAtS)
                    {
                        tap->joined = false;
                        tap->client.sendBye();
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
                        if (tap->joined || (list == &steady && (tap.get() != &toneTap || toneJoined)))
                        {
                            tap->socket.drain();
                            tap->announce();
                        }
            }

            for (auto& tap : steady)
                if (tap.get() != &toneTap || (toneJoined && ! (broken && breakage == Breakage::stop)))
                    tap->sendAudio (samples, datagram);

            for (auto& tap : joiners)
                if (tap->joined)
                    tap->sendAudio (samples, datagram);

            pacer.advance();
            auto next = pacer.due();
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
                pacer.restart (Clock::now());
                next = pacer.due();
            }

            std::this_thread::sleep_until (next);
        }

        stopRequested = true;
        noisy.join();

        for (auto* list : { &steady, &joiners })
            for (auto& tap : *list)
                tap->client.sendBye();

        uint64_t audioSent = 0, unsent = 0;

        for (auto* list : { &steady, &joiners })
            for (auto& tap : *list)
                audioSent += tap->sequence, unsent += tap->socket.unsent;

        std::printf ("driver: %.0f s, %llu audio datagrams from %d taps and %d joins of %d joiner ids, %llu not sent\n",
                     secondsSince (start), (unsigned long long) audioSent, steadyTaps, joins, joinerIds, (unsigned long long) unsent);
        std::printf ("driver: the real tap (%s) joined at %.0f s\n", toneTap.idText.toRawUTF8(), toneStartS);
        std::printf ("driver: floods (%s) from %.0f s to %.0f s: %llu sprayed ids, %llu ROLE ids, %llu NAME ids (%s); "
                     "%d squatters sent %llu datagrams\n",
                     floods->describe().toRawUTF8(), floodStartS, floodEndS, (unsigned long long) spraySent.load(),
                     (unsigned long long) rolesSent.load(), (unsigned long long) namesSent.load(),
                     floodPorts.empty() ? "each with a port of its own" : "ports cycling over 256 of the driver's own",
                     squatters, (unsigned long long) squatSent.load());
        std::printf ("driver: %llu garbage datagrams\n", (unsigned long long) garbageSent.load());

        if (breakage != Breakage::none)
            std::printf ("driver: BROKEN ON PURPOSE from %.1f s: %s\n", breakAtS, breakName.toRawUTF8());

        std::printf ("driver: the taps' thread ran %s\n", realTime ? "with real-time priority" : "without real-time priority (not allowed here)");
        std::printf ("driver: late by more than %d ms %d times (worst %.1f ms)\n", (int) lateLimit.count(), late, worstLateMs);

        for (auto [when, ms] : lateMoments)
            std::printf ("driver:   late at %.2f s by %.1f ms\n", when, ms);

        return 0;
    }

    //==============================================================================
    // Where the judges print; the self-test sends it nowhere.
    FILE* report = stdout;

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

    //==============================================================================
    /** The tone in one stretch of a recording, in dB against the power of the tone as it was
        sent: the tone's own power, and what else sounds where the tone plays, read in blocks of
        10 ms: the median block's level, and how long it is above otherLimitDb. */
    struct ToneReading
    {
        double levelDb = -200.0, otherDb = -200.0;
        int otherMs = 0;
    };

    constexpr double levelToleranceDb = 1.0;
    constexpr double otherLimitDb = -30.0;

    // A splice in the tone (the mixer dropping or repeating a few samples to keep its queue)
    // leaves a click in a block or two, not another sound; a tenth of a second is one.
    constexpr int otherLimitMs = 100;

    ToneReading readTone (const float* x, size_t n)
    {
        constexpr size_t block = 480; // 10 ms, ten periods of the tone
        constexpr size_t gapRun = 32;
        const size_t blocks = n / block;
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;

        if (blocks < 2)
            return {};

        // Runs of exact zeros are the mixer leaving the tap out (the gaps, judged on their own);
        // the blocks they touch say nothing about other sounds.
        std::vector<bool> inGap (blocks, false);
        size_t run = 0;

        for (size_t i = 0; i <= blocks * block; ++i)
        {
            if (i < blocks * block && x[i] == 0.0f)
            {
                ++run;
                continue;
            }

            if (run >= gapRun)
                for (size_t b = (i - run) / block; b <= (i - 1) / block; ++b)
                    inGap[b] = true;

            run = 0;
        }

        // The tone's frequency on the output's clock: the taps' clock runs fast and the mixer
        // follows it, so the tone plays a little above toneHz. The phase that each block's
        // reading at toneHz gains on the one before tells by how much.
        auto correlate = [&] (size_t b, double hz)
        {
            const double w = twoPi * hz / sampleRate;
            auto turn = std::polar (1.0, -w * (double) (b * block));
            const auto step = std::polar (1.0, -w);
            std::complex<double> sum {};

            for (size_t i = b * block; i < (b + 1) * block; ++i, turn *= step)
                sum += (double) x[i] * turn;

            return sum;
        };

        std::complex<double> advance {};
        auto previous = correlate (0, toneHz);

        for (size_t b = 1; b < blocks; ++b)
        {
            const auto current = correlate (b, toneHz);
            advance += current * std::conj (previous);
            previous = current;
        }

        const double hz = toneHz + std::arg (advance) * sampleRate / (twoPi * (double) block);

        // A least-squares sine at that frequency in each block: what it explains is the tone,
        // what remains is other sound.
        double tone = 0.0;
        std::vector<double> others;
        const double w = twoPi * hz / sampleRate;
        const auto step = std::polar (1.0, w);

        for (size_t b = 0; b < blocks; ++b)
        {
            auto p = std::polar (1.0, w * (double) (b * block));
            double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0, xx = 0;

            for (size_t i = b * block; i < (b + 1) * block; ++i, p *= step)
            {
                const double c = p.real(), s = p.imag(), v = x[i];
                cc += c * c, ss += s * s, cs += c * s;
                xc += v * c, xs += v * s, xx += v * v;
            }

            const double det = cc * ss - cs * cs;
            const double a = (xc * ss - xs * cs) / det, bb = (xs * cc - xc * cs) / det;
            const double explained = std::clamp (a * xc + bb * xs, 0.0, xx);
            tone += explained;

            if (! inGap[b])
                others.push_back (xx - explained);
        }

        const double sent = (double) toneLevel * toneLevel / 2.0;
        const auto toDb = [] (double ratio) { return ratio > 1e-20 ? 10.0 * std::log10 (ratio) : -200.0; };

        ToneReading reading;
        reading.levelDb = toDb (tone / (double) (blocks * block) / sent);

        if (! others.empty())
        {
            const double limit = sent * (double) block * std::pow (10.0, otherLimitDb / 10.0);
            reading.otherMs = 10 * (int) std::count_if (others.begin(), others.end(), [&] (double e) { return e > limit; });
            std::nth_element (others.begin(), others.begin() + (long) others.size() / 2, others.end());
            reading.otherDb = toDb (others[others.size() / 2] / (double) block / sent);
        }

        return reading;
    }

    /** Every second of a recording of the tone alone: the tone within levelToleranceDb of the
        level it was sent at (0 dB on its strip and on the master plays it as sent), and nothing
        else above otherLimitDb, where the tone plays, for otherLimitMs or more. A second in which
        the tone is missing, is softer or louder, or shares the output with other taps, fails. */
    int heardIn (const std::vector<float>& x, double offsetS)
    {
        if (x.size() < 4 * edge)
        {
            std::fprintf (report, "heard: the recording is too short or unreadable\n");
            return 2;
        }

        const size_t from = edge, to = x.size() - edge;
        int windows = 0, failed = 0;
        double lowest = 1e9, highest = -1e9, loudestOther = -1e9;
        int longestOtherMs = 0;
        std::map<std::pair<bool, bool>, int> failures; // (level wrong, other sound) -> seconds

        for (size_t at = from; at + sampleRate / 2 <= to; at += sampleRate)
        {
            const size_t length = std::min ((size_t) sampleRate, to - at);
            const auto reading = readTone (x.data() + at, length);
            const bool levelWrong = std::abs (reading.levelDb) > levelToleranceDb;
            const bool otherSound = reading.otherMs >= otherLimitMs;

            ++windows;
            lowest = std::min (lowest, reading.levelDb);
            highest = std::max (highest, reading.levelDb);
            loudestOther = std::max (loudestOther, reading.otherDb);
            longestOtherMs = std::max (longestOtherMs, reading.otherMs);

            if (! levelWrong && ! otherSound)
                continue;

            ++failures[{ levelWrong, otherSound }];

            if (++failed <= 20)
            {
                const double startS = offsetS + (double) at / sampleRate;
                const auto level = reading.levelDb < -90.0 ? juce::String ("silent") : juce::String (reading.levelDb, 1) + " dB";
                std::fprintf (report, "heard:   %.1f-%.1f s: the tone %s%s, other sound %.1f dB, above %.0f dB for %d ms%s\n", startS,
                             startS + (double) length / sampleRate, level.toRawUTF8(), levelWrong ? " (WRONG)" : "", reading.otherDb,
                             otherLimitDb, reading.otherMs, otherSound ? " (TOO LONG)" : "");
            }
        }

        if (failed > 20)
            std::fprintf (report, "heard:   ... %d more\n", failed - 20);

        if (failed > 0)
            std::fprintf (report, "heard: failing seconds: %d with the tone at a wrong level only, %d with other sound only, %d with both\n",
                         failures[{ true, false }], failures[{ false, true }], failures[{ true, true }]);

        const auto dB = [] (double value) { return value < -90.0 ? juce::String ("silent") : juce::String::formatted ("%+.2f dB", value); };
        std::fprintf (report, "heard: %d of %d seconds (%.1f s to %.1f s) had the tone within %.0f dB of its level and no other sound "
                     "above %.0f dB for %d ms or more; the tone from %s to %s, other sound at most %.1f dB (a second's median block), "
                     "above %.0f dB for at most %d ms\n",
                     windows - failed, windows, offsetS + (double) from / sampleRate, offsetS + (double) to / sampleRate, levelToleranceDb,
                     otherLimitDb, otherLimitMs, dB (lowest).toRawUTF8(), dB (highest).toRawUTF8(), loudestOther, otherLimitDb, longestOtherMs);

        if (windows == 0)
            return 2;

        return failed == 0 ? 0 : 1;
    }

    int heard (const char* path, double endS)
    {
        const auto x = readFirstChannel (path);
        return heardIn (x, endS - (double) x.size() / sampleRate);
    }


    /** Runs of exact zeros in the tone. The mixer leaves a channel out in whole blocks; one block
        now and then is the two clocks (the taps' and the output's) meeting on a busy machine, and
        is only counted. A gap is a silence longer than one block. */
    int gapsIn (const std::vector<float>& x, double offsetS)
    {
        if (x.size() < 4 * edge)
        {
            std::fprintf (report, "gaps: the recording is too short or unreadable\n");
            return 2;
        }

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
                    std::fprintf (report, "gaps:   %.3f s: %d samples (%.1f ms)\n", offsetS + (double) startIndex / sampleRate, run, 1000.0 * run / sampleRate);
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

        // The driver streams until the recording has ended, so a silence that lasts to the end
        // is the tap left out for good: a gap like any other.
        if (run > framesPerDatagram)
            std::fprintf (report, "gaps: the tone was silent for the last %.1f s of the recording\n", (double) run / sampleRate);

        endRun (x.size() - edge);

        if (count > 20)
            std::fprintf (report, "gaps:   ... %d more\n", count - 20);

        for (auto& [bucket, counts] : timeline)
            std::fprintf (report, "gaps:   %4d-%4d s: %d gaps, %d single-block dropouts\n", bucket * bucketS, (bucket + 1) * bucketS, counts.first, counts.second);

        std::fprintf (report, "gaps: %d longer than one block in %.1f s of the tone (longest %d samples, %.1f ms); "
                     "%d single-block dropouts; %.3f %% of the samples silent\n",
                     count, lengthS, longest, 1000.0 * longest / sampleRate, dropouts, 100.0 * (double) zeros / (double) length);
        return count == 0 ? 0 : 1;
    }

    int gaps (const char* path, double endS)
    {
        // Dated back from its end: the recorder starts to record a moment after it is started.
        const auto x = readFirstChannel (path);
        return gapsIn (x, endS - (double) x.size() / sampleRate);
    }

    //==============================================================================
    /** The judges on made-up recordings with known faults: a tone as the mixer plays a fast tap
        (a little above toneHz, wandering), written with 16 bits as the recorder writes it. */
    int selfTest()
    {
        report = std::fopen ("/dev/null", "w");

        if (report == nullptr)
            return 2;

        const size_t length = (size_t) 12 * sampleRate, half = length / 2;
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;

        const auto record = [&] (auto&& sampleAt)
        {
            std::vector<float> x (length);
            double phase = 0.0;

            for (size_t i = 0; i < length; ++i)
            {
                const double t = (double) i / sampleRate;
                phase += twoPi * (toneHz + 2.0 + 0.2 * std::sin (twoPi * t / 7.0)) / sampleRate;
                const double value = std::clamp (sampleAt (i, toneLevel * std::sin (phase)), -1.0, 1.0);
                x[i] = (float) std::round (value * 32767.0) / 32768.0f;
            }

            return x;
        };

        // The mixer keeping its queue: now and then a few samples left out, a jump in phase.
        const auto recordSpliced = [&]
        {
            std::vector<float> x (length);
            double phase = 0.0;

            for (size_t i = 0; i < length; ++i)
            {
                phase += twoPi * (toneHz + 2.0) / sampleRate + (i % (sampleRate / 3) == 0 ? twoPi / 4.0 : 0.0);
                x[i] = (float) std::round (toneLevel * std::sin (phase) * 32767.0) / 32768.0f;
            }

            return x;
        };

        std::mt19937 random (7);
        std::uniform_real_distribution<double> noise (-1.0, 1.0);
        const double softer = std::pow (10.0, -2.0 / 20.0), slightlySofter = std::pow (10.0, -0.8 / 20.0);

        struct Case
        {
            const char* name;
            std::vector<float> x;
            int heard, gaps;
        };

        const std::vector<Case> cases {
            { "clean", record ([] (size_t, double v) { return v; }), 0, 0 },
            { "single-block dropouts and one gap of 1024 samples",
              record ([&] (size_t i, double v) { return (i % sampleRate < 128) || (i >= half && i < half + 1024) ? 0.0 : v; }), 0, 1 },
            { "0.8 dB softer", record ([&] (size_t, double v) { return v * slightlySofter; }), 0, 0 },
            { "2 dB softer from the middle", record ([&] (size_t i, double v) { return i < half ? v : v * softer; }), 1, 0 },
            { "2 dB louder", record ([&] (size_t, double v) { return v / softer; }), 1, 0 },
            { "silent from the middle to the end", record ([&] (size_t i, double v) { return i < half ? v : 0.0; }), 1, 1 },
            { "one noise tap along", record ([&] (size_t, double v) { return v + 0.05 * noise (random); }), 1, 0 },
            { "another tone along", record ([&] (size_t i, double v) { return v + 0.1 * std::sin (twoPi * 440.0 * (double) i / sampleRate); }), 1, 0 },
            { "noise in its place", record ([&] (size_t, double) { return toneLevel * std::sqrt (1.5) * noise (random); }), 1, 0 },
            { "another tap along for 150 ms of each second",
              record ([&] (size_t i, double v) { return i % sampleRate < sampleRate * 15 / 100 ? v + 0.05 * noise (random) : v; }), 1, 0 },
            { "three splices a second (a quarter period left out each)", recordSpliced(), 0, 0 },
        };

        int wrong = 0;

        for (const auto& c : cases)
        {
            const int heardResult = heardIn (c.x, 0.0), gapsResult = gapsIn (c.x, 0.0);

            if (heardResult != c.heard || gapsResult != c.gaps)
            {
                ++wrong;
                std::printf ("self-test: %s: heard %d (expected %d), gaps %d (expected %d)\n", c.name, heardResult, c.heard, gapsResult, c.gaps);
            }
        }

        std::printf ("self-test: %d of %d made-up recordings judged as expected\n", (int) cases.size() - wrong, (int) cases.size());
        return wrong == 0 ? 0 : 1;
    }

    [[noreturn]] void usage()
    {
        std::fprintf (stderr, "usage: tidelark_soak_driver run SECONDS SEED | plan | tone-id | purity WAV | heard WAV END | gaps WAV END | self-test\n");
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

    if (command == "plan" && argc == 2)
    {
        std::printf ("baseline_at=%.0f\nflood_start=%.0f\nflood_end=%.0f\ntone_start=%.0f\n", baselineS, floodStartS, floodEndS, toneStartS);
        return 0;
    }

    if (command == "heard" && argc == 4)
        return heard (argv[2], std::atof (argv[3]));

    if (command == "self-test" && argc == 2)
        return selfTest();

    if (command == "purity" && argc == 3)
        return purity (argv[2]);

    if (command == "gaps" && argc == 4)
        return gaps (argv[2], std::atof (argv[3]));

    usage();
}
