// Renders the look of the interface to PNG files, to be judged by eye:
//   tidelark_gallery OUTPUT_FOLDER
// writes strips.png (one strip per role, live and monitor), master.png (the master strip, live
// and monitor), buttons.png (each button class in each state), faders.png (the fader at several
// levels) and gallery.png (all of them); support.png is the support card with its built-in picture,
// and tap.png the tap plug-in's panel as a running mixer has set it.

#include "services/SupportPanel.h"
#include "style/AppLookAndFeel.h"
#include "tap/TapPanel.h"
#include "ui/ChannelStrip.h"
#include "ui/MasterStrip.h"

#include <iostream>

namespace
{
    // Paints the component into an image at scale 1. It needs no window, but the component must
    // have its size by now.
    juce::Image snapshot (juce::Component& c)
    {
        return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
    }

    // The old file is deleted first because juce::FileOutputStream appends to an existing one,
    // which would leave the new picture behind the old data.
    void save (const juce::Image& image, const juce::File& file)
    {
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (image, out);
    }

    // Places the images below each other, as wide as the widest, with a gap after each one, the
    // last included: heights of 100 and 50 with a gap of 8 give 166. The background shows beside
    // narrower rows.
    juce::Image stack (const std::vector<juce::Image>& rows, int gap)
    {
        int w = 0, h = 0;

        for (auto& r : rows)
            w = std::max (w, r.getWidth()), h += r.getHeight() + gap;

        juce::Image out (juce::Image::ARGB, w, h, true);
        juce::Graphics g (out);
        g.fillAll (Palette::pageBackground());
        int y = 0;

        for (auto& r : rows)
        {
            g.drawImageAt (r, 0, y);
            y += r.getHeight() + gap;
        }

        return out;
    }

    // Places the images side by side with a gap around and between them. For widths of 40 and 96
    // and a gap of 10, the second starts at x = 60 and the result is 166 wide; the height is the
    // tallest image plus 20.
    juce::Image row (const std::vector<juce::Image>& items, int gap, juce::Colour background)
    {
        int w = 0, h = 0;

        for (auto& i : items)
            w += i.getWidth() + gap, h = std::max (h, i.getHeight());

        juce::Image out (juce::Image::ARGB, w + gap, h + 2 * gap, true);
        juce::Graphics g (out);
        g.fillAll (background);
        int x = gap;

        for (auto& i : items)
        {
            g.drawImageAt (i, x, gap);
            x += i.getWidth() + gap;
        }

        return out;
    }

    juce::Image strips (UdpReceiver& receiver, MixerEngine& engine, bool live)
    {
        std::vector<juce::Image> images;
        const char* names[] = { u8"未知", u8"人声成品", u8"干声", u8"和声", u8"混响", u8"伴奏", u8"直播总线", u8"监听" };

        for (int role = 0; role <= 7; ++role)
        {
            wire::TapId id {};
            // The live strips use ids 16 higher, so role 3 becomes 19 there and 3 on the monitor
            // side. Otherwise both calls would share the same records in the one receiver.
            id[0] = (uint8_t) (role + (live ? 16 : 0));
            auto* channel = receiver.getOrCreateChannel (id, 2, 48000.0);
            channel->setName (juce::String::fromUTF8 (names[role]));
            channel->role = role;
            channel->isBroadcast = role == 6;
            // Role 0 is the one inactive channel, so the picture also shows how a silent strip
            // looks.
            channel->active = role != 0;
            // The values grow with the role, so neighbouring strips differ: role 7 has a monitor
            // level of -28 dB, a stream level of 4.5 dB and a pan of 0.55.
            channel->monitorDb = -4.0f * (float) role;
            channel->streamDb = 1.5f * (float) role - 6.0f;
            channel->meterDb = -8.0f * (float) role;
            channel->meterLeftDb = -6.0f * (float) role;
            channel->meterRightDb = -7.0f * (float) role - 3.0f;
            channel->pan = -0.5f + 0.15f * (float) role;
            channel->muted = role == 2;
            channel->solo = role == 1;

            ChannelStrip strip (*channel, receiver, engine, live);
            strip.setSize (ChannelStrip::stripWidth, 480);
            // Brings the record's values into the strip, so it has to come before the snapshot.
            // The image outlives the strip, which ends with this pass of the loop.
            strip.refresh();
            images.push_back (snapshot (strip));
        }

        return row (images, 8, Palette::pageBackground());
    }

