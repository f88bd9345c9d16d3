// The output's start-up sequence with the JACK library alone, over and over, to show the close
// hang (see run): JUCE 7.0.5's JackAudioIODeviceType::scanForDevices (a client "JuceJackDummy"
// opened, its ports listed, closed), then JackAudioIODevice's constructor, open(), close() and
// destructor for the program's own client; optionally a thread that opens and closes a look
// client meanwhile, as the watch did in process.
//
// usage: repro ITERATIONS [probe=0|1] [churn=0|1] [outports=8] [stallsec=10]
// On a stall (no progress for stallsec) prints "STALL pid=N iter=I stage=S", writes stalled.pid
// in the working folder and waits for ever.
#define _GNU_SOURCE
#include <jack/jack.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_long progress = 0;
static atomic_int stage = 0;
static atomic_long iter = 0;
static atomic_int stop = 0;
static atomic_long probeCount = 0, churnCount = 0;
static int nOut = 8;

static void errfn (const char* m) { (void) m; }
static int process (jack_nframes_t n, void* arg)
{
    jack_port_t** ports = arg;
    if (ports)
        for (int i = 0; i < nOut; ++i)
        {
            float* b = jack_port_get_buffer (ports[i], n);
            if (b) memset (b, 0, n * sizeof (float));
        }
    return 0;
}
static atomic_int connectNotes = 0;
static void portConnect (jack_port_id_t a, jack_port_id_t b, int c, void* arg) { (void) a; (void) b; (void) c; if (arg) connectNotes++; }
static void shutdownCb (void* arg) { (void) arg; fprintf (stderr, "shutdown callback!\n"); }
static void infoShutdownCb (jack_status_t c, const char* r, void* arg) { (void) arg; fprintf (stderr, "info shutdown %d %s\n", c, r); }
static int xrunCb (void* arg) { (void) arg; return 0; }

#define STEP(s) do { atomic_store (&stage, s); atomic_fetch_add (&progress, 1); } while (0)

static void* probeThread (void* a)
{
    (void) a;
    while (! atomic_load (&stop))
    {
        jack_status_t st = 0;
        jack_client_t* c = jack_client_open ("TideLarkLook", JackNoStartServer, &st);
        if (c)
        {
            const char** p = jack_get_ports (c, NULL, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
            if (p) jack_free (p);
            jack_client_close (c);
        }
        atomic_fetch_add (&probeCount, 1);
    }
    return NULL;
}

static void* churnThread (void* a)
{
    (void) a;
    while (! atomic_load (&stop))
    {
        // like the tests' jack_lsp polling, run as a separate process
        system ("jack_lsp >/dev/null 2>&1");
        atomic_fetch_add (&churnCount, 1);
    }
    return NULL;
}

static void* watchdog (void* a)
{
    int stallSec = *(int*) a;
    long last = -1; int same = 0;
    for (;;)
    {
        sleep (1);
        long p = atomic_load (&progress);
        if (p == last) { if (++same >= stallSec) { fprintf (stderr, "STALL pid=%d iter=%ld stage=%d probes=%ld churn=%ld\n", getpid(), atomic_load (&iter), atomic_load (&stage), atomic_load (&probeCount), atomic_load (&churnCount)); fflush (stderr); FILE* f = fopen ("stalled.pid", "w"); if (f) { fprintf (f, "%d\n", getpid()); fclose (f); } for (;;) pause(); } }
        else { same = 0; last = p; }
    }
    return NULL;
}

int main (int argc, char** argv)
{
    long n = argc > 1 ? atol (argv[1]) : 1000;
    int probe = argc > 2 ? atoi (argv[2]) : 0;
    int churn = argc > 3 ? atoi (argv[3]) : 0;
    nOut = argc > 4 ? atoi (argv[4]) : 8;
    int stallSec = argc > 5 ? atoi (argv[5]) : 10;
    pthread_t w, pt, ct;
    pthread_create (&w, NULL, watchdog, &stallSec);
    if (probe) pthread_create (&pt, NULL, probeThread, NULL);
    if (churn) pthread_create (&ct, NULL, churnThread, NULL);
    jack_port_t* outs[64];

    for (long i = 0; i < n; ++i)
    {
        atomic_store (&iter, i);
        // --- JackAudioIODeviceType::scanForDevices
        jack_status_t st = 0;
        STEP (1);
        jack_client_t* tmp = jack_client_open ("JuceJackDummy", JackNoStartServer, &st);
        if (! tmp) { fprintf (stderr, "tmp open failed %x\n", st); sleep (1); continue; }
        STEP (2);
        const char** p = jack_get_ports (tmp, NULL, NULL, JackPortIsOutput); if (p) jack_free (p);
        p = jack_get_ports (tmp, NULL, NULL, JackPortIsInput); if (p) jack_free (p);
        STEP (3);
        jack_client_close (tmp);
        // --- JackAudioIODevice ctor
        STEP (4);
        jack_client_t* c = jack_client_open ("TideLark", JackNoStartServer, &st);
        if (! c) { fprintf (stderr, "own open failed %x\n", st); sleep (1); continue; }
        STEP (5);
        jack_set_error_function (errfn);
        p = jack_get_ports (c, NULL, NULL, JackPortIsOutput); if (p) jack_free (p); // input channel names
        p = jack_get_ports (c, NULL, NULL, JackPortIsInput); if (p) jack_free (p);  // output channel names
        for (int k = 0; k < nOut; ++k)
        {
            char name[32]; snprintf (name, sizeof name, "out_%d", k + 1);
            outs[k] = jack_port_register (c, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        }
        STEP (6);
        // --- open(): close() first (never activated: deactivate + reset callbacks)
        jack_deactivate (c);
        jack_set_process_callback (c, process, outs);
        jack_set_port_connect_callback (c, portConnect, outs);
        jack_on_shutdown (c, shutdownCb, outs);
        jack_on_info_shutdown (c, infoShutdownCb, outs);
        jack_set_xrun_callback (c, xrunCb, outs);
        STEP (7);
        jack_activate (c);
        STEP (8);
        p = jack_get_ports (c, NULL, NULL, JackPortIsInput);
        if (p)
        {
            for (int k = 0; k < 2 && p[k]; ++k)
                jack_connect (c, jack_port_name (outs[k]), p[k]);
            jack_free (p);
        }
        STEP (9);
        for (int k = 0; k < nOut; ++k) jack_port_connected (outs[k]);
        // --- close() + dtor
        STEP (10);
        jack_deactivate (c);
        STEP (11);
        jack_set_xrun_callback (c, xrunCb, NULL);
        jack_set_process_callback (c, process, NULL);
        jack_set_port_connect_callback (c, portConnect, NULL);
        jack_on_shutdown (c, shutdownCb, NULL);
        jack_on_info_shutdown (c, infoShutdownCb, NULL);
        STEP (12);
        jack_client_close (c);
        STEP (13);
        if (i % 200 == 0) { fprintf (stderr, "iter %ld probes %ld churn %ld\n", i, atomic_load (&probeCount), atomic_load (&churnCount)); }
    }
    atomic_store (&stop, 1);
    fprintf (stderr, "DONE %ld iterations, probes %ld\n", n, atomic_load (&probeCount));
    return 0;
}
