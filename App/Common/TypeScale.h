#pragma once
// The window's type scale: the heights texts are drawn at, the pitch and
// margins they are laid out by, and the legibility floor of Han, kana and
// Hangul text on screens of low pixel density. Every size rule of the
// screens lives here.
//
// Heights are the toolkit's (a face's ascent plus descent); the em they give
// depends on the face (FaceSize: 13 is an em of 11.64 px in Arial, 13 px in
// the Han, kana and Hangul faces).

namespace qvl::type
{
// Text and headings, and at most the buttons' captions.
inline constexpr float textHeight = 13.0f;
// The steps and version lines of Chinese and Japanese.
inline constexpr float smallHanKanaHeight = 10.0f;
// The language list's pop-up items and its closed box (at most).
inline constexpr float popupMenuHeight = 17.0f;
inline constexpr float comboBoxHeight = 16.0f;
// A caption takes at most this share of its button's height.
inline constexpr float captionShare = 0.8f;

// A line set narrower than its natural width keeps at least this share of
// it; a text that would need more is broken into more lines instead.
inline constexpr float leastSqueeze = 0.9f;

// The box a line of the step lists is given, and the gap between two steps.
inline constexpr float linePitch = 16.0f;
inline constexpr float stepGap = 3.0f;

// Margins: the window's edge, the body under a heading, the version lines,
// and the column beside the warning image; the right margins of the steps
// and of the ready screen's instruction.
inline constexpr float edge = 20.0f;
inline constexpr float bodyIndent = 40.0f;
inline constexpr float versionIndent = 60.0f;
inline constexpr float besideImage = 105.0f;
inline constexpr float stepRightMargin = 15.0f;
inline constexpr float startRightMargin = 20.0f;
inline constexpr float versionGap = 5.0f;

// The warning image's place, and the widgets' sizes and places.
inline constexpr int imageX = 20, imageY = 15, imageSize = 64;
inline constexpr int buttonWidth = 100, buttonHeight = 20, buttonSpacing = 110;
inline constexpr int buttonRight = 120, buttonBottom = 40; // from the window's right and bottom edges
inline constexpr int barHeight = 20, barPitch = 30;
// Text ink keeps this far above the button row, across the window's width.
inline constexpr int buttonClearance = 3;

// The legibility floor: below this screen scale, Han, kana and Hangul text
// is drawn with an em of at least floorEm pixels and at least floorBlankRows
// blank pixel rows between the lines of one text. The design's sizes were
// chosen for a screen of twice the density, where they stay.
inline constexpr double designScale = 2.0;
inline constexpr float floorEm = 12.0f;
inline constexpr int floorBlankRows = 2;

// The size a text is drawn at: the toolkit's height, and the space added
// between two of its lines beyond that height.
// The ascent plus descent, in ems, of the language table's Han, kana and
// Hangul faces, which their stand-ins are given (FaceSize).
inline constexpr float hanKanaHangulLineHeight = 1.0f;

struct TextSize
{
    float height = textHeight;
    float leading = 0.0f;

    bool operator== (const TextSize&) const = default;
};

// A text of the design's height, in a face whose ascent plus descent is
// lineHeightEms (1 for the Han, kana and Hangul faces, 0 when unknown, taken
// as 1), on a screen of the given scale (device pixels per logical pixel).
// hanKanaHangul: the text is in one of those scripts.
TextSize textSize (float designHeight, float lineHeightEms, bool hanKanaHangul, double screenScale);

// How far a screen's texts are moved up so that their lines end
// buttonClearance above the buttons' row (at buttonTop): by what they
// overrun, and the first line's ink no higher than the warning image's top.
float liftClearOfButtons (float textBottom, float buttonTop);
} // namespace qvl::type
