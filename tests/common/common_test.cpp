/*
 * Checks the shared helpers: URL joining, encoding and parsing, base64, random identifiers, the
 * JSON reader with its repeated-key record and record reader, atomic file writing and replacement,
 * UTF-8 repair and trimming, duration text, and the log line format and observers. Most groups are
 * table-driven, either as a loop over a local Case list or as a gtest parameterised suite whose
 * rows carry a name that testing::RowName turns into the test name. Several JSON tests compare
 * parse_json with the JSON library's own parse, so the two must agree on values, number types and
 * refusals except where a key repeats. File tests run inside a testing::TempDir and read modes
 * back with stat.
 */
#include <gtest/gtest.h>

#include <QUrl>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/url.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra {
namespace {

// Slashes where base and path meet collapse to exactly one, so "abc//" plus "//xyz" gives
// "abc/xyz". Two empty strings still give "/", and a trailing slash on the path is kept.
TEST(JoinUrl, JoinsWithExactlyOneSlash) {
    struct Case {
        const char* base;
        const char* path;
        const char* want;
    };
    for (const Case& c : {Case{"abc//", "//xyz", "abc/xyz"}, Case{"", "", "/"},
                          Case{"https://h.example", "api/realtime", "https://h.example/api/realtime"},
                          Case{"https://h.example/", "/api/printers/", "https://h.example/api/printers/"}}) {
        EXPECT_EQ(join_url(c.base, c.path), c.want) << c.base << " + " << c.path;
    }
}

// Only the unreserved set (letters, digits and - . _ ~) passes through. Every other byte becomes
// %XX in upper-case hex, one escape per byte of a multi-byte sequence, so ':' becomes %3A and a
// newline becomes %0A.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    EXPECT_EQ(percent_encode("organization:42:printer"), "organization%3A42%3Aprinter");
    EXPECT_EQ(percent_encode("a b\n"), "a%20b%0A");
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("\xC3\xA9/?#"), "%C3%A9%2F%3F%23");
}

TEST(PathSegment, RefusesWhatWouldNameAnotherPath) {
    // As a whole segment, "", "." and ".." would name the same or the parent path, so they yield
    // nullopt. "..." is an ordinary name.
    for (const char* refused : {"", ".", ".."}) EXPECT_EQ(encode_path_segment(refused), std::nullopt) << refused;
    EXPECT_EQ(encode_path_segment("..."), "...");
    // The slash is encoded, so "../x" stays one segment and cannot climb.
    EXPECT_EQ(encode_path_segment("../x"), "..%2Fx");
    // '%' itself is encoded, so text that already looks escaped cannot turn into ".." after a
    // single decode.
    EXPECT_EQ(encode_path_segment("%2E%2E"), "%252E%252E");
}

// Shared by the three URL suites. name only feeds RowName; want holds the serialized address in
// the passing suites and the exact error text in ParseUrlFails.
struct UrlRow {
    const char* name;
    const char* in;
    const char* want;  // the serialized address, or the error
};

class ParseUrlNormalizes : public ::testing::TestWithParam<UrlRow> {};

// Each row must parse, and serialize must give the normalised form. Scheme and host are
// lower-cased, a default port is dropped, dot segments are resolved, an empty path becomes "/",
// and surrounding spaces are trimmed. For the program's own scheme only the scheme is lower-cased;
// "Auth" keeps its case.
TEST_P(ParseUrlNormalizes, SpecialSchemes) {
    const UrlRow& c = GetParam();
    auto url = parse_url(c.in);
    ASSERT_TRUE(url.ok()) << c.in << ": " << url.error();
    EXPECT_EQ(url->serialize(), c.want) << c.in;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseUrlNormalizes,
    ::testing::Values(UrlRow{"UpperCaseSchemeAndHost", "HTTPS://API.Example.COM", "https://api.example.com/"},
                      UrlRow{"DefaultPortAndDotSegments", "http://h.example:80/a/./b/../c", "http://h.example/a/c"},
                      UrlRow{"PortQueryAndFragmentKept", "https://h.example:8443/X?q=1#F",
                             "https://h.example:8443/X?q=1#F"},
                      UrlRow{"AQueryWithoutAPath", "https://h.example?x=1", "https://h.example/?x=1"},
                      UrlRow{"TheProgramsScheme", "tembraptc://auth/callback", "tembraptc://auth/callback"},
                      UrlRow{"TheProgramsSchemeInUpperCase", "TEMBRAPTC://Auth/callback", "tembraptc://Auth/callback"},
                      UrlRow{"Mailto", "mailto:someone@example.com", "mailto:someone@example.com"},
                      UrlRow{"SurroundingSpaces", "  https://h.example/ ", "https://h.example/"}),
    testing::RowName{});

