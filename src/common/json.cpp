#include "common/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/text.h"

namespace tembra {
namespace {

// A marker key begins with a byte that never occurs in parsed JSON text: the lexer accepts only
// well-formed UTF-8 and its escapes produce only well-formed UTF-8, so no key the sender writes
// can look like a marker, and a marker can never hide or forge a sender's key.
const std::string kMarkerPrefix = std::string("\xFF");

// U+FFFD, what a lone surrogate escape reads as: the character that the web platform's UTF-8
// encoders write for a string that holds one (a sender that cuts a text by UTF-16 units can end
// it inside a pair, and JSON.stringify writes the half as an escape).
constexpr unsigned kReplacementCharacter = 0xFFFD;

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the four hexadecimal digits that `text` begins with, or -1.
long hex_unit(std::string_view text) {
    if (text.size() < 4) return -1;
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(text[static_cast<std::size_t>(i)]);
        if (d < 0) return -1;
        unit = unit << 4 | d;
    }
    return unit;
}

// The low surrogate of a "\uXXXX" escape that `text` begins with, or 0 when it begins otherwise.
unsigned low_surrogate_at(std::string_view text) {
    if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return 0;
    const long unit = hex_unit(text.substr(2));
    return unit >= 0 && is_low_surrogate(static_cast<unsigned>(unit)) ? static_cast<unsigned>(unit) : 0;
}

// The text with every lone surrogate escape inside a string written as "\uFFFD", or nothing
// when it holds none. One pass: an escape is a backslash inside a string and the character after
// it, so an escaped backslash followed by "u" is no escape. The replacement has the escape's
// length, so an error the parser finds later in the text is reported where the sender wrote it.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
    std::optional<std::string> out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\' || i + 1 == text.size()) continue;
        ++i;  // the escaped character is never read as a quote or a backslash
        if (text[i] != 'u') continue;
        const long unit = hex_unit(text.substr(i + 1));
        if (unit < 0) continue;  // not an escape: the parser refuses it
        const std::size_t digits = i + 1;
        i += 4;
        if (is_high_surrogate(static_cast<unsigned>(unit))) {
            if (low_surrogate_at(text.substr(i + 1)) != 0) {
                i += 6;  // a whole pair
                continue;
            }
        } else if (!is_low_surrogate(static_cast<unsigned>(unit))) {
            continue;
        }
        if (!out) out.emplace(text);
        out->replace(digits, 4, "FFFD");
    }
    return out;
}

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

// A direct parser for the JSON that real messages contain. It builds exactly the value the
// marking builder below would, markers included, but reads whole runs of bytes at a time and
// inserts each key once; given no place for the value it only checks the text. Whatever it is
// not sure to read the same way (an error of any kind, integers beyond 18 digits, numbers out
// of range, nesting beyond the limit) makes it give up, and the text is parsed again by the
// library's parser, which then decides and writes the error text. A lone surrogate escape
// reads as U+FFFD here and in that second parse alike.
class FastParser {
public:
    explicit FastParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The whole text as one value; `out` null only checks it.
    bool parse(json* out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return p_ == end_;
    }

    // The whole text as one object, each member kept as its text.
    bool scan_object(std::vector<JsonMember>& members) {
        skip_space();
        return object_members(0, [&](std::string& key) {
            JsonMember member;
            member.key = std::move(key);
            const char* start = p_;
            if (p_ != end_ && *p_ == '"') {
                std::string text;
                if (!string(&text)) return false;
                member.string = std::move(text);
            } else if (!value(nullptr, 1)) {
                return false;
            }
            member.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
            members.push_back(std::move(member));
            return true;
        }) && (skip_space(), p_ == end_);
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // After a member or an element: a comma, or the closing bracket (`closed` then set).
    bool next_item(char close, bool& closed) {
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == ',') {
            ++p_;
            return true;
        }
        if (*p_ != close) return false;
        ++p_;
        closed = true;
        return true;
    }

