#pragma once
// How the screen sets a text in its box. The toolkit's fitted text is kept
// where it reads well; where it would not, the text is set here: a forced
// break that falls where the line has already wrapped adds no line, no line
// but the first holds a single word of a sentence of several, and lines may
// be set apart by a leading of their own (the legibility floor of
// TypeScale).

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace qvl::text
{
// Han (with the CJK punctuation and full-width forms) and kana: scripts
// written without spaces, where a line may break between any two characters.
bool isHanOrKana (juce::juce_wchar c);
// The same, or Hangul.
bool isHanKanaOrHangul (juce::juce_wchar c);
// Marks that belong to the character before them (no break before) and after
// them (no break after).
bool closesBefore (juce::juce_wchar c);
bool opensAfter (juce::juce_wchar c);

// One character of a paragraph set on one line at its natural width.
struct Piece
{
    juce::juce_wchar c = 0;
    float left = 0.0f, right = 0.0f;
};

// Where a line may start: after spaces, and between two characters of which
// one is Han or kana, unless a mark binds them.
bool mayBreakBefore (const std::vector<Piece>& pieces, size_t i);

// The first piece of each line of the paragraph: each line as full as the
// width allows, broken where mayBreakBefore allows (a word wider than a line
// where it must be); no line starts with a space.
std::vector<size_t> lineStarts (const std::vector<Piece>& pieces, float width);

// Moves the last word of a line down to the line below where that one would
// hold a single word of a paragraph of several, as long as the line above
// keeps two words and the one below still fits the width.
void keepWordsTogether (const std::vector<Piece>& pieces, std::vector<size_t>& starts, float width);

// Han and kana: a paragraph's last line of fewer than three characters (its
// closing marks not counted) takes characters from the line above, where
// they fit and that line keeps three.
void keepLastLineFull (const std::vector<Piece>& pieces, std::vector<size_t>& starts, float width);

// The words of a piece of text, as runs of non-space characters.
int wordCount (const juce::String& text);

// A forced break after this text ends a sentence (or a line of its own):
// it stays even where the line before it wrapped.
bool endsSentence (const juce::String& text);
// Two parts of a text joined where their forced break is dropped: with a
// space, except between Han or kana.
juce::String joinAtBreak (const juce::String& before, const juce::String& after);

// The paragraphs of a text, split at its forced breaks; a break at the end
// closes the last line and starts none.
juce::StringArray paragraphsOf (const juce::String& text);

// Adds the text, top-left in the box, as the screen draws it. maxLines as
// the toolkit takes it (a text of one line is squeezed down to minimumScale
// before anything is cut); leading: pixels added between two lines.
void addScreenText (juce::GlyphArrangement& glyphs, const juce::Font& font, const juce::String& text,
                    juce::Rectangle<float> box, int maxLines, float minimumScale, float leading);
} // namespace qvl::text