TEST(ParseUrl, AgreesWithTheUrlStandardWhereUsersMeetIt) {
    // (The differential test compares a longer table with the standard's reference parser.)
    struct Case {
        const char* in;
        const char* want;
    };
    for (const Case& c : {
             // Leading zeros in a port are dropped. A percent-escaped host is decoded. An IPv4
             // part above 255 is refused, hex and short IPv4 forms are expanded, and an IPv6
             // address is written in compressed form. A non-ASCII host is refused with a hint.
             Case{"http://h:000080/", "http://h/"},
             Case{"http://ex%41mple.com/", "http://example.com/"},
             Case{"http://1.2.3.999/", "invalid IPv4 address"},
             Case{"http://0x7f.1/", "http://127.0.0.1/"},
             Case{"http://[0:0::1]/", "http://[::1]/"},
             Case{"http://[:]/", "invalid IPv6 address"},
             Case{"http://[1.2.3]/", "invalid IPv6 address"},
             Case{"s:/.//", "s:/.//"},
             Case{"a://:a@:", "empty host"},
             Case{"http://\xC3\xA9xample.com/",
                  "international domain names (IDNA) are not supported: write the host in its ASCII (xn--) form"},
             Case{"http://h/a|b^c?d|e#f|^", "http://h/a|b%5Ec?d|e#f|^"},
         }) {
        auto url = parse_url(c.in);
        // Folding success and failure into one string lets a single want column hold either a
        // serialized address or an error text.
        EXPECT_EQ(url.ok() ? url->serialize() : url.error(), c.want) << c.in;
        if (url.ok()) {
            // Serializing is a fixed point: parsing the serialized text again must give the same
            // text back.
            EXPECT_EQ(parse_url(url->serialize())->serialize(), url->serialize()) << c.in;
        }
    }
}

class StrictUrlText : public ::testing::TestWithParam<UrlRow> {};

// rfc3986_text percent-encodes what the parser leaves raw. For example, | becomes %7C, ^ becomes
// %5E, braces are escaped, and a stray % becomes %25. Existing escapes and sub-delimiters are
// kept. The result must satisfy QUrl in StrictMode and come back unchanged through parse_url, so
// both parsers accept the same text.
TEST_P(StrictUrlText, IsTheSameAddressInRfc3986Form) {
    const UrlRow& c = GetParam();
    auto url = parse_url(c.in);
    ASSERT_TRUE(url.ok()) << c.in;
    const std::string strict = rfc3986_text(*url);
    EXPECT_EQ(strict, c.want);
    QUrl qt(QString::fromStdString(strict), QUrl::StrictMode);
    EXPECT_TRUE(qt.isValid()) << strict << ": " << qt.errorString().toStdString();
    EXPECT_EQ(parse_url(strict)->serialize(), strict) << "the standard keeps it as it is";
}

INSTANTIATE_TEST_SUITE_P(Rows, StrictUrlText,
                         ::testing::Values(UrlRow{"CharactersTheStandardLeaves", "http://h/a|b^c?d|e^{}#f|^%zz",
                                                  "http://h/a%7Cb%5Ec?d%7Ce%5E%7B%7D#f%7C%5E%25zz"},
                                           UrlRow{"AQueryOfSubDelimiters", "https://h.example/p?q=%41&r=a:b@c/d?e#x",
                                                  "https://h.example/p?q=%41&r=a:b@c/d?e#x"},
                                           UrlRow{"AnIpv6Host", "https://[::1]:8443/", "https://[::1]:8443/"}),
                         testing::RowName{});

class ParseUrlFails : public ::testing::TestWithParam<UrlRow> {};

// The error must match the parser's description word for word, since callers show it to users.
TEST_P(ParseUrlFails, WithTheParserDescription) {
    const UrlRow& c = GetParam();
    auto url = parse_url(c.in);
    ASSERT_FALSE(url.ok()) << c.in;
    EXPECT_EQ(url.error(), c.want) << c.in;
}

// Anything without a scheme, including text that is blank once trimmed, reports "relative URL
// without a base". A port over 65535 and a port with letters share one message.
INSTANTIATE_TEST_SUITE_P(Rows, ParseUrlFails,
                         ::testing::Values(UrlRow{"NotAUrl", "not a url", "relative URL without a base"},
                                           UrlRow{"Blank", "   ", "relative URL without a base"},
                                           UrlRow{"ARelativePath", "/relative/path", "relative URL without a base"},
                                           UrlRow{"NoHost", "https://", "empty host"},
                                           UrlRow{"APortTooLarge", "http://h.example:99999", "invalid port number"},
                                           UrlRow{"APortNotANumber", "http://h.example:12a", "invalid port number"}),
                         testing::RowName{});

// bytes is a std::string, so the row built with an explicit length keeps its NUL and high bytes.
struct Base64Row {
    const char* name;
    std::string bytes;
};

class Base64RoundTrip : public ::testing::TestWithParam<Base64Row> {};

// Lengths 0 to 6 cover every padding case. Three bytes map to four characters, so a remainder of
// one byte ends in "==" and a remainder of two ends in "=".
TEST_P(Base64RoundTrip, GivesTheBytesBack) {
    const std::string& s = GetParam().bytes;
    auto decoded = base64_decode(base64_encode(s));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, s);
}

