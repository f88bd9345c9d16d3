#pragma once

#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "engine/MixerEngine.h"
#include "link/UdpReceiver.h"
#include "output/OutputPicker.h"
#include "output/OutputControl.h"
#include "platform/QuitSignals.h"
#include "platform/SingleInstance.h"
#include "TideLarkVersion.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

/** The application object: owns the long-lived audio objects and the one window.

    Members are built in declaration order and destroyed in reverse. The single-instance guard
    is decided before the receiver exists, so a second start never binds the plug-in ports and
    never talks to the running instance's taps. Every way out of a running instance returns
    the taps' stream gains: the close button, the timers and the system's quit signals go
    through the normal quit; a lost window system sends the gains before the process ends, and
    so does a quit signal that the normal quit has not answered within quitSignalDeadlineMs.
*/
class CorvaneApplication : public juce::JUCEApplication
{
public:
    CorvaneApplication();
    ~CorvaneApplication() override;

    const juce::String getApplicationName() override { return "TideLark"; }
    const juce::String getApplicationVersion() override { return tidelarkVersion; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;

    static constexpr int preferredBufferSize = 128;

    /** The rate that the block size is counted at when a sound server is asked for it. */
    static constexpr int preferredSampleRate = 48000;

    /** How long the normal quit may take after a quit signal before the signal's thread ends
        the process itself. */
    static constexpr int quitSignalDeadlineMs = 1000;

    /** How long the quit waits for the output to close on its own thread. */
    static constexpr int outputStopMs = 1500;

private:
    class AutoQuitTimer;
    class DeferredOutput;
    class ScreenshotTimer;

    /** Opens the output at start; runs on the output's device thread. */
    void openOutput();
    void writeStartupLine();

    /** Tells every tap, except the monitor-only ones, to stream at 0 dB again. */
    void releaseStreamGains();

    output::OutputDeviceManager deviceManager;
    platform::SingleInstanceGuard singleInstance { "TideLark_SingleInstance" };
    UdpReceiver receiver { UdpReceiver::Ports {}, singleInstance.isFirstInstance() };
    MixerEngine engine { receiver };
    juce::AudioSourcePlayer player;
    std::unique_ptr<AutoQuitTimer> autoQuitTimer;
    std::unique_ptr<ScreenshotTimer> screenshotTimer;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<output::OutputControl> outputs;
    std::unique_ptr<DeferredOutput> deferredOutput;
    std::unique_ptr<platform::QuitRequestWatcher> quitRequests;

    JUCE_DECLARE_NON_COPYABLE (CorvaneApplication)
};
