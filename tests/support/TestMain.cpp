// Test entry: runs GoogleTest with the toolkit initialised (message manager,
// no window), so components can paint into images without a display.

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    // No display at all: with DISPLAY unset the toolkit would try ":0",
    // which may be the private display of a window test running alongside
    // and vanish under us. No X server answers this one.
    ::setenv ("DISPLAY", ":999999", 1);
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