INSTANTIATE_TEST_SUITE_P(Rows, Base64RoundTrip,
                         ::testing::Values(Base64Row{"Empty", ""}, Base64Row{"OneByte", "f"},
                                           Base64Row{"TwoBytes", "fo"}, Base64Row{"ThreeBytes", "foo"},
                                           Base64Row{"FourBytes", "foob"}, Base64Row{"FiveBytes", "fooba"},
                                           Base64Row{"SixBytes", "foobar"},
                                           Base64Row{"NulAndHighBytes", std::string("\0\xff\x80", 3)}),
                         testing::RowName{});

TEST(Base64, EncodesAndRefusesNonCanonicalText) {
    // Six bytes give exactly eight characters with no padding.
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    // Each text is refused: missing padding ("Zg", "Zg="), padding before data, leftover bits that
    // are not zero ("Zh==" beside the canonical "Zg=="), a length that is not a multiple of four,
    // too much padding, a character outside the alphabet, and a space.
    for (const char* bad : {"Zg", "Zg=", "Zm9=v", "Zh==", "Zm9w=", "Z===", "Zm9v!", "Zm 9v", "Zm9vYg==="}) {
        EXPECT_FALSE(base64_decode(bad).ok()) << bad;
    }
}

TEST(Uuid, IsVersionFourText) {
    // The text is 36 characters in the 8-4-4-4-12 layout. Index 14 holds the version digit, and
    // index 19 the variant digit, which must be one of 8, 9, a or b. Two calls must differ.
    std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_NE(id, uuid_v4());
}

TEST(RecordReader, ReadsObjectAndArrayForms) {
    // Each step returns its failure through take_error, so the first error's text is what reaches
    // the comparison.
    auto read = [](const std::string& text) -> Result<std::pair<std::string, std::string>> {
        auto value = parse_json_document(text);
        if (!value) return std::move(value).take_error();
        // open accepts an object, in any key order and with extra keys ignored, or an array read
        // by position with its length checked exactly against the two listed fields.
        auto rec = RecordReader::open(*value, {"id", "name"}, "struct Pair");
        if (!rec) return std::move(rec).take_error();
        auto id = rec->string("id");
        if (!id) return std::move(id).take_error();
        auto name = rec->string("name");
        if (!name) return std::move(name).take_error();
        return std::make_pair(*id, *name);
    };
    struct Case {
        const char* text;
        const char* want;
    };
    for (const Case& c : {
             // A repeat of a listed field is refused, but a repeat of an unlisted key ("other") is
             // tolerated.
             Case{R"({"id":"1","name":"a"})", "1/a"},
             Case{R"({"name":"a","id":"1","extra":[1,2]})", "1/a"},
             Case{R"(["1","a"])", "1/a"},
             Case{R"({"id":"1"})", "missing field `name`"},
             Case{R"({"id":"1","name":"a","id":"2"})", "duplicate field `id`"},
             Case{R"({"id":"1","name":"a","other":1,"other":2})", "1/a"},
             Case{R"(["1"])", "invalid length 1, expected struct Pair with 2 elements"},
             Case{R"(["1","a","b"])", "invalid length 3, expected struct Pair with 2 elements"},
             Case{R"({"id":1,"name":"a"})", "invalid type: integer `1`, expected a string"},
             Case{R"("text")", "invalid type: string \"text\", expected struct Pair"},
         }) {
        auto got = read(c.text);
        // Success and failure are folded into one string, so want holds either "id/name" or the
        // error text.
        std::string text = got.ok() ? got->first + "/" + got->second : got.error();
        EXPECT_EQ(text, c.want) << c.text;
    }
}

TEST(ParseJson, TrailingContentFailsAndRepeatsStayInvisibleOutside) {
    // Whitespace around the value is allowed. Trailing content, empty input and a leading
    // byte-order mark are refused.
    EXPECT_FALSE(parse_json(R"({"a":1} x)").ok());
    EXPECT_TRUE(parse_json(" {\"a\":1}\n\t ").ok());
    EXPECT_FALSE(parse_json("").ok());
    EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}").ok()) << "a byte-order mark is not JSON";
    // When a key repeats, the last value wins, at every depth: "a" keeps 2 and "c" keeps 3.
    auto v = parse_json(R"({"a":1,"a":2,"b":{"c":1,"c":3}})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(to_text(*v), R"({"a":2,"b":{"c":3}})");
    // Number types follow the spelling: a decimal point makes a float even when the value is
    // whole.
    EXPECT_TRUE(parse_json("576.0")->is_number_float());
    EXPECT_TRUE(parse_json("576")->is_number_integer());
}

