#pragma once
// JSON helpers shared by every module.
//
// `parse_json` reads one JSON text into a plain value: an object that repeats a key keeps the
// last value under it, as the JSON library's own parser does. A record must refuse a repeated
// field, which the value cannot show, so `parse_json_document` also answers where its text
// repeated keys (`RepeatedKeys`, beside the value), and `RecordReader` is given both through a
// `JsonRef`. A value built in the program has no repeats: a `json` converts to a `JsonRef`.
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tembra {

using json = nlohmann::json;                  // sorted keys: request bodies and event payloads
using ordered_json = nlohmann::ordered_json;  // declared key order: command answers

inline constexpr std::size_t kMaxJsonDepth = 256;

// Where a JSON text repeated keys, as a tree that follows the value: the keys an object repeated,
// and the same for its members and elements. Empty (and free) for a text without repeats. A part
// of it (`member`, `element`) shares the whole, so it is cheap to copy and to keep.
class RepeatedKeys {
public:
    bool empty() const { return node_ == nullptr; }
    // Whether the object here repeated `key` in its text.
    bool has(std::string_view key) const;
    // The repeats inside the member `key` of the object here, or inside its element `index`.
    RepeatedKeys member(std::string_view key) const;
    RepeatedKeys element(std::size_t index) const;
    // Every repeated key as the JSON pointer of the member it names ("/a/0/b"), in sorted order.
    std::vector<std::string> pointers() const;

    // The tree as the reader builds it.
    struct Node {
        std::vector<std::string> keys;
        std::map<std::string, Node, std::less<>> members;
        std::map<std::size_t, Node> elements;
    };
    explicit RepeatedKeys(std::shared_ptr<const Node> root) : root_(std::move(root)), node_(root_.get()) {}
    RepeatedKeys() = default;

private:
    RepeatedKeys(std::shared_ptr<const Node> root, const Node* node) : root_(std::move(root)), node_(node) {}

    std::shared_ptr<const Node> root_;
    const Node* node_ = nullptr;
};

// A value read from a JSON text and the keys that text repeated inside it.
struct JsonDocument {
    JsonDocument() = default;
    JsonDocument(json v, RepeatedKeys r = {}) : value(std::move(v)), repeated(std::move(r)) {}

    json value;
    RepeatedKeys repeated;
};

// A value to read records from, with the keys its text repeated. Refers to the value: it must
// outlive the reference.
class JsonRef {
public:
    JsonRef(const json& value) : value_(&value) {}
    JsonRef(const json& value, RepeatedKeys repeated) : value_(&value), repeated_(std::move(repeated)) {}
    JsonRef(const JsonDocument& document) : value_(&document.value), repeated_(document.repeated) {}

    const json& value() const { return *value_; }
    const RepeatedKeys& repeated() const { return repeated_; }
    // The member `key` of an object, or null when there is none (or this is no object).
    JsonRef member(std::string_view key) const;
    // The element `index` of an array (which must have it).
    JsonRef element(std::size_t index) const;

private:
    const json* value_;
    RepeatedKeys repeated_;
};

// Parses one JSON text (nothing but white space may follow the value). Text nested deeper than
// `kMaxJsonDepth` fails like any invalid text. A "\uXXXX" escape of a lone surrogate (half of a
// pair, as a sender that cut a text inside an emoji writes it) reads as U+FFFD. The error names
// what is wrong and where ("expected value at line 1 column 1").
Result<json> parse_json(std::string_view text);

// Parses like `parse_json` and notes where the text repeated keys.
Result<JsonDocument> parse_json_document(std::string_view text);

// A short description of a JSON value's type and value, in the reader's error style
// ("string \"x\"", "integer `5`", "floating point `2.5`", "null", "a map", "a sequence", "boolean `true`").
std::string describe_json(const json& value);

class RecordReader {
public:
    // `fields` are the record's field names in declared order; `type_name` names the record in
    // error texts ("struct UserInfo").
    static Result<RecordReader> open(JsonRef value, std::vector<std::string> fields, std::string type_name);

    // The raw value of a field, or nullptr when it is absent.
    const json* find(std::string_view field) const;
    // A field with the keys its text repeated, to read as a record of its own; null when absent.
    JsonRef member(std::string_view field) const;
    // A required field, likewise.
    Result<JsonRef> record(std::string_view field) const;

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
    JsonRef self() const { return JsonRef(*value_, repeated_); }

    const json* value_ = nullptr;
    RepeatedKeys repeated_;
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
// text is not an object or not valid JSON (the caller then parses it in full for the error). It
// is the reader of `parse_json`, checking each value without building it.
std::optional<std::vector<JsonMember>> scan_json_object(std::string_view text);

// A JSON value that may be kept as the text it came in until it is needed: reading it parses
// the text with `parse_json_document`, so it is the value (and the repeats) a full parse would
// have given. The conversions let it stand where a value or a document is expected.
class LazyJson {
public:
    LazyJson() = default;
    LazyJson(std::nullptr_t) {}
    LazyJson(json value) : document_(std::move(value)) {}
    LazyJson(JsonDocument document) : document_(std::move(document)) {}

    // `text` must be one that `parse_json` accepts (as `scan_json_object` checked it).
    static LazyJson from_checked_text(std::string text);

    json value() const&;
    json value() &&;
    JsonDocument document() const&;
    JsonDocument document() &&;
    operator json() const& { return value(); }
    operator json() && { return std::move(*this).value(); }
    operator JsonDocument() const& { return document(); }
    operator JsonDocument() && { return std::move(*this).document(); }

    // Whether the value is still held as its text.
    bool is_text() const { return text_.has_value(); }

private:
    std::optional<std::string> text_;
    JsonDocument document_;
};

// Compact JSON text (no blanks) of a value; invalid UTF-8 in its strings is written as U+FFFD.
std::string to_text(const json& value);
std::string to_text(const ordered_json& value);

}  // namespace tembra
