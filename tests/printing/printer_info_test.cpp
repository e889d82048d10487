// Printer records derived from staged destinations, and the look-ups over them.

#include <gtest/gtest.h>

#include "fake_destinations.h"
#include "printing/local_printers.h"
#include "printing/printer_info.h"

namespace tembra {
namespace {

using testing::FakeBackend;
using testing::FakeDestination;
using Options = std::vector<std::pair<std::string, std::string>>;

PrinterInfo derive(const FakeDestination& dest) {
    DestinationList list = testing::make_destinations({dest});
    return printer_from_destination(list.items()[0]);
}

TEST(PrinterFromDestination, FillsEveryFieldFromItsAttribute) {
    PrinterInfo info = derive({"kitchen",
                               1,
                               {{"printer-info", "  Kitchen\t"},
                                {"printer-make-and-model", "Local Raw Printer"},
                                {"printer-uri-supported", "ipp://localhost/printers/kitchen"},
                                {"device-uri", "socket://10.0.0.5:9100"},
                                {"media", "om_roll_80_80x3276.8mm"},
                                {"printer-location", "Back room"},
                                {"printer-is-shared", "true"},
                                {"printer-state", "3"},
                                {"printer-state-reasons", "none"}}});
    PrinterInfo expected;
    expected.name = "Kitchen";
    expected.system_name = "kitchen";
    expected.driver_name = "Local Raw Printer";
    expected.uri = "ipp://localhost/printers/kitchen";
    expected.port_name = "socket://10.0.0.5:9100";
    expected.data_type = "om_roll_80_80x3276.8mm";
    expected.location = "Back room";
    expected.is_default = true;
    expected.is_shared = true;
    expected.state = PrinterState::Idle;
    expected.state_reasons = {"none"};
    EXPECT_EQ(info, expected);
    EXPECT_EQ(to_text(to_ordered_json(info)),
              R"({"name":"Kitchen","systemName":"kitchen","driverName":"Local Raw Printer",)"
              R"("uri":"ipp://localhost/printers/kitchen","portName":"socket://10.0.0.5:9100",)"
              R"("processor":"","dataType":"om_roll_80_80x3276.8mm","description":"",)"
              R"("location":"Back room","isDefault":true,"isShared":true,"state":"idle",)"
              R"("stateReasons":["none"]})");
}

TEST(PrinterFromDestination, AbsentAttributesGiveEmptyTexts) {
    PrinterInfo expected;
    expected.state = PrinterState::Unknown;
    expected.state_reasons = {"none"};
    // No queue name, no options at all, and a default flag that is set but not 1.
    EXPECT_EQ(derive({std::nullopt, 2, {}, true}), expected);
    expected.system_name = "q";
    EXPECT_EQ(derive({"q", 0, {{"copies", "1"}}}), expected);
}

struct DerivationCase {
    const char* what;
    Options options;
    PrinterState state;
    std::vector<std::string> reasons;
};

TEST(PrinterFromDestination, StateAndReasons) {
    const std::vector<DerivationCase> cases = {
        {"reasons absent", {{"printer-state", "3"}}, PrinterState::Idle, {"none"}},
        {"reasons empty", {{"printer-state", "4"}, {"printer-state-reasons", ""}}, PrinterState::Printing, {"none"}},
        {"reasons a lone comma",
         {{"printer-state", "5"}, {"printer-state-reasons", ","}},
         PrinterState::Paused,
         {"none"}},
        {"empty pieces dropped, order kept",
         {{"printer-state", "3"}, {"printer-state-reasons", ",toner-low-warning,,offline-report,"}},
         PrinterState::Offline,
         {"toner-low-warning", "offline-report"}},
        {"offline inside a blank-led entry",
         {{"printer-state", "3"}, {"printer-state-reasons", "none, offline-report"}},
         PrinterState::Offline,
         {"none", " offline-report"}},
        {"offline inside a longer entry",
         {{"printer-state", "4"}, {"printer-state-reasons", "com.vendor-offline-report-error"}},
         PrinterState::Offline,
         {"com.vendor-offline-report-error"}},
        {"offline without any state number",
         {{"printer-state-reasons", "offline-report"}},
         PrinterState::Offline,
         {"offline-report"}},
        {"state 3", {{"printer-state", "3"}}, PrinterState::Idle, {"none"}},
        {"state +4", {{"printer-state", "+4"}}, PrinterState::Printing, {"none"}},
        {"state 05", {{"printer-state", "05"}}, PrinterState::Paused, {"none"}},
        {"state 0003", {{"printer-state", "0003"}}, PrinterState::Idle, {"none"}},
        {"state 6", {{"printer-state", "6"}}, PrinterState::Unknown, {"none"}},
        {"state with a leading blank", {{"printer-state", " 3"}}, PrinterState::Unknown, {"none"}},
        {"state with a trailing blank", {{"printer-state", "3 "}}, PrinterState::Unknown, {"none"}},
        {"state -3", {{"printer-state", "-3"}}, PrinterState::Unknown, {"none"}},
        {"state ++3", {{"printer-state", "++3"}}, PrinterState::Unknown, {"none"}},
        {"state a lone +", {{"printer-state", "+"}}, PrinterState::Unknown, {"none"}},
        {"state empty", {{"printer-state", ""}}, PrinterState::Unknown, {"none"}},
        {"state absent", {}, PrinterState::Unknown, {"none"}},
        // 2^64 + 3: wrapping arithmetic would read it as 3 (idle).
        {"state beyond 64 bits", {{"printer-state", "18446744073709551619"}}, PrinterState::Unknown, {"none"}},
    };
    for (const auto& c : cases) {
        PrinterInfo info = derive({"q", 0, c.options});
        EXPECT_EQ(info.state, c.state) << c.what;
        EXPECT_EQ(info.state_reasons, c.reasons) << c.what;
    }
}

TEST(PrinterFromDestination, SharedOnlyForLowerCaseTrue) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"true", true},   {"TRUE", false}, {"True", false},      {"1", false},
        {" true", false}, {"", false},     {std::nullopt, false}};
    for (const auto& [value, shared] : cases) {
        Options options;
        if (value) options.emplace_back("printer-is-shared", *value);
        EXPECT_EQ(derive({"q", 0, options}).is_shared, shared) << value.value_or("(absent)");
    }
}

