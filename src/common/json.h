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
// `kMaxJsonDepth` fails like any invalid text.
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

// Compact JSON text (no blanks) of a value, markers removed.
std::string to_text(const json& value);
std::string to_text(const ordered_json& value);

}  // namespace tembra