    /** The master strip: live (compact, no curve) and monitor (full), with the correction on. */
    juce::Image masterStrips (MixerEngine& engine)
    {
        std::vector<juce::Image> images;

        // Must be drawn before the curve is installed below, as the curve stays in the engine from
        // then on.
        MasterStrip live (engine, {}, false, true, true);
        live.setSize (120, 480);
        live.refresh();
        images.push_back (snapshot (live));

        engine.correction.rebuildFilters ({ -6.2f, { FilterSpec { "PK", 1000.0f, 3.0f, 1.0f } } });
        engine.masterMeterLeftDb = -9.0f;
        engine.masterMeterRightDb = -14.0f;
        engine.setCorrectionMaster (true);
        engine.setCorrectionEnabledB (true);

        MasterStrip monitor (engine, [] (float) {}, true, false, false);
        monitor.setSize (120, 480);
        monitor.refresh();
        images.push_back (snapshot (monitor));

        // Built with the same arguments as the first strip, so what differs in the picture comes
        // from the engine's new state.
        MasterStrip liveWithCurve (engine, {}, false, true, true);
        liveWithCurve.setSize (120, 480);
        liveWithCurve.refresh();
        images.push_back (snapshot (liveWithCurve));

        return row (images, 8, Palette::pageBackground());
    }

    juce::Image buttons()
    {
        std::vector<juce::Image> images;
        auto& lf = getAppLookAndFeel();

        // The id becomes the component ID, by which the look and feel can tell the kinds of button
        // apart.
        struct Spec
        {
            const char* id;
            const char* text;
            int w, h;
        };

        const Spec specs[] = { { "save", u8"保存预设", 50, 50 }, { "mode-a", u8"A · 直播", 120, 40 }, { "", u8"确定", 90, 32 } };

        for (auto& spec : specs)
        {
            for (int state = 0; state < 5; ++state) // off, on, hover, down, disabled
            {
                juce::TextButton button (juce::String::fromUTF8 (spec.text));
                button.setComponentID (spec.id);
                button.setLookAndFeel (&lf);
                button.setSize (spec.w, spec.h);
                button.setToggleState (state == 1, juce::dontSendNotification);
                button.setEnabled (state != 4);

                // Leaves 4 pixels on each side, so 50 by 50 becomes 58 by 58 and anything painted
                // slightly past the button's edge is not cut off.
                juce::Image image (juce::Image::ARGB, spec.w + 8, spec.h + 8, true);
                {
                    // The inner block ends the drawing context before the image is put in the
                    // list.
                    juce::Graphics g (image);
                    g.setOrigin (4, 4);
                    // Hover and down are passed in as arguments, because no mouse is involved. On
                    // and disabled are set on the button itself.
                    lf.drawButtonBackground (g, button, {}, state == 2, state == 3);
                    lf.drawButtonText (g, button, state == 2, state == 3);
                }

                images.push_back (image);
                button.setLookAndFeel (nullptr);
            }
        }

        for (bool on : { false, true })
        {
            juce::ToggleButton toggle (juce::String::fromUTF8 (u8"耳机校正"));
            toggle.setLookAndFeel (&lf);
            toggle.setSize (110, 32);
            toggle.setToggleState (on, juce::dontSendNotification);
            images.push_back (snapshot (toggle));
            toggle.setLookAndFeel (nullptr);
        }

        return row (images, 6, juce::Colour (0xFF1B1A1A));
    }

    juce::Image faders()
    {
        std::vector<juce::Image> images;

        // Covers both ends of the range, -60 and 12, as well as 0 and steps between them.
        for (double db : { -60.0, -36.0, -12.0, -6.0, 0.0, 6.0, 12.0 })
        {
            LogFader fader;
            fader.configureAsLevelFader (db);
            fader.setLookAndFeel (&getAppLookAndFeel());
            fader.setSize (40, 300);
            images.push_back (snapshot (fader));
            fader.setLookAndFeel (nullptr);
        }

        juce::Slider pan;
        pan.setSliderStyle (juce::Slider::LinearHorizontal);
        pan.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        pan.setRange (-1.0, 1.0, 0.01);
        // On a range from -1 to 1 this puts the thumb at (0.3 + 1) / 2 = 65 % of the way.
        pan.setValue (0.3);
        pan.setLookAndFeel (&getAppLookAndFeel());
        pan.setSize (96, 22);
        images.push_back (snapshot (pan));
        pan.setLookAndFeel (nullptr);

        return row (images, 10, Palette::pageBackground());
    }

