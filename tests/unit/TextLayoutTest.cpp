// The type scale's arithmetic and how a paragraph is broken into lines, on
// characters of made-up widths.

#include "Common/TextLayout.h"
#include "Common/TypeScale.h"

#include <gtest/gtest.h>

namespace
{
using qvl::text::Piece;
using qvl::type::textSize;
using qvl::type::TextSize;

// Each character 10 px wide, side by side.
std::vector<Piece> piecesOf (const juce::String& text)
{
    std::vector<Piece> pieces;
    float x = 0.0f;
    for (auto c : text)
    {
        pieces.push_back ({ c, x, x + 10.0f });
        x += 10.0f;
    }
    return pieces;
}

// The lines as text, joined by "|", without the spaces at their ends.
juce::String linesOf (const juce::String& text, const std::vector<size_t>& starts)
{
    juce::StringArray lines;
    for (size_t k = 0; k < starts.size(); ++k)
    {
        const auto end = k + 1 < starts.size() ? starts[k + 1] : (size_t) text.length();
        lines.add (text.substring ((int) starts[k], (int) end).trim());
    }
    return lines.joinIntoString ("|");
}

juce::String broken (const juce::String& text, float width)
{
    const auto pieces = piecesOf (text);
    auto starts = qvl::text::lineStarts (pieces, width);
    qvl::text::keepWordsTogether (pieces, starts, width);
    qvl::text::keepLastLineFull (pieces, starts, width);
    return linesOf (text, starts);
}

TEST (TypeScale, HanKanaHangulBelowScaleTwoKeepTheFloor)
{
    const struct
    {
        float height, lineHeightEms;
        bool hanKanaHangul;
        double scale;
        TextSize size;
    } cases[] = {
        { 10, 1, true, 1, { 12, 3 } },        // the steps: an em of 12, 2 blank rows and the antialiasing
        { 13, 1, true, 1, { 13, 3 } },        // already above the floor: only the leading
        { 10, 1, true, 1.5, { 12, 3 } },
        { 10, 1, true, 2, { 10, 0 } },        // the design's screen: the design's sizes
        { 13, 1, true, 3, { 13, 0 } },
        { 13, 1.117f, false, 1, { 13, 0 } },  // Latin and Cyrillic keep the design's
        { 10, 1.25f, true, 1, { 15, 0 } },    // a face with room of its own between lines
        { 10, 0, true, 1, { 12, 3 } },        // no line height known: one em
    };
    for (const auto& c : cases)
        EXPECT_EQ (textSize (c.height, c.lineHeightEms, c.hanKanaHangul, c.scale), c.size)
            << "height " << c.height << ", scale " << c.scale << ", Han, kana or Hangul " << c.hanKanaHangul;
}

TEST (TypeScale, TextsRiseClearOfTheButtonsAsFarAsTheImageAllows)
{
    using qvl::type::liftClearOfButtons;
    EXPECT_EQ (liftClearOfButtons (120.0f, 130.0f), 0.0f);
    EXPECT_EQ (liftClearOfButtons (126.0f, 130.0f), 0.0f);   // 3 rows and the antialiasing's clear
    EXPECT_EQ (liftClearOfButtons (127.5f, 130.0f), 2.0f);
    EXPECT_EQ (liftClearOfButtons (160.0f, 130.0f), 7.0f);   // no higher than the image
}

TEST (TextLayout, LinesAsFullAsTheyGo)
{
    const struct
    {
        const char* text;
        float width;
        const char* lines;
    } cases[] = {
        { "one two three", 200, "one two three" },
        { "one two three four", 100, "one two|three four" },
        { "one two three four five", 130, "one two three|four five" },
        { "abcdefghij", 50, "abcde|fghij" },             // a word wider than the line
        { "  lead", 100, "lead" },
        // A line holds no word of a sentence alone where the line above
        // can give one and keep two.
        { "aa bb cc dd", 80, "aa bb|cc dd" },
        { "aa bb cc", 50, "aa bb|cc" },                  // the line above would keep one
        { "aa bb", 40, "aa|bb" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (broken (juce::String::fromUTF8 (c.text), c.width), juce::String::fromUTF8 (c.lines)) << c.text;
}

TEST (TextLayout, HanAndKanaBreakBetweenCharactersButNotAtTheirMarks)
{
    const struct
    {
        const char* text;
        float width;
        const char* lines;
    } cases[] = {
        { "请重新启动本程序。", 40, "请重新启|动本程|序。" },      // 。stays with the character before it
        { "按下[SHIFT]按钮", 70, "按下|[SHIFT]|按钮" },            // no break inside the Latin word or after [
        { "连接到电脑。", 50, "连接到|电脑。" },                   // a last line of one character takes more
        { "请使用连接线连接到电脑。", 100, "请使用连接线连接|到电脑。" },
        { "디스플레이 업데이트", 60, "디스플레이|업데이트" },     // Hangul breaks at spaces
    };
    for (const auto& c : cases)
        EXPECT_EQ (broken (juce::String::fromUTF8 (c.text), c.width), juce::String::fromUTF8 (c.lines)) << c.text;
}

TEST (TextLayout, ForcedBreaks)
{
    using qvl::text::endsSentence;
    using qvl::text::joinAtBreak;
    using qvl::text::paragraphsOf;
    EXPECT_EQ (paragraphsOf ("Heading\n\n").joinIntoString ("|"), "Heading|");   // the last break starts no line
    EXPECT_EQ (paragraphsOf ("one \ntwo\r\nthree").joinIntoString ("|"), "one|two|three");
    EXPECT_EQ (joinAtBreak ("in update mode ", "by pressing"), "in update mode by pressing");
    EXPECT_EQ (joinAtBreak (juce::String::fromUTF8 ("押して、"), "QVL"), juce::String::fromUTF8 ("押して、QVL"));
    EXPECT_TRUE (endsSentence ("Restart this program."));
    EXPECT_TRUE (endsSentence (juce::String::fromUTF8 ("发生错误。( 1 )")));
    EXPECT_FALSE (endsSentence ("in update mode by"));
    EXPECT_FALSE (endsSentence (juce::String::fromUTF8 ("Запустите в режиме обновления:")));
}
} // namespace
