#include "common/json.h"

#include <cmath>
#include <limits>

namespace tembra {
namespace {

// A marker key begins with a byte that never occurs in parsed JSON text: the lexer accepts only
// well-formed UTF-8 and its escapes produce only well-formed UTF-8, so no key the sender writes
// can look like a marker, and a marker can never hide or forge a sender's key.
const std::string kMarkerPrefix = std::string("\xFF");

// Builds the value like the library's own parser and notes repeated keys.
class MarkingBuilder {
public:
    explicit MarkingBuilder(json& root) : root_(root) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) {
        if (!enter()) return false;
        json* slot = place(json::object());
        stack_.push_back(slot);
        return true;
    }
    bool key(json::string_t& k) {
        json& obj = *stack_.back();
        if (obj.contains(k)) obj[kMarkerPrefix + k] = true;
        key_ = k;
        return true;
    }
    bool end_object() { stack_.pop_back(); return true; }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        json* slot = place(json::array());
        stack_.push_back(slot);
        return true;
    }
    bool end_array() { stack_.pop_back(); return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        auto pos = what.find("] ");
        error_ = pos == std::string::npos ? what : what.substr(pos + 2);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Refuses a container nested deeper than the limit, before anything recursive sees it.
    bool enter() {
        if (stack_.size() < kMaxJsonDepth) return true;
        error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    bool put(json v) { place(std::move(v)); return true; }
    json* place(json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }

    json& root_;
    std::vector<json*> stack_;
    std::string key_;
    std::string error_;
};

bool is_marker(const std::string& key) { return key.rfind(kMarkerPrefix, 0) == 0; }

}  // namespace

Result<json> parse_json(std::string_view text) {
    // A byte-order mark is not JSON (the library would skip it).
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return make_error("expected value at line 1 column 1");
    json root;
    MarkingBuilder builder(root);
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    if (!ok) {
        // What was built so far is at most as deep as the limit, so dropping it is safe.
        return make_error(builder.error().empty() ? "invalid JSON" : builder.error());
    }
    return root;
}

void strip_markers(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            if (is_marker(it.key())) {
                it = value.erase(it);
            } else {
                strip_markers(it.value());
                ++it;
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) strip_markers(element);
    }
}

bool has_repeated_key(const json& object, std::string_view key) {
    return object.is_object() && object.contains(kMarkerPrefix + std::string(key));
}

std::string describe_json(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string: return "string " + value.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }
std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

Result<RecordReader> RecordReader::open(const json& value, std::vector<std::string> fields,
                                        std::string type_name) {
    RecordReader reader;
    reader.value_ = &value;
    reader.fields_ = std::move(fields);
    reader.type_name_ = std::move(type_name);
    if (value.is_array()) {
        if (value.size() != reader.fields_.size()) {
            return make_error("invalid length " + std::to_string(value.size()) + ", expected " +
                              reader.type_name_ + " with " + std::to_string(reader.fields_.size()) +
                              (reader.fields_.size() == 1 ? " element" : " elements"));
        }
        reader.is_array_ = true;
        return reader;
    }
    if (!value.is_object()) return make_error(invalid_type(value, reader.type_name_));
    for (const auto& f : reader.fields_) {
        if (has_repeated_key(value, f)) return make_error(duplicate_field(f));
    }
    return reader;
}

const json* RecordReader::find(std::string_view field) const {
    if (is_array_) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i] == field) return &(*value_)[i];
        }
        return nullptr;
    }
    auto it = value_->find(std::string(field));
    return it == value_->end() ? nullptr : &*it;
}

Result<const json*> RecordReader::need(std::string_view field) const {
    const json* v = find(field);
    if (!v) return make_error(missing_field(field));
    return v;
}

Result<std::string> RecordReader::string(std::string_view field) const {
    auto v = need(field);
    if (!v) return std::move(v).take_error();
    if (!(*v)->is_string()) return make_error(invalid_type(**v, "a string"));
    return (*v)->get<std::string>();
}

Result<std::optional<std::string>> RecordReader::optional_string(std::string_view field) const {
    const json* v = find(field);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return make_error(invalid_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> RecordReader::boolean(std::string_view field) const {
    auto v = need(field);
    if (!v) return std::move(v).take_error();
    if (!(*v)->is_boolean()) return make_error(invalid_type(**v, "a boolean"));
    return (*v)->get<bool>();
}

Result<std::int64_t> RecordReader::integer(std::string_view field) const {
    auto v = need(field);
    if (!v) return std::move(v).take_error();
    const json& j = **v;
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        return make_error("invalid value: " + describe_json(j) + ", expected i64");
    }
    return make_error(invalid_type(j, "i64"));
}

Result<std::uint32_t> RecordReader::u32(std::string_view field) const {
    auto v = need(field);
    if (!v) return std::move(v).take_error();
    const json& j = **v;
    if (!j.is_number_integer()) return make_error(invalid_type(j, "u32"));
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
    } else {
        auto s = j.get<std::int64_t>();
        if (s >= 0 && s <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
            return static_cast<std::uint32_t>(s);
    }
    return make_error("invalid value: " + describe_json(j) + ", expected u32");
}

Result<double> RecordReader::number(std::string_view field) const {
    auto v = need(field);
    if (!v) return std::move(v).take_error();
    if (!(*v)->is_number()) return make_error(invalid_type(**v, "f64"));
    return (*v)->get<double>();
}

Result<json> RecordReader::any(std::string_view field) const {
    const json* v = find(field);
    if (!v) return json(nullptr);
    return *v;
}

Result<json> RecordReader::required(std::string_view field) const {
    auto v = need(field);
    if (!v) return std::move(v).take_error();
    return **v;
}

std::string to_text(const json& value) {
    json copy = value;
    strip_markers(copy);
    return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace tembra