TEST(PrinterFromDestination, NameIsTrimmedByUnicodeWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Kitchen\t", "Kitchen"},
        {"\n\v\f\r Bar  counter \t", "Bar  counter"},
        // U+00A0, U+3000, U+2028, U+0085, U+1680, U+2000, U+200A, U+202F, U+205F, U+2029
        {"\xC2\xA0\xE3\x80\x80"
         "Front\xE2\x80\xA8\xC2\x85",
         "Front"},
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
         "Desk\xE2\x80\xAF\xE2\x81\x9F\xE2\x80\xA9",
         "Desk"},
        // U+200B (zero width space) and U+FEFF are not white space.
        {"\xE2\x80\x8BZ\xEF\xBB\xBF", "\xE2\x80\x8BZ\xEF\xBB\xBF"},
        {" \t ", ""},
    };
    for (const auto& [info, name] : cases) {
        EXPECT_EQ(derive({"q", 0, {{"printer-info", info}}}).name, name) << info;
    }
}

TEST(PrinterFromDestination, InvalidUtf8IsReplaced) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"Ab\xFF"
         "c",
         "Ab" + fffd + "c"},
        {"\xC3(", fffd + "("},
        {"x\xE2\x82", "x" + fffd},                        // cut short at the end: one replacement
        {"\xF0\x9F\x98x", fffd + "x"},                    // three bytes of a four-byte sequence
        {"\xED\xA0\x80", fffd + fffd + fffd},             // an encoded surrogate
        {"\xC0\xAF", fffd + fffd},                        // an overlong form
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [raw, decoded] : cases) {
        PrinterInfo info = derive({raw, 0, {{"printer-location", raw}, {"printer-info", raw}}});
        EXPECT_EQ(info.location, decoded) << raw;
        EXPECT_EQ(info.system_name, decoded) << raw;
        EXPECT_EQ(info.name, decoded) << raw;
    }
    // A record with replaced bytes still writes as JSON.
    EXPECT_NO_THROW(to_text(to_ordered_json(derive({"\xFF", 0, {{"printer-info", "\xC3"}}}))));
}

TEST(PrinterLookups, DestinationOrderDecidesOverKindOfMatch) {
    FakeBackend backend;
    backend.destinations = {{"X", 0, {{"printer-info", "Y"}}}, {"Y", 0, {{"printer-info", "X"}}}};
    for (const char* name : {"X", "Y"}) {
        auto found = find_printer_by_name(name, backend);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(found->system_name, "X") << name;
    }
    EXPECT_FALSE(find_printer_by_name("x", backend));
    EXPECT_FALSE(find_printer_by_name(" X", backend));
}

TEST(PrinterLookups, NameMatchesTrimmedInfoOrQueueAndEmptyMatchesBlankInfo) {
    FakeBackend backend;
    backend.destinations = {
        {"kitchen", 0, {{"printer-info", "  Kitchen\t"}}}, {"bar", 1, {{"printer-info", " \t"}}}, {"desk", 0, {}}};
    EXPECT_EQ(find_printer_by_name("Kitchen", backend)->system_name, "kitchen");
    EXPECT_EQ(find_printer_by_name("kitchen", backend)->system_name, "kitchen");
    EXPECT_FALSE(find_printer_by_name("  Kitchen\t", backend));
    EXPECT_EQ(find_printer_by_name("", backend)->system_name, "bar");
    EXPECT_EQ(find_printer_by_name("desk", backend)->system_name, "desk");
}

TEST(PrinterLookups, DefaultIsTheFirstWithFlagOne) {
    FakeBackend backend;
    backend.destinations = {{"a", 2, {{"printer-info", "A"}}}, {"b", 1, {}}, {"c", 1, {{"printer-info", "C"}}}};
    auto found = find_default_printer(backend);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->system_name, "b");
    // The default without "printer-info" gives the empty name, not its queue name.
    EXPECT_EQ(find_default_printer_name(backend), std::optional<std::string>(""));

    backend.destinations = {{"a", 2, {}}, {"b", 0, {}}};
    EXPECT_FALSE(find_default_printer(backend));
    EXPECT_FALSE(find_default_printer_name(backend));
}

TEST(PrinterLookups, NoDestinations) {
    FakeBackend backend;
    EXPECT_TRUE(list_local_printers(backend).empty());
    EXPECT_FALSE(find_default_printer(backend));
    EXPECT_FALSE(find_printer_by_name("", backend));
    EXPECT_FALSE(find_default_printer_name(backend));
}

TEST(PrinterLookups, ListKeepsCupsOrderAndEveryDestination) {
    FakeBackend backend;
    backend.destinations = {{"zeta", 0, {}}, {"alpha", 1, {}}, {"alpha", 0, {}}};
    auto printers = list_local_printers(backend);
    ASSERT_EQ(printers.size(), 3u);
    EXPECT_EQ(printers[0].system_name, "zeta");
    EXPECT_EQ(printers[1].system_name, "alpha");
    EXPECT_TRUE(printers[1].is_default);
    EXPECT_FALSE(printers[2].is_default);
}

}  // namespace
}  // namespace tembra