    bool literal(std::string_view word, json* out, json v) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        if (out) *out = std::move(v);
        return true;
    }

    bool value(json* out, std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': {
                if (!out) return string(nullptr);
                std::string text;
                if (!string(&text)) return false;
                *out = std::move(text);
                return true;
            }
            case 't': return literal("true", out, true);
            case 'f': return literal("false", out, false);
            case 'n': return literal("null", out, nullptr);
            default: return number(out);
        }
    }

    // At the opening brace: reads every key and hands it to `member`, which reads the value.
    template <class Member>
    bool object_members(std::size_t depth, Member&& member) {
        if (depth >= kMaxJsonDepth || p_ == end_ || *p_ != '{') return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        std::string key;
        for (;;) {
            skip_space();
            if (p_ == end_ || *p_ != '"') return false;
            key.clear();
            if (!string(&key)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            if (!member(key)) return false;
            bool closed = false;
            if (!next_item('}', closed)) return false;
            if (closed) return true;
        }
    }

    bool object(json* out, std::size_t depth) {
        if (!out) return object_members(depth, [&](std::string&) { return value(nullptr, depth + 1); });
        *out = json::object();
        auto& members = out->get_ref<json::object_t&>();
        return object_members(depth, [&](std::string& key) {
            auto [slot, inserted] = members.try_emplace(key);
            if (!inserted) {
                // A repeated key: the last value counts, and the repetition is noted.
                members[kMarkerPrefix + key] = true;
                slot = members.find(key);
                slot->second = nullptr;
            }
            return value(&slot->second, depth + 1);
        });
    }

    bool array(json* out, std::size_t depth) {
        if (depth >= kMaxJsonDepth) return false;
        ++p_;
        json::array_t* elements = nullptr;
        if (out) {
            *out = json::array();
            elements = &out->get_ref<json::array_t&>();
        }
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            json* slot = nullptr;
            if (elements) slot = &elements->emplace_back();
            if (!value(slot, depth + 1)) return false;
            bool closed = false;
            if (!next_item(']', closed)) return false;
            if (closed) return true;
        }
    }

    bool hex4(unsigned& out) {
        const long unit = hex_unit(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (unit < 0) return false;
        out = static_cast<unsigned>(unit);
        p_ += 4;
        return true;
    }

    static void append_code_point(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A mask of the bytes among eight that end a run of plain ASCII string bytes: a quote, a
    // backslash, a control character or a byte from 0x80. Only its lowest set bit is exact
    // (a borrow may mark bytes above it), and only that one is used.
    static std::uint64_t special_bytes(std::uint64_t w) {
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t high = 0x8080808080808080ull;
        auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v; };
        static_assert(std::endian::native == std::endian::little, "the lowest set bit is the first byte");
        return (w | zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w)) & high;
    }

    // At the opening quote; appends the decoded string to `out` when given.
    bool string(std::string* out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            for (;;) {
                if (end_ - p_ >= 8) {
                    std::uint64_t word;
                    std::memcpy(&word, p_, 8);
                    const std::uint64_t special = special_bytes(word);
                    if (!special) {
                        p_ += 8;
                        continue;
                    }
                    p_ += std::countr_zero(special) / 8;
                } else {
                    while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\' &&
                           static_cast<unsigned char>(*p_) < 0x80)
                        ++p_;
                    if (p_ == end_) return false;
                }
                if (static_cast<unsigned char>(*p_) < 0x80) break;
                const std::size_t length = utf8_char_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
                if (length == 0) return false;
                p_ += length;
            }
            const std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
            if (out) out->append(bytes);
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || p_ == end_) return false;  // a control character, or a cut escape
            char plain = 0;
            switch (*p_++) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(cp)) return false;
                    if (is_high_surrogate(cp)) {
                        // Joined with a low surrogate that follows; alone, it reads as U+FFFD and
                        // whatever follows is read by itself.
                        const unsigned low = low_surrogate_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
                        if (low != 0) {
                            p_ += 6;
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            cp = kReplacementCharacter;
                        }
                    } else if (is_low_surrogate(cp)) {
                        cp = kReplacementCharacter;
                    }
                    if (out) append_code_point(*out, cp);
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool number(json* out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        const char* digits_end = p_;
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (is_float) {
            // Read even when only checking: a value out of range is the library's to decide.
            double v;
            auto [ptr, ec] = std::from_chars(start, p_, v);
            if (ec != std::errc() || ptr != p_) return false;
            if (out) *out = v;
            return true;
        }
        const char* first = negative ? start + 1 : start;
        // Up to 18 digits fit both integer types; longer ones are the library's to decide.
        if (digits_end - first > 18) return false;
        if (!out) return true;
        std::int64_t v = 0;
        for (const char* d = first; d != digits_end; ++d) v = v * 10 + (*d - '0');
        if (negative) {
            *out = -v;
        } else {
            *out = static_cast<std::uint64_t>(v);
        }
        return true;
    }

    const char* p_;
    const char* end_;
};

bool is_marker(const std::string& key) { return key.rfind(kMarkerPrefix, 0) == 0; }

}  // namespace

Result<json> parse_json(std::string_view text) {
    // A byte-order mark is not JSON (the library would skip it).
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return make_error("expected value at line 1 column 1");
    json root;
    if (FastParser(text).parse(&root)) return root;
    root = json();
    // The library refuses a lone surrogate escape; it reads the text with U+FFFD in its place.
    const std::optional<std::string> replaced = replace_lone_surrogates(text);
    if (replaced) text = *replaced;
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

std::optional<std::vector<JsonMember>> scan_json_object(std::string_view text) {
    std::vector<JsonMember> members;
    if (!FastParser(text).scan_object(members)) return std::nullopt;
    return members;
}

LazyJson LazyJson::from_checked_text(std::string text) {
    LazyJson lazy;
    lazy.text_ = std::move(text);
    return lazy;
}

json LazyJson::value() const& {
    if (!text_) return value_;
    auto parsed = parse_json(*text_);
    return parsed.ok() ? std::move(*parsed) : json();
}

json LazyJson::value() && {
    if (!text_) return std::move(value_);
    auto parsed = parse_json(*text_);
    text_.reset();
    return parsed.ok() ? std::move(*parsed) : json();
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
