/*
 * Shows the tap's name, role, mixer lamp and stream gain, and lets the user edit the first two.
 * The link holds the real settings: an edit fetches them, changes one field and hands the whole
 * set back through setSettings(). In the other direction timerCallback() polls the link, updates
 * the two fields and keeps the last lamp, gain and role in members, and paint() draws from those.
 */
#include "tap/TapPanel.h"

#include "platform/Utf8.h"
#include "style/AppLookAndFeel.h"
#include "style/Icons.h"
#include "style/Palette.h"
#include "style/Roles.h"

namespace
{
    constexpr int rowX = 20, labelWidth = 56, rowHeight = 30;
    constexpr int nameY = 62, roleY = 102;
} // namespace

TapPanel::TapPanel (TapLink& l) : link (l)
{
    setLookAndFeel (&lookAndFeel.get());

    for (auto* label : { &nameLabel, &roleLabel })
    {
        label->setFont (juce::Font (14.0f));
        label->setColour (juce::Label::textColourId, Palette::textDim());
        addAndMakeVisible (*label);
    }

    nameLabel.setText (utf8 (u8"名称"), juce::dontSendNotification);
    roleLabel.setText (utf8 (u8"角色"), juce::dontSendNotification);

    nameEditor.setFont (juce::Font (15.0f));
    nameEditor.setColour (juce::TextEditor::backgroundColourId, Palette::field());
    nameEditor.setColour (juce::TextEditor::outlineColourId, Palette::outline());
    nameEditor.setColour (juce::TextEditor::focusedOutlineColourId, Palette::accent());
    nameEditor.setColour (juce::TextEditor::textColourId, Palette::text());
    nameEditor.setInputRestrictions (64);
    nameEditor.setText (link.getSettings().name, false);
    nameEditor.onReturnKey = [this] { applyName(); };
    nameEditor.onFocusLost = [this] { applyName(); };
    addAndMakeVisible (nameEditor);

    // Item ids are the role numbers themselves, so getSelectedId() needs no mapping; ComboBox
    // keeps 0 for no selection, hence the start at 1.
    for (int r = 1; r <= tap::monitorOnlyRole; ++r)
        roleBox.addItem (roleEntry (r), r);

    roleBox.setSelectedId (link.getSettings().role, juce::dontSendNotification);
    roleBox.onChange = [this] { applyRole(); };
    addAndMakeVisible (roleBox);

    setSize (width, height);
    // Run once by hand so that the first paint shows the link's state, not the members' defaults.
    timerCallback();
    startTimer (33);
}

TapPanel::~TapPanel()
{
    stopTimer();
    // The shared look and feel is held by a member, which goes before the Component base does, so
    // the component lets go of it here.
    setLookAndFeel (nullptr);
}

juce::String TapPanel::roleEntry (int r)
{
    switch (r)
    {
        case 1:
        case 2:
        case 3: return roles::label (r) + " " + juce::String (r);
        case tap::broadcastRole: return roles::label (r) + utf8 (u8" · 直播总线");
        case tap::monitorOnlyRole: return roles::label (r) + utf8 (u8" · 仅监听");
        default: return roles::label (r);
    }
}

void TapPanel::applyName()
{
    auto settings = link.getSettings();
    const auto name = tap::TapSettings::cleanName (nameEditor.getText());

    // Return and then loss of focus both end up here; the second call finds the name unchanged and
    // announces nothing.
    if (name != settings.name)
    {
        settings.name = name;
        link.setSettings (settings);
    }
}

void TapPanel::applyRole()
{
    auto settings = link.getSettings();

    // 0 means nothing is selected and must not reach the settings as a role.
    if (const int chosen = roleBox.getSelectedId(); chosen > 0 && chosen != settings.role)
    {
        settings.role = chosen;
        link.setSettings (settings);
    }
}

void TapPanel::timerCallback()
{
    const auto settings = link.getSettings();
    const bool alive = link.isMixerAlive();
    const float gain = link.getEngine().getTargetGainDb();

    // An open popup is left alone while the user is choosing. The silent update keeps applyRole()
    // from running for a change that came from the link.
    if (! roleBox.isPopupActive() && roleBox.getSelectedId() != settings.role)
        roleBox.setSelectedId (settings.role, juce::dontSendNotification);

    // While the user types, the link still has the old name; copying it in would wipe the typing
    // at the next tick.
    if (! nameEditor.hasKeyboardFocus (true))
    {
        if (nameEditor.getText() != settings.name)
            nameEditor.setText (settings.name, false);

        nameEditor.setTextToShowWhenEmpty (link.getDisplayName(), Palette::textDim().withAlpha (0.6f));
    }

    // The gain is compared with the last one kept for painting, not the last one polled, so small
    // steps add up: two of 0.004 dB make 0.008 and repaint.
    if (alive != mixerAlive || std::abs (gain - gainDb) > 0.005f || settings.role != role)
    {
        mixerAlive = alive;
        gainDb = gain;
        role = settings.role;
        repaint();
    }
}

//==============================================================================
void TapPanel::paint (juce::Graphics& g)
{
    g.fillAll (Palette::pageBackground());
    drawPanelBackground (g, getLocalBounds().toFloat().reduced (6.0f), 10.0f);

    // The title, with the role's icon in its colour.
    const auto colour = roles::colour (role);
    drawRoleIcon (role, g, { (float) rowX, 18.0f, 20.0f, 20.0f }, colour);
    g.setColour (Palette::text());
    g.setFont (juce::Font (17.0f, juce::Font::bold));
    g.drawText ("TideLark Tap", rowX + 28, 14, 180, 28, juce::Justification::centredLeft);

    // The mixer lamp, with its word.
    const juce::Rectangle<float> lamp ((float) getWidth() - 92.0f, 24.0f, 9.0f, 9.0f);
    g.setColour (juce::Colour (0xFF0B0B0B));
    g.fillEllipse (lamp.expanded (4.0f));
    g.setColour (mixerAlive ? Palette::green() : juce::Colour (0xFF262626));
    g.fillEllipse (lamp);
    g.setColour (Palette::textDim());
    g.setFont (juce::Font (13.0f));
    g.drawText (mixerAlive ? utf8 (u8"混音器在线") : utf8 (u8"混音器离线"), (int) lamp.getRight() + 8, 14, 80, 28,
                juce::Justification::centredLeft);

    // The stream gain the mixer set.
    const int gainY = roleY + rowHeight + 14;
    // gainY is 102 + 30 + 14 = 146, so the row ends at 176 of the 200 px height.
    g.setColour (Palette::textDim());
    g.setFont (juce::Font (14.0f));
    g.drawText (utf8 (u8"直播增益"), rowX, gainY, labelWidth + 20, rowHeight, juce::Justification::centredLeft);
    g.setColour (Palette::gold());
    g.setFont (juce::Font (20.0f, juce::Font::bold));
    g.drawText (juce::String (gainDb, 1) + " dB", rowX + labelWidth + 20, gainY, 160, rowHeight, juce::Justification::centredLeft);
}

void TapPanel::resized()
{
    // At the panel's 360 px width, fieldX is 76 and fieldWidth 264, leaving a right margin of
    // rowX.
    const int fieldX = rowX + labelWidth, fieldWidth = getWidth() - fieldX - rowX;
    nameLabel.setBounds (rowX, nameY, labelWidth, rowHeight);
    nameEditor.setBounds (fieldX, nameY, fieldWidth, rowHeight);
    roleLabel.setBounds (rowX, roleY, labelWidth, rowHeight);
    roleBox.setBounds (fieldX, roleY, fieldWidth, rowHeight);
}
