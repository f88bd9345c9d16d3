#include "app/CorvaneApplication.h"

#include "files/DiagnosticLog.h"
#include "output/OutputPicker.h"
#include "platform/AudioServer.h"
#include "platform/WindowSystem.h"
#include "services/UpdateChecker.h"
#include "services/WebFetch.h"
#include "style/Icons.h"
#include "ui/MainComponent.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

//==============================================================================
class CorvaneApplication::AutoQuitTimer : public juce::Timer
{
public:
    explicit AutoQuitTimer (int intervalMs) { startTimer (std::max (1, intervalMs)); }

    void timerCallback() override
    {
        stopTimer();
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
    }
};

/** Renders the window's content into a PNG once, then quits. */
class CorvaneApplication::ScreenshotTimer : public juce::Timer
{
public:
    ScreenshotTimer (juce::Component* contentToCapture, juce::File target)
        : content (contentToCapture), file (std::move (target))
    {
        startTimer (3500);
    }

    void timerCallback() override
    {
        stopTimer();

        if (content != nullptr)
            writeSnapshot (*content, file);

        juce::JUCEApplication::getInstance()->systemRequestedQuit();
    }

    static bool writeSnapshot (juce::Component& component, const juce::File& target)
    {
        const auto image = component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);

        // Written beside the target and moved over it, so an older file is replaced, not appended to.
        juce::TemporaryFile temp (target);
        {
            juce::FileOutputStream out (temp.getFile(), 16384);

            if (! out.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, out))
                return false;

            out.flush();
        }
        return temp.overwriteTargetFileWithTemporary();
    }

private:
    juce::Component::SafePointer<juce::Component> content;
    juce::File file;
};

/** Opens the output once the window has shown its first frame, or half a second after the start
    at the latest: a device can take a few hundred milliseconds to start, and the window should
    not wait for it. */
class CorvaneApplication::DeferredOutput : public juce::Timer
{
public:
    explicit DeferredOutput (std::function<void()> openOutput) : open (std::move (openOutput)) { startTimer (500); }

    void openSoon() { startTimer (1); }

    void timerCallback() override
    {
        stopTimer();

        if (auto call = std::exchange (open, nullptr))
            call();
    }

private:
    std::function<void()> open;
};

//==============================================================================
CorvaneApplication::CorvaneApplication() = default;
CorvaneApplication::~CorvaneApplication() = default;

