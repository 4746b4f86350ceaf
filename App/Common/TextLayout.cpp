/*
 * Sets a text's glyphs in a box. addScreenText first lets the toolkit fit the text and keeps that
 * result if readsWell accepts it. Otherwise it lays each paragraph on one endless line, turns the
 * glyphs into pieces and picks the index where each line starts: lineStarts fills the lines
 * greedily, then keepWordsTogether and keepLastLineFull shift those starts in place, in that
 * order. The chosen ranges are finally moved from the endless line into the box, so piece indexes
 * and glyph indexes must stay the same.
 */
#include "Common/TextLayout.h"

#include "Common/TypeScale.h"

#include <algorithm>

namespace qvl::text
{
namespace
{
bool isSpace (juce::juce_wchar c)
{
    return juce::CharacterFunctions::isWhitespace (c);
}

bool inRange (juce::juce_wchar c, juce::juce_wchar first, juce::juce_wchar last)
{
    return c >= first && c <= last;
}

// The lines of a text as the toolkit laid them out: runs of glyphs on one
// baseline, as characters, with the width their ink takes.
struct ToolkitLine
{
    juce::String text;
    float width = 0.0f;
};

// Groups consecutive glyphs by exactly equal baseline, so the arrangement must list its glyphs
// line by line. The inner loop starts by comparing a glyph with itself, so each pass takes at
// least one glyph and the outer loop ends.
std::vector<ToolkitLine> toolkitLines (juce::GlyphArrangement& glyphs)
{
    std::vector<ToolkitLine> lines;
    const int n = glyphs.getNumGlyphs();
    for (int start = 0; start < n;)
    {
        ToolkitLine line;
        int end = start, first = -1, last = -1;
        for (; end < n && glyphs.getGlyph (end).getBaselineY() == glyphs.getGlyph (start).getBaselineY(); ++end)
        {
            line.text += juce::String::charToString (glyphs.getGlyph (end).getCharacter());
            if (! glyphs.getGlyph (end).isWhitespace())
            {
                first = first < 0 ? end : first;
                last = end;
            }
        }
        // Measured from the first to the last inked glyph, so spaces at either end do not count; a
        // line of spaces keeps width 0.
        if (first >= 0)
            line.width = glyphs.getGlyph (last).getRight() - glyphs.getGlyph (first).getLeft();
        lines.push_back (line);
        start = end;
    }
    return lines;
}

bool holdsHanOrKana (const juce::String& text)
{
    for (auto c : text)
        if (isHanOrKana (c))
            return true;
    return false;
}

// The toolkit's lines read well: none squeezed below leastSqueeze, no empty
// line between two of text, no line with a single word of a paragraph of
// several, none that starts with a mark closing the line before, and no word
// broken at its hyphen (a product name among them).
bool readsWell (const std::vector<ToolkitLine>& lines, const juce::StringArray& paragraphs, const juce::Font& font)
{
    int lastInked = -1;
    for (int i = 0; i < (int) lines.size(); ++i)
    {
        const auto line = lines[(size_t) i].text.trim();
        if (line.isEmpty())
            continue;
        // Blank lines do not update lastInked, so a gap in the indexes means one lies between two
        // lines of text. Blank lines before the first or after the last inked line pass.
        if (lastInked >= 0 && lastInked < i - 1)
            return false;
        if (line.endsWithChar ('-') && i + 1 < (int) lines.size())
            return false;
        lastInked = i;
        // A lone word is accepted where it is a whole paragraph, such as a path on its own line.
        // Han and kana have no spaces, so a full line of them counts as one word and must be
        // exempt.
        if (wordCount (line) == 1 && ! holdsHanOrKana (line) && ! paragraphs.contains (line))
            return false;
        if (i > 0 && closesBefore (line[0]))
            return false;
        // With leastSqueeze at 0.9, a line whose natural width is 200 px is refused once its ink
        // is narrower than 180 px.
        if (lines[(size_t) i].width < qvl::type::leastSqueeze * font.getStringWidthFloat (line))
            return false;
    }
    return true;
}

// What follows a forced break can flow on after the text before it: not a
// line of its own such as a path, one word that breaks nowhere.
bool flowsOn (const juce::String& paragraph)
{
    return wordCount (paragraph) > 1 || holdsHanOrKana (paragraph);
}

// Trailing spaces are left out, since they may hang past the box without being seen; leading ones
// count. A range that is empty or all spaces has width 0.
float widthOf (const std::vector<Piece>& pieces, size_t start, size_t end)
{
    while (end > start && isSpace (pieces[end - 1].c))
        --end;
    return end > start ? pieces[end - 1].right - pieces[start].left : 0.0f;
}

// A range that begins inside a word counts that remainder as a word, which matters where
// lineStarts had to cut a word wider than the line.
int wordsIn (const std::vector<Piece>& pieces, size_t start, size_t end)
{
    int words = 0;
    for (size_t i = start; i < end; ++i)
        if (! isSpace (pieces[i].c) && (i == start || isSpace (pieces[i - 1].c)))
            ++words;
    return words;
}

bool hanOrKanaIn (const std::vector<Piece>& pieces, size_t start, size_t end)
{
    for (size_t i = start; i < end; ++i)
        if (isHanOrKana (pieces[i].c))
            return true;
    return false;
}

// Makes one piece per glyph, spaces included, in the same order. addScreenText relies on this when
// it passes piece indexes to addLine as glyph indexes, so no glyph may be skipped or merged here.
std::vector<Piece> piecesOf (juce::GlyphArrangement& line)
{
    std::vector<Piece> pieces;
    for (int i = 0; i < line.getNumGlyphs(); ++i)
    {
        const auto& g = line.getGlyph (i);
        pieces.push_back ({ g.getCharacter(), g.getLeft(), g.getRight() });
    }
    return pieces;
}
} // namespace

bool isHanOrKana (juce::juce_wchar c)
{
    return inRange (c, 0x2E80, 0x2FDF)      // radicals
           || inRange (c, 0x3000, 0x30FF)   // CJK punctuation, hiragana, katakana
           || inRange (c, 0x31F0, 0x31FF)   // katakana extensions
           || inRange (c, 0x3400, 0x4DBF)   // Han extension A
           || inRange (c, 0x4E00, 0x9FFF)   // Han
           || inRange (c, 0xF900, 0xFAFF)   // compatibility ideographs
           || inRange (c, 0xFF00, 0xFFEF)   // full-width forms
           || inRange (c, 0x20000, 0x3FFFF); // Han extensions
}

// Hangul is kept out of isHanOrKana because it is written with spaces: mayBreakBefore then breaks
// Korean text at its spaces, as it does Latin text.
bool isHanKanaOrHangul (juce::juce_wchar c)
{
    return isHanOrKana (c) || inRange (c, 0x1100, 0x11FF) || inRange (c, 0x3130, 0x318F) || inRange (c, 0xAC00, 0xD7AF);
}

// Besides closing punctuation and brackets, the set holds the small kana, the kana iteration marks
// and the long vowel mark, which should not begin a line either.
bool closesBefore (juce::juce_wchar c)
{
    static const juce::String marks (juce::CharPointer_UTF32 (
        L".,:;!?)]}%\u3001\u3002\u3009\u300B\u300D\u300F\u3011\u3015\u30FC\u309D\u309E\u30FD\u30FE\uFF01\uFF09\uFF0C"
        L"\uFF0E\uFF1A\uFF1B\uFF1F\uFF3D\uFF5D\u3041\u3043\u3045\u3047\u3049\u3063\u3083\u3085\u3087\u30A1\u30A3"
        L"\u30A5\u30A7\u30A9\u30C3\u30E3\u30E5\u30E7"));
    return marks.containsChar (c);
}

bool opensAfter (juce::juce_wchar c)
{
    static const juce::String marks (juce::CharPointer_UTF32 (L"([{\u3008\u300A\u300C\u300E\u3010\u3014\uFF08\uFF3B\uFF5B"));
    return marks.containsChar (c);
}

bool mayBreakBefore (const std::vector<Piece>& pieces, size_t i)
{
    if (i == 0 || i >= pieces.size())
        return false;
    const auto before = pieces[i - 1].c, here = pieces[i].c;
    if (isSpace (here))
        return false;
    // The order of the tests matters. A space allows a break even in front of a closing mark,
    // while the mark test must precede the script test, because full-width punctuation also counts
    // as Han or kana.
    if (isSpace (before))
        return true;
    if (closesBefore (here) || opensAfter (before))
        return false;
    return isHanOrKana (before) || isHanOrKana (here);
}

std::vector<size_t> lineStarts (const std::vector<Piece>& pieces, float width)
{
    std::vector<size_t> starts;
    size_t start = 0;
    while (start < pieces.size() && isSpace (pieces[start].c))
        ++start;
    // Nothing but spaces, or no pieces at all: one line is still reported, so the caller always
    // has a first start.
    if (start >= pieces.size())
        return { 0 };
    starts.push_back (start);
    constexpr float slack = 0.0001f;
    size_t lastBreak = 0;
    for (size_t i = start + 1; i < pieces.size(); ++i)
    {
        if (mayBreakBefore (pieces, i))
            lastBreak = i;
        // A space never forces a wrap, however far it reaches. The slack absorbs float rounding,
        // so a line exactly as wide as the box stays whole.
        if (isSpace (pieces[i].c) || pieces[i].right - pieces[start].left <= width + slack)
            continue;
        // With pieces 10 px wide and a width of 50, "aaa bbb" overflows at index 5 (60 px); the
        // last break is 4, so the starts become 0 and 4. Without a break since the line's start,
        // the word is cut at i. Either way start grows, so the loop ends.
        start = lastBreak > start ? lastBreak : i;
        starts.push_back (start);
        lastBreak = 0;
        // Steps back to the new start, so the pieces between the break and the overflow are
        // measured again as part of the new line.
        i = start;
    }
    return starts;
}

void keepWordsTogether (const std::vector<Piece>& pieces, std::vector<size_t>& starts, float width)
{
    if (wordsIn (pieces, 0, pieces.size()) < 2)
        return;
    // Runs from the last line up, so the end of line k already reflects a move made below it. The
    // first line is never a candidate, having none above to take from.
    for (size_t k = starts.size(); k-- > 1;)
    {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : pieces.size();
        if (wordsIn (pieces, starts[k], end) != 1 || hanOrKanaIn (pieces, starts[k], end))
            continue;
        // The start of the last word of the line above.
        size_t word = starts[k];
        while (word > starts[k - 1] && isSpace (pieces[word - 1].c))
            --word;
        while (word > starts[k - 1] && ! isSpace (pieces[word - 1].c))
            --word;
        // The line above keeps two words at least: else it would be the one
        // left alone.
        if (word <= starts[k - 1] || wordsIn (pieces, starts[k - 1], word) < 2 || widthOf (pieces, word, end) > width)
            continue;
        // "one two three" over "four" becomes "one two" over "three four". "one two" over "three"
        // stays, since the upper line would keep one word.
        starts[k] = word;
    }
}

void keepLastLineFull (const std::vector<Piece>& pieces, std::vector<size_t>& starts, float width)
{
    if (starts.size() < 2)
        return;
    constexpr int fewest = 3;
    const size_t end = pieces.size();
    // A reference into starts: assigning to it moves the last line's start, and the characters
    // count in the loop condition follows.
    auto& last = starts.back();
    const size_t above = starts[starts.size() - 2];
    const auto characters = [&] (size_t from)
    {
        int n = 0;
        for (size_t i = from; i < end; ++i)
            n += (isSpace (pieces[i].c) || closesBefore (pieces[i].c)) ? 0 : 1;
        return n;
    };
    if (! hanOrKanaIn (pieces, last, end) || characters (last) >= fewest)
        return;
    const auto charactersAbove = [&] (size_t to)
    {
        int n = 0;
        for (size_t i = above; i < to; ++i)
            n += isSpace (pieces[i].c) ? 0 : 1;
        return n;
    };
    // Walks back one piece at a time and stops at three characters. With 1 character below and 10
    // above, it ends at 3 and 8 if each break is allowed. Steps already taken stay when a later
    // one breaks off.
    for (size_t at = last; at-- > above + 1 && characters (last) < fewest;)
    {
        if (! mayBreakBefore (pieces, at))
            continue;
        // The line above keeps as many, or it becomes the short one.
        if (widthOf (pieces, at, end) > width || charactersAbove (at) < fewest)
            break;
        last = at;
    }
}

int wordCount (const juce::String& text)
{
    int words = 0;
    bool inWord = false;
    for (auto c : text)
    {
        if (! isSpace (c) && ! inWord)
            ++words;
        inWord = ! isSpace (c);
    }
    return words;
}

// Empty text counts as ended, so nothing is joined across it. A colon or comma does not end a
// sentence, but a closing round bracket does.
bool endsSentence (const juce::String& text)
{
    const auto trimmed = text.trimEnd();
    if (trimmed.isEmpty())
        return true;
    static const juce::String marks (juce::CharPointer_UTF32 (L".!?)\u3002\uFF01\uFF1F\uFF09"));
    return marks.containsChar (trimmed.getLastCharacter());
}

juce::String joinAtBreak (const juce::String& before, const juce::String& after)
{
    const auto a = before.trimEnd(), b = after.trimStart();
    if (a.isEmpty() || b.isEmpty())
        return a + b;
    // Han or kana on one side is enough to drop the space, so a Latin word followed by a Han
    // character is joined directly.
    if (isHanOrKana (a.getLastCharacter()) || isHanOrKana (b[0]))
        return a + b;
    return a + " " + b;
}

juce::StringArray paragraphsOf (const juce::String& text)
{
    juce::StringArray paragraphs;
    paragraphs.addTokens (text.removeCharacters ("\r"), "\n", {});
    // Drops one empty entry at most: "A\n" gives one paragraph, while "A\n\n" gives "A" and an
    // empty one, which keeps its blank line.
    if (paragraphs.size() > 1 && paragraphs[paragraphs.size() - 1].isEmpty())
        paragraphs.remove (paragraphs.size() - 1);
    for (auto& p : paragraphs)
        p = p.trimEnd();
    return paragraphs;
}

void addScreenText (juce::GlyphArrangement& glyphs, const juce::Font& font, const juce::String& text,
                    juce::Rectangle<float> box, int maxLines, float minimumScale, float leading)
{
    const auto paragraphs = paragraphsOf (text);
    // The toolkit keeps every forced break: it sets the text where each one
    // ends a line that has not wrapped.
    bool breaksFit = true;
    for (int p = 0; p + 1 < paragraphs.size(); ++p)
        breaksFit = breaksFit && font.getStringWidthFloat (paragraphs[p]) <= box.getWidth();
    // The toolkit's call takes no leading, so a text that needs some is always set by the code
    // below.
    if (leading <= 0.0f && breaksFit)
    {
        juce::GlyphArrangement own;
        own.addFittedText (font, text, box.getX(), box.getY(), box.getWidth(), box.getHeight(),
                           juce::Justification::topLeft, maxLines, minimumScale);
        if (readsWell (toolkitLines (own), paragraphs, font))
        {
            glyphs.addGlyphArrangement (own);
            return;
        }
    }

    const float width = box.getWidth();
    const float pitch = font.getHeight() + leading;
    float top = box.getY();
    int lines = 0;
    const auto addLine = [&] (juce::GlyphArrangement& line, size_t start, size_t end)
    {
        if (end > start)
        {
            // A later line's glyphs lie far to the right on the endless line; the shift is taken
            // from its first glyph and applied to all, which keeps their spacing. Each glyph is
            // moved as a copy, leaving the source line intact for the next range.
            const float dx = box.getX() - line.getGlyph ((int) start).getLeft();
            const float dy = top + font.getAscent() - line.getGlyph ((int) start).getBaselineY();
            for (size_t i = start; i < end; ++i)
            {
                auto glyph = line.getGlyph ((int) i);
                glyph.moveBy (dx, dy);
                glyphs.addGlyph (glyph);
            }
        }
        else
        {
            // An empty line keeps its place for what follows the text.
            glyphs.addLineOfText (font, " ", box.getX(), top + font.getAscent());
        }
        top += pitch;
        ++lines;
    };

    juce::String carried;
    for (int p = 0; p < paragraphs.size(); ++p)
    {
        const auto paragraph = carried.isEmpty() ? paragraphs[p] : joinAtBreak (carried, paragraphs[p]);
        juce::GlyphArrangement natural;
        natural.addLineOfText (font, paragraph, 0.0f, 0.0f);
        const auto pieces = piecesOf (natural);
        if (pieces.empty())
        {
            addLine (natural, 0, 0);
            continue;
        }
        if (widthOf (pieces, 0, pieces.size()) > width && maxLines - lines <= 1 && lines == 0)
        {
            // A text of one line: squeezed as the toolkit does.
            juce::GlyphArrangement squeezed;
            squeezed.addFittedText (font, paragraph.trim(), 0.0f, 0.0f, width, font.getHeight(),
                                    juce::Justification::topLeft, 1, minimumScale);
            addLine (squeezed, 0, (size_t) squeezed.getNumGlyphs());
            continue;
        }
        auto starts = lineStarts (pieces, width);
        // Where the line wrapped before a forced break inside a sentence, the
        // break was written for other faces: the sentence flows on.
        if (starts.size() > 1 && p + 1 < paragraphs.size() && flowsOn (paragraphs[p + 1]) && ! endsSentence (paragraph))
        {
            // The starts found so far are discarded and the joined text is measured anew on the
            // next pass, so several forced breaks in a row can be dropped. The last paragraph is
            // never carried, so no text is left over.
            carried = paragraph;
            continue;
        }
        carried.clear();
        keepWordsTogether (pieces, starts, width);
        keepLastLineFull (pieces, starts, width);
        for (size_t k = 0; k < starts.size(); ++k)
        {
            size_t end = k + 1 < starts.size() ? starts[k + 1] : pieces.size();
            while (end > starts[k] && isSpace (pieces[end - 1].c))
                --end;
            addLine (natural, starts[k], end);
        }
    }
}
} // namespace qvl::text
