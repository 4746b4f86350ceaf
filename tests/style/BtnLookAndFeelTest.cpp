// The button face: the rounded outline, which corners stay square, the size
// below which nothing is drawn, and the stops of the gradient.

#include "StyleTestSupport.h"

#include "Common/CustomLookAndFeel.h"

namespace
{
using qvl::test::colourDistance;

// A marker colour that the faces under test do not contain, so a pixel that still equals it was
// left alone by the drawing.
const juce::Colour unpainted (0xFFFF00FF);
const juce::Colour restColour (0xFFEAEAEA);

class BtnLookAndFeelTest : public qvl::test::StyleTest
{
protected:
    // Give the button its size before calling this, because the image is made exactly as large as
    // the button. The highlighted argument stays false, so only the base colour, the pressed state
    // and the connected edges vary.
    juce::Image paintFace (juce::Button& button, juce::Colour colour, bool down)
    {
        auto image = qvl::test::filledImage (button.getWidth(), button.getHeight(), unpainted);
        juce::Graphics g (image);
        look.drawButtonBackground (g, button, colour, false, down);
        return image;
    }

    BtnLookAndFeel look;
};

TEST (RoundedPath, EachFlagRoundsItsOwnCorner)
{
    struct Case
    {
        const char* name;
        bool topLeft, topRight, bottomLeft, bottomRight;
    };
    const Case cases[] = {
        { "none", false, false, false, false },       { "all", true, true, true, true },
        { "top-left", true, false, false, false },    { "top-right", false, true, false, false },
        { "bottom-left", false, false, true, false }, { "bottom-right", false, false, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::Path path;
        // The outline spans x 10 to 110 and y 20 to 60 with radius 8. The probe (10.5, 20.5) is
        // 7.5 away from the arc's centre (18, 28) on both axes, about 10.6 in a straight line, so
        // rounding that corner leaves it outside.
        qvl::style::createRoundedPath (path, 10.0f, 20.0f, 100.0f, 40.0f, 8.0f, c.topLeft, c.topRight,
                                       c.bottomLeft, c.bottomRight);
        // A point just inside a corner lies inside the path only while the
        // corner is square.
        EXPECT_EQ (path.contains (10.5f, 20.5f), ! c.topLeft);
        EXPECT_EQ (path.contains (109.5f, 20.5f), ! c.topRight);
        EXPECT_EQ (path.contains (10.5f, 59.5f), ! c.bottomLeft);
        EXPECT_EQ (path.contains (109.5f, 59.5f), ! c.bottomRight);
        EXPECT_TRUE (path.contains (60.0f, 40.0f));
        // Rounding must not shrink the bounds, since the straight parts still touch all four
        // edges.
        EXPECT_EQ (path.getBounds(), juce::Rectangle<float> (10.0f, 20.0f, 100.0f, 40.0f));
    }
}

TEST_F (BtnLookAndFeelTest, RestingButtonHasFullyRoundedEndsAndItsOutline)
{
    juce::TextButton button;
    button.setSize (100, 20);
    // The indents take one pixel off the height: 20 - 1 = 19, and half of that is 9.5. The centre
    // of pixel (0, 3) is about 11.5 from the left arc's centre (10, 10), beyond the arc and its
    // outline.
    const auto image = paintFace (button, restColour, false);

    // Corner size 9.5, half the height after the indents: the corners and
    // the ends' upper and lower parts stay clear.
    for (const auto& p : { juce::Point<int> (1, 1), juce::Point<int> (98, 1), juce::Point<int> (1, 18),
                           juce::Point<int> (98, 18), juce::Point<int> (0, 3), juce::Point<int> (0, 16),
                           juce::Point<int> (99, 3), juce::Point<int> (99, 16) })
        EXPECT_EQ (image.getPixelAt (p.x, p.y), unpainted) << p.toString();
    // These points lie where the shape reaches furthest: the middle of each round end, the middle
    // of the top and bottom rows, and one point inside the left end.
    for (const auto& p : { juce::Point<int> (0, 10), juce::Point<int> (99, 10), juce::Point<int> (50, 0),
                           juce::Point<int> (50, 19), juce::Point<int> (5, 10) })
        EXPECT_NE (image.getPixelAt (p.x, p.y), unpainted) << p.toString();
    // The outline, one pixel wide along the top, in the colour darkened by 0.7.
    EXPECT_LE (colourDistance (image.getPixelAt (50, 0), restColour.darker (0.7f)), 2);
}

TEST_F (BtnLookAndFeelTest, ConnectedSidesKeepTheirCornersSquare)
{
    using TB = juce::Button;
    struct Case
    {
        const char* name;
        int edges;
        // Here true means a square corner, the opposite of the flags in the RoundedPath test.
        bool topLeft, topRight, bottomLeft, bottomRight;
    };
    // A connected side squares both of its corners, and the flags add up: left and top together
    // leave only the bottom right corner round.
    const Case cases[] = {
        { "none", 0, false, false, false, false },
        { "left", TB::ConnectedOnLeft, true, false, true, false },
        { "right", TB::ConnectedOnRight, false, true, false, true },
        { "top", TB::ConnectedOnTop, true, true, false, false },
        { "bottom", TB::ConnectedOnBottom, false, false, true, true },
        { "left and top", TB::ConnectedOnLeft | TB::ConnectedOnTop, true, true, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::TextButton button;
        button.setSize (100, 20);
        button.setConnectedEdges (c.edges);
        const auto image = paintFace (button, restColour, false);
        // The outermost pixel of a corner is painted only when that corner is square, so one pixel
        // per corner is enough to tell.
        EXPECT_EQ (image.getPixelAt (0, 0) != unpainted, c.topLeft);
        EXPECT_EQ (image.getPixelAt (99, 0) != unpainted, c.topRight);
        EXPECT_EQ (image.getPixelAt (0, 19) != unpainted, c.bottomLeft);
        EXPECT_EQ (image.getPixelAt (99, 19) != unpainted, c.bottomRight);
    }
}

TEST_F (BtnLookAndFeelTest, NothingIsDrawnWhenTheFaceIsNoLargerThanItsOutline)
{
    struct Case
    {
        int width, height;
        bool drawn;
    };
    // Each dimension is judged after the one-pixel indent against an outline of 1: 2 - 1 = 1 is
    // not larger, so nothing appears, while 3 - 1 = 2 is drawn. One dimension that is too small is
    // enough to suppress the face.
    const Case cases[] = {
        { 100, 20, true }, { 2, 20, false }, { 3, 20, true }, { 100, 2, false }, { 100, 3, true }, { 1, 1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + "x" + juce::String (c.height));
        juce::TextButton button;
        button.setSize (c.width, c.height);
        const auto image = paintFace (button, restColour, false);
        EXPECT_EQ (! qvl::test::allPixelsAre (image, unpainted), c.drawn);
    }

    // Called directly: a face of no size, whatever the outline.
    struct Direct
    {
        float width, height, outline;
    };
    // The first two rows equal their outline. In the last two the size is larger than the negative
    // outline (0 > -1 and -5 > -10), so comparing with the outline alone would let them through; a
    // size of zero or less has to be refused by itself.
    const Direct direct[] = { { 1.0f, 50.0f, 1.0f }, { 50.0f, 1.0f, 1.0f }, { 0.0f, 50.0f, 0.0f },
                              { 50.0f, 0.0f, -1.0f }, { -5.0f, 50.0f, -10.0f } };
    for (const auto& d : direct)
    {
        // The image leaves room around the face at (2, 2), so stray drawing beside it would be
        // noticed too. The inner scope ends the drawing context before the pixels are read.
        auto image = qvl::test::filledImage (60, 60, unpainted);
        {
            juce::Graphics g (image);
            BtnLookAndFeel::drawBackground (g, 2.0f, 2.0f, d.width, d.height, restColour, d.outline, -1.0f, false,
                                            false, false, false, false);
        }
        EXPECT_TRUE (qvl::test::allPixelsAre (image, unpainted)) << d.width << "x" << d.height << " / " << d.outline;
    }
}

TEST_F (BtnLookAndFeelTest, GradientStopsAtRestAndPressed)
{
    const juce::Colour blue (0xFF2060A0);
    struct Case
    {
        const char* name;
        juce::Colour colour;
        bool down;
        juce::Colour top, middle, bottom;
    };
    const juce::Colour white (0xFFFFFFFF);
    const juce::Colour pressedTop (0xFFB9C8F0), pressedMiddle (0xFF529CE7), pressedBottom (0xFF8CDEFD);
    // At rest only the middle stop follows the button's colour, between two white ends. Pressed,
    // the three stops are fixed, which is why grey and blue expect the same values.
    const Case cases[] = {
        { "window grey at rest", restColour, false, white, restColour.darker (0.2f), white },
        { "blue at rest", blue, false, white, blue.darker (0.2f), white },
        { "window grey pressed", restColour, true, pressedTop, pressedMiddle, pressedBottom },
        { "blue pressed", blue, true, pressedTop, pressedMiddle, pressedBottom },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Square corners and a tall face, so rows near the ends and the
        // middle sample the stops themselves.
        auto image = qvl::test::filledImage (100, 400, unpainted);
        {
            juce::Graphics g (image);
            BtnLookAndFeel::drawBackground (g, 0.0f, 0.0f, 100.0f, 400.0f, c.colour, 1.0f, 0.0f, false, false,
                                            false, false, c.down);
        }
        // Rows 1 and 398 are the first and last inside the one-pixel outline. The steepest
        // channel, red in the blue case, falls from 255 to about 26 over some 200 rows, little
        // more than 1 per row, so a tolerance of 3 covers being a row or two away from a stop.
        EXPECT_LE (colourDistance (image.getPixelAt (50, 1), c.top), 3);
        EXPECT_LE (colourDistance (image.getPixelAt (50, 200), c.middle), 3);
        EXPECT_LE (colourDistance (image.getPixelAt (50, 398), c.bottom), 3);
    }
}
} // namespace
