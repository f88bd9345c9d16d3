#include "app/MainWindow.h"

MainWindow::MainWindow (const juce::String& title, juce::Component* content)
    : juce::DocumentWindow (title, juce::Colour (backgroundArgb), juce::DocumentWindow::allButtons)
{
    setResizable (true, true);
    setResizeLimits (900, 480, 2400, 1400);
    setContentOwned (content, true);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
}

void MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

void MainWindow::focusGained (FocusChangeType)
{
    // The window itself wants the focus (it is a top-level window), so without this the key
    // presses would stop here and never reach the content.
    if (auto* content = getContentComponent())
        content->grabKeyboardFocus();
}