void CorvaneApplication::initialise (const juce::String& commandLine)
{
    if (! singleInstance.isFirstInstance())
    {
        platform::bringWindowToFront (getApplicationName());
        systemRequestedQuit();
        return;
    }

    const auto options = CommandLineOptions::parse (commandLine);

    // A quit signal leads to the normal quit on the message thread. Should that thread be stuck,
    // the signal's own thread returns the stream gains after a second and ends the process.
    quitRequests = std::make_unique<platform::QuitRequestWatcher> ([]
    {
        juce::MessageManager::callAsync ([]
        {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    },
    [this] { releaseStreamGains(); },
    quitSignalDeadlineMs);

    receiver.startThread();

    // Attached even without a device, so that an output opened later plays.
    player.setSource (&engine);
    deviceManager.addAudioCallback (&player);

    if (options.autoQuitMs > 0)
        autoQuitTimer = std::make_unique<AutoQuitTimer> (options.autoQuitMs);

    // Every call that may block on a device runs on the output's own thread.
    outputs = std::make_unique<output::OutputControl> (deviceManager, receiver, engine, platform::isOutputDevicePresent);
    auto content = std::make_unique<MainComponent> (receiver, engine, *outputs);

    if (options.autostartSim)
    {
        content->startSimulator();
        receiver.seedDemoChannels();
    }

    // The framework opens its window-system connection on first use and installs its own
    // handlers then; ours replaces them before any window can be seen. When the connection
    // breaks there is no way back to the message loop, so the gains go out from wherever the
    // loss was noticed.
    juce::Desktop::getInstance().getDisplays();
    platform::setWindowSystemLostHandler ([this] { releaseStreamGains(); });

    deferredOutput = std::make_unique<DeferredOutput> ([this] { outputs->start ([this] { openOutput(); }); });
    content->onFirstFrame = [this] { deferredOutput->openSoon(); };

    mainWindow = std::make_unique<MainWindow> (getApplicationName(), content.release());

    if (options.screenshotPath.isNotEmpty())
        screenshotTimer = std::make_unique<ScreenshotTimer> (mainWindow->getContentComponent(), options.getScreenshotFile());
}

void CorvaneApplication::openOutput()
{
    const auto saved = output::loadDeviceSelection();
    const int pair = output::loadAsioOutputPair();
    output::OpenOutcome outcome;
    output::openPreferredOutput (deviceManager, saved.outputType, saved.outputDevice, preferredBufferSize, pair, &outcome);

    // An output that could not be opened is not passed over in silence.
    if (const auto message = output::describeStartOutcome (outcome); message.isNotEmpty())
        outputs->toast (message);

    // The output's report starts the audio log afresh; a port the receiver could not bind at
    // start must still be named in it.
    if (const auto& failures = receiver.getBindFailures(); failures.isNotEmpty())
        diagnostics::append (diagnostics::audioLogName, failures);

    diagnostics::append (diagnostics::audioLogName, output::describeAudioServer (platform::getAudioServer()));

    receiver.resetAllBuffers();
    auto* device = deviceManager.getCurrentAudioDevice();

    if (device == nullptr)
        return;

    receiver.setBlockSize (device->getCurrentBufferSizeSamples());

    // The line counts the channels that play, so on the pro type it waits for a server that
    // connects them a moment after the opening (PipeWire); with JACK they are there already, and
    // the system's own audio plays them as it opens.
    const auto name = device->getName();
    output::waitForConnection ([this, name, pair] { return output::isPlaying (deviceManager, name, pair); },
                               [this, name] { return output::isProDeviceOpen (deviceManager, name); },
                               output::connectionTimeoutMs,
                               [this] { outputs->runDeviceCallbacks(); });
    writeStartupLine();
}

void CorvaneApplication::writeStartupLine()
{
    auto* device = deviceManager.getCurrentAudioDevice();

    if (device == nullptr)
        return;

    char numbers[96];
    std::snprintf (numbers, sizeof (numbers), " buffer=%d rate=%.0f outChans=%d\n",
                   device->getCurrentBufferSizeSamples(),
                   device->getCurrentSampleRate(),
                   device->getActiveOutputChannels().countNumberOfSetBits());

    diagnostics::append (diagnostics::audioLogName,
                         "STARTUP type=" + deviceManager.getCurrentAudioDeviceType()
                             + " name=" + device->getName() + juce::String (numbers));
}

void CorvaneApplication::releaseStreamGains()
{
    // No stream may stay attenuated after the mixer has gone; monitor-only taps stay held.
    receiver.releaseStreamGains();
    std::this_thread::sleep_for (std::chrono::milliseconds (60));
}

void CorvaneApplication::shutdown()
{
    // A window system lost from here on has nothing left to send.
    platform::setWindowSystemLostHandler (nullptr);
    releaseStreamGains();

    clearIconCache();

    deferredOutput = nullptr;

    // The output closes on its own thread. One that does not answer keeps the device manager in
    // its hands, so the process then ends below without taking anything apart under it.
    const bool outputClosed = outputs == nullptr || outputs->stop (outputStopMs, [this] { deviceManager.removeAudioCallback (&player); });

    if (outputClosed)
    {
        deviceManager.removeAudioCallback (&player);
        player.setSource (nullptr);
    }

    receiver.stopThread (2000);

    // The window holds the output's control to the end; the control goes after it.
    mainWindow = nullptr;

    if (outputClosed)
        outputs = nullptr;

    // The checker is a process-wide object; its thread must end while JUCE is still here, and
    // downloads still running may no longer post to the message thread.
    getUpdateChecker().stop();
    web::closeMessagePosts();

    // Last, so that a quit signal's deadline covers all of the above: a shutdown that hangs
    // still ends in time. The watcher's posts to the message thread are refused from the quit on.
    quitRequests = nullptr;

    if (! outputClosed)
    {
        diagnostics::append (diagnostics::audioLogName, "--- exit without closing the output ---\n");
        std::_Exit (0);
    }
}
