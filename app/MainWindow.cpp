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
