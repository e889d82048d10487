#pragma once
// JSON helpers shared by every module.
//
// `parse_json` reads one JSON text. Objects that repeat a key keep the last value under the key
// and remember the repetition under a marker key that no JSON text can spell (it is not UTF-8),
// so that a record reader can refuse the repeated field while a payload passed on untouched
// still reads as the sender meant it (`strip_markers` removes the markers before a value leaves
// the program).
//
// Values are copied, written and destroyed recursively (here and in the JSON library), so
// `parse_json` refuses text nested deeper than `kMaxJsonDepth` arrays and objects: far below what
// the smallest thread stack survives, far above any real message.
//
// `RecordReader` implements the record conventions once: a record is read from an object with
// the field keys or from an array of exactly the field values in declared order; keys of other
// names are ignored; a missing, repeated or mistyped field fails the read.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tembra {

using json = nlohmann::json;                  // sorted keys: request bodies and event payloads
using ordered_json = nlohmann::ordered_json;  // declared key order: command answers

inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses one JSON text (nothing but white space may follow the value). Text nested deeper than
// `kMaxJsonDepth` fails like any invalid text. A "\uXXXX" escape of a lone surrogate (half of a
// pair, as a sender that cut a text inside an emoji writes it) reads as U+FFFD.
Result<json> parse_json(std::string_view text);

// Removes the repeated-key markers that `parse_json` leaves, recursively.
void strip_markers(json& value);

// Whether `object` repeated `key` in its text.
bool has_repeated_key(const json& object, std::string_view key);

// A short description of a JSON value's type and value, in the reader's error style
// ("string \"x\"", "integer `5`", "floating point `2.5`", "null", "a map", "a sequence", "boolean `true`").
std::string describe_json(const json& value);

class RecordReader {
public:
    // `fields` are the record's field names in declared order; `type_name` names the record in
    // error texts ("struct UserInfo").
    static Result<RecordReader> open(const json& value, std::vector<std::string> fields,
                                     std::string type_name);

    // The raw value of a field, or nullptr when it is absent.
    const json* find(std::string_view field) const;

    Result<std::string> string(std::string_view field) const;
    Result<std::optional<std::string>> optional_string(std::string_view field) const;
    Result<bool> boolean(std::string_view field) const;
    Result<std::int64_t> integer(std::string_view field) const;
    Result<std::uint32_t> u32(std::string_view field) const;
    Result<double> number(std::string_view field) const;
    // Any JSON value; an absent field reads as null.
    Result<json> any(std::string_view field) const;
    // A required field of any JSON value.
    Result<json> required(std::string_view field) const;

    const std::string& type_name() const { return type_name_; }

private:
    Result<const json*> need(std::string_view field) const;

    const json* value_ = nullptr;
    std::vector<std::string> fields_;
    std::string type_name_;
    bool is_array_ = false;
};

// Error texts in the reader's style.
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string invalid_type(const json& value, std::string_view expected);

// One member of an object read by `scan_json_object`: its key, its value's text as it came
// (checked, not parsed), and the value decoded when it is a string.
struct JsonMember {
    std::string key;
    std::string_view text;
    std::optional<std::string> string;
};

// The members of a JSON text that is one object, in text order, repeated keys included, for a
// reader that needs only a few members and passes the others on as their text. Nothing when the
// text is not an object, or is one that this quick reader leaves to `parse_json` (which may
// still accept it): the caller then parses the text in full. Nesting is bounded as in
// `parse_json`, and every value it checks is one `parse_json` reads.
std::optional<std::vector<JsonMember>> scan_json_object(std::string_view text);

// A JSON value that may be kept as the text it came in until it is needed: reading it parses
// the text with `parse_json` (repeated-key markers included), so it is the value a full parse
// would have given. The conversion to `json` lets it stand where a value is expected.
class LazyJson {
public:
    LazyJson() = default;
    LazyJson(std::nullptr_t) {}
    LazyJson(json value) : value_(std::move(value)) {}

    // `text` must be one that `parse_json` accepts (as `scan_json_object` checked it).
    static LazyJson from_checked_text(std::string text);

    json value() const&;
    json value() &&;
    operator json() const& { return value(); }
    operator json() && { return std::move(*this).value(); }

    // Whether the value is still held as its text.
    bool is_text() const { return text_.has_value(); }

private:
    std::optional<std::string> text_;
    json value_;
};

// Compact JSON text (no blanks) of a value, markers removed.
std::string to_text(const json& value);
std::string to_text(const ordered_json& value);

}  // namespace tembra