// The value with the type of every number spelled out (i signed, u unsigned, f floating point).
std::string typed(const json& v) {
    // Prefixing each number with its type letter makes two values compare unequal when only a
    // number's type differs, which a plain comparison of values could miss.
    switch (v.type()) {
        case json::value_t::number_integer: return "i" + v.dump();
        case json::value_t::number_unsigned: return "u" + v.dump();
        case json::value_t::number_float: return "f" + v.dump();
        case json::value_t::array: {
            std::string out = "[";
            for (const auto& e : v) out += typed(e) + ",";
            return out + "]";
        }
        case json::value_t::object: {
            std::string out = "{";
            // Keys go through json(...).dump(), so they appear quoted and escaped just as strings
            // do.
            for (auto it = v.begin(); it != v.end(); ++it) out += json(it.key()).dump() + ":" + typed(it.value()) + ",";
            return out + "}";
        }
        default: return v.dump();
    }
}

// The texts cover string escapes, surrogate pairs, invalid and cut UTF-8, integers at and one past
// the signed 64-bit minimum and unsigned 64-bit maximum, overflowing and underflowing floats,
// malformed numbers and literals, and structures with bad commas or keys.
TEST(ParseJson, ReadsEveryTextAsTheLibraryDoes) {
    // Texts without repeated keys read exactly as the JSON library's own parser reads them:
    // the same values, the same number types, the same refusals.
    const std::vector<std::string> texts = {
        R"("a\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r")",
        "\"caf\xC3\xA9 \xE1\x9E\x80 \xF0\x9F\x98\x80\"",
        R"("\u0000")",
        R"("0123456789abcdef\"q")",
        "\"abcdefg\xC3\xA9"
        "abcdefgh\"",
        R"("01234567")",
        R"("0123456\\")",
        R"("\u12")",
        "\"a\x01\"",
        "\"\xC3\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"abcdefgh\xFF\"",
        R"("abcdefgh)",
        R"("\x")",
        "0",
        "-0",
        "5",
        "-5",
        "123456789012345678",
        "-123456789012345678",
        "1234567890123456789",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1.5",
        "-0.0",
        "1e5",
        "1E+5",
        "2.5e-3",
        "0.1",
        "1e400",
        "-1e400",
        "1e-400",
        "-1e-400",
        "4e-320",
        "0.0001e-320",
        "1" + std::string(400, '0'),
        "-1" + std::string(320, '0') + ".5",
        "1e99999999999999999999",
        "01",
        "1.",
        "-",
        ".5",
        "1e",
        "true",
        "false",
        "null",
        "tru",
        "nulll",
        " [ 1 , 2 ] ",
        "{ }",
        "[ ]",
        "{\"a\" : [ ] , \"b\":{\"c\":null}}",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\"}",
        "[1 2]",
        "{1:2}",
        "[1,\xC3\xA9]",
        "{\"k\xC3\xA9y\":[true,false,null,-1.25e2]}",
        "[",
        "{\"a\":",
    };
    for (const auto& text : texts) {
        auto ours = parse_json(text);
        // With no callback and exceptions disabled, the library returns a discarded value instead
        // of throwing, which is checked here as refusal.
        json theirs = json::parse(text, nullptr, false);
        // ASSERT stops at the first text on which the two disagree about accepting, so later
        // output is not flooded.
        ASSERT_EQ(ours.ok(), !theirs.is_discarded()) << text;
        if (ours.ok()) {
            EXPECT_EQ(typed(*ours), typed(theirs)) << text;
        }
    }
}

// U+FFFD, the replacement character, in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// A want of nullopt means the text must be refused. Otherwise the parsed value must print the same
// as want.
struct SurrogateRow {
    const char* name;
    std::string text;
    std::optional<json> want;
};

class ALoneSurrogateEscape : public ::testing::TestWithParam<SurrogateRow> {};

