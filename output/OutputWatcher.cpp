#include "output/OutputWatcher.h"

#include "files/DiagnosticLog.h"
#include "output/OutputPicker.h"
#include "platform/Utf8.h"

#include <cmath>
#include <system_error>
#include <thread>

namespace output
{
    namespace
    {
        int pairOf (juce::AudioIODevice& device)
        {
            const int lowest = device.getActiveOutputChannels().findNextSetBit (0);
            return lowest >= 0 ? lowest / 2 : -1;
        }

        juce::String deviceLines (juce::AudioIODevice& device)
        {
            juce::String text;
            text << "buffer=" << device.getCurrentBufferSizeSamples() << "\navailable=";

            for (auto size : device.getAvailableBufferSizes())
                text << size << ",";

            text << "\nrate=" << juce::String (device.getCurrentSampleRate(), 0) << "\n";
            return text;
        }
    } // namespace

    //==============================================================================
    OutputWatcher::OutputWatcher (juce::AudioDeviceManager& dm, UdpReceiver& r, MixerEngine& e, Probe p, Timings t)
        : deviceManager (dm), receiver (r), engine (e), probe (std::move (p)), timings (t)
    {
        // What plays now is what is wanted; the taps heard its block size at start-up.
        if (auto* device = deviceManager.getCurrentAudioDevice(); isRunning (device))
            follow (*device);
    }

    OutputWatcher::~OutputWatcher()
    {
        // A probe still running keeps its own record alive and is simply forgotten.
    }

    void OutputWatcher::setToastHandler (std::function<void (const juce::String&)> handler)
    {
        onToast = std::move (handler);
    }

    juce::String OutputWatcher::lostMessage()
    {
        return utf8 (u8"耳机输出已断开，等待设备恢复…");
    }

    juce::String OutputWatcher::restoredMessage()
    {
        return utf8 (u8"耳机输出已恢复");
    }

    //==============================================================================
    bool OutputWatcher::isRunning (juce::AudioIODevice* device) const
    {
        return device != nullptr && device->isOpen() && device->isPlaying();
    }

    void OutputWatcher::check()
    {
        auto* device = deviceManager.getCurrentAudioDevice();

        if (isRunning (device))
        {
            // Either it plays as before, or the user picked an output during the wait: that stands.
            waiting = false;
            follow (*device);
            return;
        }

        if (! waiting)
        {
            if (wanted.device.isNotEmpty())
                lose (device == nullptr ? "closed" : (device->isOpen() ? "stopped" : "gone"));

            return;
        }

        look();
    }

    void OutputWatcher::follow (juce::AudioIODevice& device)
    {
        const Wanted now { deviceManager.getCurrentAudioDeviceType(), device.getName(), pairOf (device),
                           device.getCurrentBufferSizeSamples(), device.getCurrentSampleRate() };

        const bool changed = wanted.device.isNotEmpty()
                             && (now.bufferSize != wanted.bufferSize || std::abs (now.sampleRate - wanted.sampleRate) > 1.0);

        wanted = now;

        // The engine and the correction were prepared for the new rate when the device restarted;
        // the taps learn the block size here.
        if (changed && now.bufferSize > 0)
            receiver.setBlockSize (now.bufferSize);
    }

    void OutputWatcher::lose (const juce::String& reason)
    {
        waiting = true;
        lastLookMs = juce::Time::getMillisecondCounter();

        diagnostics::append (diagnostics::audioLogName,
                             "--- output lost ---\ntype=" + wanted.type + "\nname=" + wanted.device + "\npair="
                                 + juce::String (wanted.pair) + "\nreason=" + reason + "\n");

        // Nothing is opened in its place. What is left of it is closed, except a device of the
        // pro type: its client library may still call into it from its own threads after the
        // server has gone, so it stays, silent, until the reopen replaces it.
        if (deviceManager.getCurrentAudioDevice() != nullptr && ! isProType (wanted.type))
            deviceManager.closeAudioDevice();

        engine.silenceMeters();
        toast (lostMessage());
    }

    void OutputWatcher::look()
    {
        const auto nowMs = juce::Time::getMillisecondCounter();

        if (probeRun != nullptr)
        {
            auto stage = probeRun->stage.load (std::memory_order_acquire);

            // Overdue: abandoned, unless it answers in the same moment. It keeps its record to
            // itself, and the looking goes on without it.
            if (stage == ProbeRun::running && nowMs - probeRun->startedMs > (uint32_t) timings.probeTimeoutMs)
            {
                hangingLooks->fetch_add (1);

                if (probeRun->stage.compare_exchange_strong (stage, ProbeRun::abandoned, std::memory_order_acq_rel))
                {
                    probeRun = nullptr;
                    diagnostics::append (diagnostics::audioLogName, "--- output look not answering ---\nname=" + wanted.device + "\n");
                }
                else
                {
                    hangingLooks->fetch_sub (1);
                }
            }

            if (stage == ProbeRun::answered)
            {
                const bool present = probeRun->present.load (std::memory_order_relaxed);
                probeRun = nullptr;

                if (present)
                    reopen();

                return;
            }

            if (probeRun != nullptr)
                return;
        }

        if (hangingLooks->load() >= maxHangingLooks)
            return;

        if (nowMs - lastLookMs < (uint32_t) timings.lookMs)
            return;

        lastLookMs = nowMs;
        auto run = std::make_shared<ProbeRun>();
        run->startedMs = nowMs;

        try
        {
            std::thread ([run, hanging = hangingLooks, isPresent = probe, type = wanted.type, device = wanted.device]
                         {
                             run->present.store (isPresent != nullptr && isPresent (type, device), std::memory_order_relaxed);

                             if (int stage = ProbeRun::running;
                                 ! run->stage.compare_exchange_strong (stage, ProbeRun::answered, std::memory_order_acq_rel))
                                 hanging->fetch_sub (1);
                         })
                .detach();

            probeRun = std::move (run);
        }
        catch (const std::system_error&)
        {
            // No thread now; the next look tries again.
        }
    }

    void OutputWatcher::reopen()
    {
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            if (type->getTypeName() == wanted.type)
                type->scanForDevices();

        // What queued up meanwhile is stale, and the first block must start the fade-in: both
        // are asked for before the device can run its first block.
        receiver.resetAllBuffers();
        engine.restartFadeIn();

        // The pro type's server decides the block size; other types are asked for the old one.
        const int bufferSize = isProType (wanted.type) ? 0 : wanted.bufferSize;
        const auto opened = openOutputExactly (deviceManager, wanted.type, wanted.device, bufferSize, wanted.pair);
        auto* device = deviceManager.getCurrentAudioDevice();

        if (opened != wanted.device || deviceManager.getCurrentAudioDeviceType() != wanted.type || ! isRunning (device))
        {
            // Not yet: stay silent and look again.
            if (device != nullptr)
                deviceManager.closeAudioDevice();

            return;
        }

        waiting = false;
        wanted.bufferSize = device->getCurrentBufferSizeSamples();
        wanted.sampleRate = device->getCurrentSampleRate();

        // The taps hear the block size, whatever it is now.
        receiver.setBlockSize (wanted.bufferSize);

        diagnostics::append (diagnostics::audioLogName,
                             "--- output restored ---\ntype=" + wanted.type + "\nname=" + wanted.device + "\npair="
                                 + juce::String (wanted.pair) + "\n" + deviceLines (*device));
        toast (restoredMessage());
    }

    void OutputWatcher::toast (const juce::String& text)
    {
        if (onToast != nullptr)
            onToast (text);
    }
} // namespace output
