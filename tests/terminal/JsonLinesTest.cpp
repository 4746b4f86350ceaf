// The JSON lines of --json: RFC 8259 strings whatever the bytes, and the
// fields of every event, as the manual page tells them.

#include "Common/Terminal/JsonLines.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <string>

using namespace qvl::terminal;

namespace
{
// Compares the JSON output lines byte for byte, so field order, spacing and the choice between a
// null field and an absent one are all part of what is held. A table of texts runs through
// jsonString first, then the event tests build whole lines from brace-initialized values. Where
// the meaning matters more than the bytes, parsed reads a line back through JUCE's parser and
// single fields are looked at. The tests share no state and can run in any order.
struct Escape
{
    std::string in, out;
};

class JsonStrings : public ::testing::TestWithParam<Escape>
{
};

TEST_P (JsonStrings, AreEscapedAsRfc8259Asks)
{
    // The expected text includes the surrounding quotes, since jsonString adds them itself.
    EXPECT_EQ (jsonString (GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P (
    Bytes, JsonStrings,
    ::testing::Values (Escape { "", "\"\"" },
                       Escape { "plain", "\"plain\"" },
                       Escape { "say \"hi\"", "\"say \\\"hi\\\"\"" },
                       Escape { "C:\\path", "\"C:\\\\path\"" },
                       Escape { "a\nb\tc\r", "\"a\\u000Ab\\u0009c\\u000D\"" },
                       Escape { std::string ("nul\0end", 7), "\"nul\\u0000end\"" },
                       Escape { "\x1b[K\x1f", "\"\\u001B[K\\u001F\"" },
                       Escape { "/ and \x7f stay", "\"/ and \x7f stay\"" },
                       // Well-formed UTF-8 passes through.
                       Escape { "\xe8\xa1\xa8\xe7\xa4\xba \xc3\xa9 \xf0\x9f\x8e\x9b", "\"\xe8\xa1\xa8\xe7\xa4\xba \xc3\xa9 \xf0\x9f\x8e\x9b\"" },
                       // What is not becomes U+FFFD.
                       Escape { "bad \xff byte", "\"bad \xef\xbf\xbd byte\"" },
                       Escape { "cut \xe8\xa1", "\"cut \xef\xbf\xbd\"" },
                       Escape { "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"" }));

// Every line parses as JSON, and a parser gives back the texts as they were.
juce::var parsed (const std::string& line)
{
    juce::var value;
    EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (line.c_str()), value).wasOk()) << line;
    return value;
}

TEST (JsonEvents, PackageLinesHaveACauseOnlyWhenFailed)
{
    // A passed package has no cause field at all, whereas an unknown version or size keeps its
    // field and holds null. A reader can thus count on version and size being there.
    EXPECT_EQ (packageEvent ({ "controller", "/opt/x/QVL-KWT_UP.upd", 105, 40454, true, "" }),
               "{\"event\":\"package\",\"kind\":\"controller\",\"path\":\"/opt/x/QVL-KWT_UP.upd\",\"version\":105,"
               "\"size\":40454,\"passed\":true}");
    EXPECT_EQ (packageEvent ({ "display", "/opt/x/QVLKWT.UPD", std::nullopt, std::nullopt, false, "the file is missing" }),
               "{\"event\":\"package\",\"kind\":\"display\",\"path\":\"/opt/x/QVLKWT.UPD\",\"version\":null,"
               "\"size\":null,\"passed\":false,\"cause\":\"the file is missing\"}");
}

TEST (JsonEvents, DeviceLinesNameTheRuleOnlyWithoutAccess)
{
    // With access the rule field is left out, not set to null; the three fields after it are there
    // either way.
    EXPECT_EQ (deviceEvent ({ "/dev/hidraw3", 102, true, "", "1-2.3", "QK-0042", "usb0" }),
               "{\"event\":\"device\",\"node\":\"/dev/hidraw3\",\"version\":102,\"access\":true,"
               "\"usb_path\":\"1-2.3\",\"serial\":\"QK-0042\",\"interface\":\"usb0\"}");
    // What is not known is null: a controller without a serial, a link not up.
    EXPECT_EQ (deviceEvent ({ "bus:1", std::nullopt, false, "/usr/lib/udev/rules.d/70-qvl-controller.rules" }),
               "{\"event\":\"device\",\"node\":\"bus:1\",\"version\":null,\"access\":false,"
               "\"rule\":\"/usr/lib/udev/rules.d/70-qvl-controller.rules\",\"usb_path\":null,\"serial\":null,"
               "\"interface\":null}");
}

TEST (JsonEvents, StateLinesCarryTheScreensTexts)
{
    // The values go in by position: state, status, error, the two versions, then the texts. The
    // first text holds both a line break and quotes, so the escaping is tried inside an array as
    // well.
    const auto line = stateEvent ({ "error", 5, 6, 102, 105, { "An error has occurred. ( 6 )\n\"quoted\"", "\xe8\xa1\xa8" } });
    EXPECT_EQ (line, "{\"event\":\"state\",\"state\":\"error\",\"status\":5,\"error\":6,\"current_version\":102,"
                     "\"package_version\":105,\"texts\":[\"An error has occurred. ( 6 )\\u000A\\\"quoted\\\"\",\"\xe8\xa1\xa8\"],"
                     "\"node\":null,\"usb_path\":null}");
    const auto value = parsed (line);
    EXPECT_EQ (value["texts"][0].toString(), "An error has occurred. ( 6 )\n\"quoted\"");
    EXPECT_EQ (value["texts"][1].toString(), juce::String::fromUTF8 ("\xe8\xa1\xa8"));
    // known (-1) ends up as null in the line, while status 0 and error 0 stay numbers. An empty
    // list of texts is still written, as [].
    EXPECT_EQ (stateEvent ({ "language", 0, 0, known (-1), known (-1), {} }),
               "{\"event\":\"state\",\"state\":\"language\",\"status\":0,\"error\":0,\"current_version\":null,"
               "\"package_version\":null,\"texts\":[],\"node\":null,\"usb_path\":null}");
    // The chosen controller, and on the several screen how many are connected.
    EXPECT_EQ (stateEvent ({ "ready", 2, 0, 102, 105, {}, { "/dev/hidraw3", "1-2.3" } }),
               "{\"event\":\"state\",\"state\":\"ready\",\"status\":2,\"error\":0,\"current_version\":102,"
               "\"package_version\":105,\"texts\":[],\"node\":\"/dev/hidraw3\",\"usb_path\":\"1-2.3\"}");
    // The count is the last value given. The whole lines above leave it out and have no
    // controllers field.
    EXPECT_EQ ((int) parsed (stateEvent ({ "several", 1, 0, known (-1), 105, {}, {}, 3 }))["controllers"], 3);
}

TEST (JsonEvents, LinesNameTheirControllerLast)
{
    using qvl::terminal::withController;
    // An empty name leaves the line as it was. The added field is controller_id, so it does not
    // clash with the percentage that progress lines carry as controller.
    EXPECT_EQ (withController (R"({"event":"progress","controller":1})", ""), R"({"event":"progress","controller":1})");
    EXPECT_EQ (withController (R"({"event":"end","exit":0})", "1-2.3"), R"({"event":"end","exit":0,"controller_id":"1-2.3"})");
    EXPECT_EQ (withController (R"({"event":"progress","controller":1})", "1-2.3"),
               R"({"event":"progress","controller":1,"controller_id":"1-2.3"})");
    // An empty object gets the field without a comma before it; a comma there would not be valid
    // JSON.
    EXPECT_EQ (withController ("{}", "/dev/hidraw3"), R"({"controller_id":"/dev/hidraw3"})");
    // A name from the device is escaped as any text.
    EXPECT_EQ (withController (R"({"event":"state"})", "a\"b"), R"({"event":"state","controller_id":"a\"b"})");
    // Text that is no object comes back unchanged instead of getting a field stuck to it.
    EXPECT_EQ (withController ("not an object", "1-2.3"), "not an object");
}

TEST (JsonEvents, ProgressAndEndLines)
{
    EXPECT_EQ (progressEvent (45, 15), "{\"event\":\"progress\",\"controller\":45,\"display\":15}");
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ (endEvent ({ 130, "signal SIGINT", "cut-short", { "bus:2", "1-2" } }),
               "{\"event\":\"end\",\"exit\":130,\"reason\":\"signal SIGINT\",\"controller_state\":\"cut-short\","
               "\"node\":\"bus:2\",\"usb_path\":\"1-2\"}");
    EXPECT_EQ (endEvent ({ 17, "several controllers: choose one with --device", "untouched" }),
               "{\"event\":\"end\",\"exit\":17,\"reason\":\"several controllers: choose one with --device\","
               "\"controller_state\":\"untouched\",\"node\":null,\"usb_path\":null}");
    EXPECT_EQ ((int) parsed (endEvent ({ 0, "complete", "updated" }))["exit"], 0);
}
} // namespace

// A text's closing line breaks are the window's layout, not words: the JSON
// holds the words; a break inside a text stays.
TEST (JsonEvents, StateTextsEndWithoutLineBreaks)
{
    // The three texts try one closing break, a mixed run of them after an inner break, and a text
    // of nothing else. The last becomes empty but keeps its place, so the indexes still match the
    // texts given.
    const auto value = parsed (stateEvent ({ "error", 5, 6, 102, 105, { "Restart this program.\n", "a\nb\r\n\n", "\n" } }));
    EXPECT_EQ (value["texts"][0].toString(), "Restart this program.");
    EXPECT_EQ (value["texts"][1].toString(), "a\nb");
    EXPECT_EQ (value["texts"][2].toString(), "");
}

// On the complete screen the controller holds the package's version when
// this run wrote it; else it is not known.
TEST (JsonEvents, TheCompleteVersionIsThePackages)
{
    // A version comes out only when both hold: this run wrote the controller and the package's
    // version is known.
    EXPECT_EQ (versionAfterComplete (true, 105), 105);
    EXPECT_EQ (versionAfterComplete (false, 105), std::nullopt);
    EXPECT_EQ (versionAfterComplete (true, std::nullopt), std::nullopt);
}