// An unpaired surrogate escape, high or low, at the end or before anything else, reads as U+FFFD
// instead of failing. A proper pair still decodes to one four-byte character.
TEST_P(ALoneSurrogateEscape, ReadsAsTheReplacementCharacter) {
    const SurrogateRow& c = GetParam();
    auto got = parse_json(c.text);
    // The message shows either the value parsed or the error, whichever happened.
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text << ": " << (got.ok() ? to_text(*got) : got.error());
    if (got.ok()) {
        EXPECT_EQ(to_text(*got), to_text(*c.want)) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ALoneSurrogateEscape,
    ::testing::Values(
        SurrogateRow{"AHighHalfAtTheEnd", R"("Bubble tea \ud83e")", json("Bubble tea " + kReplacement)},
        SurrogateRow{"ALowHalfAlone", R"("\uDC00 low alone")", json(kReplacement + " low alone")},
        SurrogateRow{"AHighHalfBeforeALetter", R"("\ud800\u0041")", json(kReplacement + "A")},
        SurrogateRow{"TheHalvesInTheWrongOrder", R"("\udc00\ud800")", json(kReplacement + kReplacement)},
        SurrogateRow{"ALoneHalfThenAPair", R"("\ud800\ud800\udc00")", json(kReplacement + "\xF0\x90\x80\x80")},
        SurrogateRow{"APair", R"("\ud83d\ude00")", json("\xF0\x9F\x98\x80")},
        // An escaped backslash followed by u is no escape; one more backslash makes it one.
        SurrogateRow{"AnEscapedBackslashBeforeU", R"("\\ud800")", json("\\ud800")},
        SurrogateRow{"AnEscapedBackslashThenAHalf", R"("\\\ud800")", json("\\" + kReplacement)},
        SurrogateRow{"HalvesAsKeyAndValue", R"({"\ud800":"\udfff"})", json({{kReplacement, kReplacement}})},
        // A long integer, and a repeated key beside a number out of range.
        SurrogateRow{"BesideALargeNumber", R"([1234567890123456789,"\ud83e"])",
                     json::array({1234567890123456789ull, kReplacement})},
        SurrogateRow{"WithARepeatedKeyAndANumberOutOfRange", R"({"a":"\ud83e","a":1e400})", std::nullopt},
        // Still refused: a cut escape after a lone half, a half outside a string.
        SurrogateRow{"ACutEscapeAfterAHalf", R"("\ud800\u12")", std::nullopt},
        SurrogateRow{"AnUnfinishedString", R"(["\ud800)", std::nullopt},
        SurrogateRow{"AHalfOutsideAString", R"([\ud800])", std::nullopt}),
    testing::RowName{});

// The two texts differ only in one six-character escape, so a bad token after them sits in the
// same column, and the errors must be identical.
TEST(ParseJson, ALoneSurrogateEscapeReadsTheSameEverywhere) {
    // A refused text is refused where the sender's text goes wrong, lone half or not.
    EXPECT_EQ(parse_json(R"(["\ud83e",12345678901234567890, x])").error(),
              parse_json(R"(["\uFFFD",12345678901234567890, x])").error());

    // The member reader decodes the same way, and the member's text reads back to the same value.
    auto members = scan_json_object(R"({"name":"tea \ud83e","items":["\udc00"]})");
    // scan_json_object yields each member's decoded string and its raw text. Re-reading the raw
    // text with from_checked_text must give the same replacement character.
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ((*members)[0].string, "tea " + kReplacement);
    EXPECT_EQ(to_text(LazyJson::from_checked_text(std::string((*members)[1].text)).value()),
              "[\"" + kReplacement + "\"]");
}

// Builds depth openers, a 0, then depth closers; nested(3) is "[[[0]]]".
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(ParseJson, RefusesNestingDeeperThanTheBound) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Each "{"a":[" step adds two levels, so kMaxJsonDepth / 2 steps reach the bound exactly and
    // one more step passes it. The last row is only openers and never closes, so depth is checked
    // before the missing end is noticed.
    const std::vector<Case> cases = {
        {nested(kMaxJsonDepth), true},
        {nested(kMaxJsonDepth + 1), false},
        {nested(kMaxJsonDepth / 2, "{\"a\":[", "]}"), true},
        {nested(kMaxJsonDepth / 2 + 1, "{\"a\":[", "]}"), false},
        {nested(200'000), false},  // far past what a thread stack survives when copied
        {nested(kMaxJsonDepth + 1).substr(0, kMaxJsonDepth + 1), false},  // deep and unfinished
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        EXPECT_EQ(v.ok(), c.ok) << c.text.size() << " bytes";
        if (c.ok) {
            // An accepted text prints back byte for byte, since it has no whitespace or repeats.
            EXPECT_EQ(to_text(*v), c.text);
        } else {
            // Every refused row, including the very deep and the unfinished one, reports the depth
            // error instead of a stack failure or an EOF error.
            EXPECT_EQ(v.error(), "nesting deeper than 256 levels");
        }
    }
}

// text is a std::string so rows can hold NUL bytes and nested() output.
struct JsonErrorCase {
    const char* name;
    std::string text;
    std::string error;
};

class ParseJsonError : public ::testing::TestWithParam<JsonErrorCase> {};

TEST_P(ParseJsonError, NamesTheFaultAndWhereItIs) {
    const auto& c = GetParam();
    auto got = parse_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(parse_json_document(c.text).error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseJsonError,
    ::testing::Values(
        JsonErrorCase{"Empty", "", "EOF while parsing a value at line 1 column 1"},
        JsonErrorCase{"AByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        JsonErrorCase{"TrailingText", "{\"a\":1} x", "trailing characters at line 1 column 9"},
        JsonErrorCase{"ANulAfterTheValue", std::string("{}\0{", 4), "trailing characters at line 1 column 3"},
        JsonErrorCase{"ALiteralOnLineTwo", "{\n  \"a\": tru\n}", "invalid literal at line 2 column 8"},
        JsonErrorCase{"ATrailingComma", "[1,\n2,\n]", "expected value at line 3 column 1"},
        JsonErrorCase{"ANumberAsKey", "{1:2}", "key must be a string at line 1 column 2"},
        JsonErrorCase{"NoColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        JsonErrorCase{"NoComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        JsonErrorCase{"ACutObject", "{\"a\":1", "EOF while parsing an object at line 1 column 7"},
        JsonErrorCase{"AnUnknownEscape", "\"a\\x\"", "invalid escape at line 1 column 4"},
        JsonErrorCase{"AControlCharacter", "\"a\x01\"",
                      "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        JsonErrorCase{"CutUtf8", "[\"\xC3\"]", "invalid UTF-8 at line 1 column 3"},
        JsonErrorCase{"NoDigitsAfterThePoint", "[1.]", "invalid number at line 1 column 4"},
        JsonErrorCase{"ANumberTooLarge", "[0, 1e400]", "number out of range at line 1 column 5"},
        JsonErrorCase{"TooDeep", nested(kMaxJsonDepth + 1), "nesting deeper than 256 levels"}),
    testing::RowName{});

struct MarkerKeyRow {
    const char* name;
    std::string text;
};

// Keys that look like the marker keys of earlier builds, raw and escaped, are keys like others.
class RepeatedKeyMarks : public ::testing::TestWithParam<MarkerKeyRow> {};

// The look-alike key is distinct from "a", so a reader for fields a and b opens without a
// duplicate error, and the value still holds all three members.
TEST_P(RepeatedKeyMarks, AreKeysLikeOthers) {
    const std::string& text = GetParam().text;
    auto v = parse_json_document(text);
    ASSERT_TRUE(v.ok()) << text;
    auto reader = RecordReader::open(*v, {"a", "b"}, "struct P");
    EXPECT_TRUE(reader.ok()) << text << ": " << (reader.ok() ? "" : reader.error());
    EXPECT_EQ(v->value.size(), 3u) << "the sender's key survives: " << text;
}

INSTANTIATE_TEST_SUITE_P(Rows, RepeatedKeyMarks,
                         ::testing::Values(MarkerKeyRow{"AnEscapedControl", R"({"\u0001repeated:a":1,"a":2,"b":3})"},
                                           MarkerKeyRow{"AnFfCharacter", "{\"\u00ffa\":1,\"a\":2,\"b\":3}"},
                                           MarkerKeyRow{"AnFfCharacterAsBytes",
                                                        "{\"\xC3\xBF"
                                                        "a\":1,\"a\":2,\"b\":3}"}),
                         testing::RowName{});

TEST(ParseJson, RepeatedKeysAreFoundAndKeysThatAreNotUtf8Refused) {
    // A key containing a byte that is not valid UTF-8 is refused like any string.
    EXPECT_FALSE(parse_json("{\"\xFF"
                            "a\":1}")
                     .ok())
        << "a key that is not UTF-8 is no JSON";
    auto repeated = parse_json_document(R"({"a":1,"a":2})");
    ASSERT_TRUE(repeated.ok());
    // The document records the repeat separately. The value itself keeps only the last member, and
    // a reader for that field refuses it.
    EXPECT_TRUE(repeated->repeated.has("a"));
    EXPECT_EQ(RecordReader::open(*repeated, {"a"}, "struct P").error(), "duplicate field `a`");
    EXPECT_EQ(repeated->value.dump(), R"({"a":2})") << "the value holds nothing but the sender's members";

    // A record nested in another, in either form, refuses its own repeated field.
    auto nested_pair = [](const std::string& text) -> std::string {
        auto doc = parse_json_document(text);
        if (!doc) return doc.error();
        auto outer = RecordReader::open(*doc, {"inner"}, "struct Outer");
        if (!outer) return outer.error();
        auto inner = outer->record("inner");
        if (!inner) return inner.error();
        auto reader = RecordReader::open(*inner, {"a"}, "struct Inner");
        return reader ? "ok" : reader.error();
    };
    EXPECT_EQ(nested_pair(R"({"inner":{"a":1,"a":2}})"), "duplicate field `a`");
    EXPECT_EQ(nested_pair(R"([{"a":1,"a":2}])"), "duplicate field `a`");
    EXPECT_EQ(nested_pair(R"({"inner":{"a":1,"b":2,"b":3}})"), "ok");
    EXPECT_EQ(nested_pair(R"({"other":{"a":1,"a":2},"inner":{"a":1}})"), "ok");
}

// pointers are JSON Pointer texts, where "~" is written "~0" and "/" is written "~1", so key
// "a/b~" becomes "a~1b~0".
struct RepeatsCase {
    const char* name;
    const char* text;
    std::vector<std::string> pointers;
};

class RepeatedKeyPlaces : public ::testing::TestWithParam<RepeatsCase> {};

// Where each repeat lies; a later value replaces what an earlier one repeated.
TEST_P(RepeatedKeyPlaces, AreNotedWhereTheTextRepeatedThem) {
    // Each repeated key is listed once, in the order found, and the value matches the library's
    // parse. A repeat inside a member that a later repeat replaces disappears: "/a/k" is not
    // listed once "a" becomes 3, and the first "y" loses its "z" entry.
    const auto& c = GetParam();
    auto doc = parse_json_document(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->repeated.pointers(), c.pointers);
    EXPECT_EQ(doc->value, json::parse(c.text));
    EXPECT_EQ(*parse_json(c.text), doc->value);
}

INSTANTIATE_TEST_SUITE_P(Rows, RepeatedKeyPlaces,
                         ::testing::Values(RepeatsCase{"None", R"({"a":1,"b":{"c":[1,{"d":2}]}})", {}},
                                           RepeatsCase{"InAMember", R"({"a":1,"b":{"c":1,"c":2}})", {"/b/c"}},
                                           RepeatsCase{"InElements",
                                                       R"([{"x":1},{"y":[0,{"z":1,"z":2}],"y":[{"w":1,"w":1}]}])",
                                                       {"/1/y", "/1/y/0/w"}},
                                           RepeatsCase{
                                               "KeysThatPointersEscape", R"({"a/b~":{"k":1,"k":2}})", {"/a~1b~0/k"}},
                                           RepeatsCase{"AReplacedMember", R"({"a":{"k":1,"k":2},"a":3})", {"/a"}},
                                           RepeatsCase{"ThreeTimes", R"({"a":1,"a":2,"a":3})", {"/a"}}),
                         testing::RowName{});

TEST(WriteFileAtomic, ReplacesWholeAndHonoursPrivateMode) {
    testing::TempDir dir;
    auto path = dir.path() / "record";
    // Private gives mode 0600, and the second write replaces the whole content.
    ASSERT_TRUE(write_file_atomic(path, "first", FileMode::Private).ok());
    ASSERT_TRUE(write_file_atomic(path, "second", FileMode::Private).ok());
    // read_file yields an optional inside a Result. A missing file is a success with no value, as
    // the last check shows.
    auto back = read_file(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(**back, "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    int entries = 0;
    // Exactly one entry, the target, means no temporary file remains after either write.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    // A missing parent directory makes the write fail instead of creating it.
    EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "x", "y").ok());
    // Ordinary files get the process's default mode.
    mode_t old = ::umask(027);
    ASSERT_TRUE(write_file_atomic(dir.path() / "plain", "z").ok());
    ::umask(old);
    ASSERT_EQ(::stat((dir.path() / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(read_file(dir.path() / "absent")->has_value());
}

TEST(ReplaceFile, ChecksTheWrittenFileInItsFinalModeBeforeItReplacesTheTarget) {
    testing::TempDir dir;
    const auto target = dir.path() / "program";
    ASSERT_TRUE(write_file_atomic(target, "old").ok());
    ReplaceFileOptions options;
    // The file is created as 0600 and set to 0751 before check runs. The check lambda asserts that
    // final mode, that the file sits beside the target, and records its name.
    options.create_mode = 0600;
    options.final_mode = 0751;
    std::string seen;
    options.check = [&](const std::filesystem::path& written) -> Result<void> {
        struct stat st {};
        EXPECT_EQ(::stat(written.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        EXPECT_EQ(written.parent_path(), dir.path());
        seen = written.filename().string();
        return make_error("refused: " + **read_file(written));
    };
    // The check's error is returned word for word, the target keeps "old", and the temporary file
    // is removed.
    auto refused = replace_file(target, "new", options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "refused: new");
    EXPECT_EQ(**read_file(target), "old");
    // The temporary name is "." plus the target name plus ".tmp-" (13 characters here), followed
    // by 16 more, 29 in all.
    EXPECT_EQ(seen.substr(0, 13), ".program.tmp-");
    EXPECT_EQ(seen.size(), 13u + 16u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / seen)) << "the refused file is removed";

    // With no check, the content lands in the target.
    options.check = nullptr;
    ASSERT_TRUE(replace_file(target, "new", options).ok());
    EXPECT_EQ(**read_file(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mode comes from final_mode, not from the umask.
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "the final mode, whatever the umask";
}

TEST(Utf8, LossyDecodingKeepsValidTextAndMarksEveryInvalidPart) {
    // Every invalid sequence becomes U+FFFD. Each byte of an overlong two-byte form gets its own
    // replacement, giving two. A four-byte form above U+10FFFF gives four. A valid prefix cut off
    // at the end gives one. NUL is valid text and is kept.
    const std::string e = "\xC3\xA9", fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8_lossy("plain " + e), "plain " + e);
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), fffd + fffd);                        // overlong form
    EXPECT_EQ(utf8_lossy("\xF4\x90\x80\x80"), fffd + fffd + fffd + fffd);  // beyond U+10FFFF
    EXPECT_EQ(utf8_lossy("\xE2\x82"), fffd);                               // cut at the end
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a" + fffd + "b");
    EXPECT_EQ(utf8_lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    // Multi-byte Unicode white space is trimmed at either end as well as ASCII space, tab and
    // newline.
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 \tKitchen\xC2\xA0\n"), "Kitchen");
    EXPECT_EQ(trim_white_space(" \xE2\x80\x83 "), "");
    EXPECT_EQ(trim_start_white_space("\xC2\xA0 a b "), "a b ");
    // The zero-width space here, inside the text, must survive.
    EXPECT_EQ(trim_white_space("a\u200Bb"), "a\u200Bb") << "a zero-width space is not white space";
    // Bytes that are not UTF-8, cut-off sequences at either end included, are kept as they are.
    struct Case {
        std::string text;
        std::string trimmed;
        std::string start_trimmed;
    };
    // A cut or invalid sequence is not white space, so trimming stops at it: " \xE2" trims to
    // "\xE2". A trailing space after such bytes is still removed by the full trim.
    for (const Case& c :
         {Case{" \xE2", "\xE2", "\xE2"}, Case{"\xF0\x9F ", "\xF0\x9F", "\xF0\x9F "},
          Case{" \xE2\x80", "\xE2\x80", "\xE2\x80"}, Case{"\xE2\x80 \xE3\x80\x80", "\xE2\x80", "\xE2\x80 \xE3\x80\x80"},
          Case{"\x80 a", "\x80 a", "\x80 a"}, Case{"\xFF", "\xFF", "\xFF"}, Case{"\xC2", "\xC2", "\xC2"},
          Case{" \xE2\x80\x41 ", "\xE2\x80\x41", "\xE2\x80\x41 "}}) {
        // (A copy of exactly the text's bytes, so that reading past it would be seen.)
        std::vector<char> bytes(c.text.begin(), c.text.end());
        // Passing a view over a vector with no terminator lets a memory checker catch a read past
        // the last byte when a sequence is cut.
        std::string_view view(bytes.data(), bytes.size());
        EXPECT_EQ(trim_white_space(view), c.trimmed);
        EXPECT_EQ(trim_start_white_space(view), c.start_trimmed);
    }
}

TEST(DurationText, NamesLimitsInTheirLargestWholeUnit) {
    using std::chrono::milliseconds;
    // 300 000 ms is named in minutes. 90 000 ms is not whole minutes, so it stays "90 s", and 60
    // 000 ms is expected as "60 s".
    const std::pair<milliseconds, const char*> texts[] = {{milliseconds(250), "250 ms"},
                                                          {milliseconds(30'000), "30 s"},
                                                          {milliseconds(60'000), "60 s"},
                                                          {milliseconds(300'000), "5 min"},
                                                          {milliseconds(90'000), "90 s"}};
    for (const auto& [limit, text] : texts) EXPECT_EQ(duration_text(limit), text) << limit.count();
    // seconds_number writes seconds without trailing zeros: 1 050 ms gives "1.05", 250 gives
    // "0.25" and 0 gives "0".
    const std::pair<milliseconds, const char*> numbers[] = {{milliseconds(75'000), "75"},
                                                            {milliseconds(250), "0.25"},
                                                            {milliseconds(1'050), "1.05"},
                                                            {milliseconds(0), "0"}};
    for (const auto& [limit, text] : numbers) EXPECT_EQ(seconds_number(limit), text) << limit.count();
}

TEST(LogLine, HasTheFixedFormatInUtc) {
    // The layout is [date][time][target][LEVEL] message, from seconds since the epoch rendered in
    // UTC, so 0 gives the epoch's first second.
    EXPECT_EQ(format_log_line(0, "tembra_printer_client_lib::jobs", LogLevel::Info, "[print-jobs] hello"),
              "[1970-01-01][00:00:00][tembra_printer_client_lib::jobs][INFO] [print-jobs] hello");
    EXPECT_EQ(format_log_line(1798000000, "t", LogLevel::Warn, "m"), "[2026-12-23][04:26:40][t][WARN] m");
}

// A thread that logs while observers come and go (as each test's log capture does while the
// previous test's threads still log): once remove_log_observer returns, its observer is never
// running, so what it captured may go.
TEST(LogObservers, ARemovedObserverIsNeitherRunningNorCalledAgain) {
    // stop lets the loop end so the thread can be joined before late_calls is read.
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        while (!stop) log_debug(lc_lib, "a record from another thread");  // told to observers only
    });
    int late_calls = 0;
    for (int round = 0; round < 200; ++round) {
        // The flags are shared pointers captured by value, so they stay valid for as long as any
        // copy of the observer exists.
        auto removed = std::make_shared<std::atomic<bool>>(false);
        auto calls = std::make_shared<std::atomic<int>>(0);
        const int id =
            add_log_observer([removed, calls, &late_calls](LogLevel, const std::string&, const std::string&) {
                ++*calls;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                // The 50 µs sleep widens the window in which a call still running after removal
                // would see removed set.
                if (*removed) ++late_calls;  // only the logging thread writes it
            });
        // Waiting until the observer has run at least once makes each removal race with live calls
        // from the logging thread.
        ASSERT_TRUE(testing::spin_until([&] { return *calls > 0; }, std::chrono::seconds(10)));
        remove_log_observer(id);
        *removed = true;
    }
    stop = true;
    logger.join();
    // late_calls is written only by the logging thread, and it is read here only after join, so
    // this read does not race.
    EXPECT_EQ(late_calls, 0);
}

}  // namespace
}  // namespace tembra