    juce::Image supportCard()
    {
        // No size is set here, so the card has to give itself one when it is constructed.
        SupportPanel card;
        card.setLookAndFeel (&getAppLookAndFeel());
        // A row with a single image serves as a frame of 16 pixels.
        const auto image = row ({ snapshot (card) }, 16, Palette::pageBackground());
        card.setLookAndFeel (nullptr);
        return image;
    }

    /** The tap's panel while a mixer (a socket here) is alive and has set the stream gain to -6 dB. */
    juce::Image tapPanel()
    {
        // Declared before the link and the panel, so the panel is destroyed first, then the link,
        // and the socket last.
        juce::DatagramSocket mixer (false);
        // Port 0 lets the system pick a free one, so a mixer that is running does not get in the
        // way. The link is then given that port.
        mixer.bindToPort (0, "127.0.0.1");

        tap::TapSettings settings;
        settings.id = tap::TapSettings::makeRandomId();
        settings.name = juce::String::fromUTF8 (u8"人声成品");
        TapLink link (settings, { mixer.getBoundPort(), mixer.getBoundPort() });
        link.start();

        auto tell = [&] (const juce::String& text) { mixer.write ("127.0.0.1", link.getControlPort(), text.toRawUTF8(), (int) text.getNumBytesAsUTF8()); };
        // The first message makes the mixer count as alive, the second sets the gain.
        tell ("APPALIVE");
        tell (wire::makeStreamGainMessage (wire::idToText (settings.id), -6.0));

        // The messages arrive on the link's side in their own time, so this waits for both
        // effects, for at most 100 x 10 ms = 1 second. After that the panel is drawn in whatever
        // state was reached. The limit of -5 avoids comparing the gain with exactly -6.
        for (int i = 0; i < 100 && ! (link.isMixerAlive() && link.getEngine().getTargetGainDb() < -5.0f); ++i)
            juce::Thread::sleep (10);

        TapPanel panel (link);
        // Gives the panel's own updates 100 ms of the message loop to show the state of the link.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        return snapshot (panel);
    }
} // namespace

int main (int argc, char** argv)
{
    // Has to outlive the components, images and message loop used below, so it is created first.
    juce::ScopedJuceInitialiser_GUI juce;
    // getChildFile() accepts an absolute path as well and then ignores the working directory.
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile (argc > 1 ? argv[1] : "gallery");
    folder.createDirectory();

    // One receiver and one engine serve all the strips, so what one picture changes in them is
    // still there for the next.
    UdpReceiver receiver ({}, false);
    MixerEngine engine (receiver);

    const auto live = strips (receiver, engine, true);
    const auto monitor = strips (receiver, engine, false);
    const auto allStrips = stack ({ live, monitor }, 8);
    // Comes after the channel strips, because it leaves the correction switched on in the shared
    // engine.
    const auto masters = masterStrips (engine);
    const auto allButtons = buttons();
    const auto allFaders = faders();

    save (allStrips, folder.getChildFile ("strips.png"));
    save (allButtons, folder.getChildFile ("buttons.png"));
    save (allFaders, folder.getChildFile ("faders.png"));
    save (masters, folder.getChildFile ("master.png"));
    // Reuses the images made above, so the combined picture shows exactly what the single files
    // show.
    save (stack ({ allStrips, masters, allButtons, allFaders }, 12), folder.getChildFile ("gallery.png"));
    save (supportCard(), folder.getChildFile ("support.png"));
    save (tapPanel(), folder.getChildFile ("tap.png"));

    std::cout << "wrote " << folder.getFullPathName() << "/{strips,master,buttons,faders,gallery,support,tap}.png" << std::endl;
    return 0;
}
