#include "common/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/text.h"

namespace tembra {
namespace {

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

using RepeatNode = RepeatedKeys::Node;

// The JSON reader: RFC 8259 text, read as the JSON library's own parser reads it (the same
// values and number types, the last of repeated keys kept), but whole runs of string bytes at a
// time and each key inserted once. Given no place for a value it only checks the text; given a
// place for repeats it notes where the text repeated keys. The first fault ends the reading and
// is kept with its place in the text.
class Parser {
public:
    explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // The whole text as one value; `out` null only checks it.
    bool parse(json* out, std::unique_ptr<RepeatNode>* repeats) {
        skip_space();
        if (!value(out, 0, repeats)) return false;
        skip_space();
        return p_ == end_ || fail("trailing characters");
    }

    // The whole text as one object, each member kept as its text.
    bool scan_object(std::vector<JsonMember>& members) {
        skip_space();
        if (p_ == end_ || *p_ != '{') return false;
        return object_members(0,
                              [&](std::string& key) {
                                  JsonMember member;
                                  member.key = std::move(key);
                                  const char* start = p_;
                                  if (p_ != end_ && *p_ == '"') {
                                      std::string text;
                                      if (!string(&text)) return false;
                                      member.string = std::move(text);
                                  } else if (!value(nullptr, 1, nullptr)) {
                                      return false;
                                  }
                                  member.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
                                  members.push_back(std::move(member));
                                  return true;
                              }) &&
               (skip_space(), p_ == end_);
    }

    // What went wrong, and where ("expected value at line 1 column 1").
    std::string error() const {
        if (!error_) return "invalid JSON";
        if (error_at_ == nullptr) return error_;
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* c = begin_; c != error_at_; ++c) {
            if (*c == '\n') {
                ++line;
                line_start = c + 1;
            }
        }
        return std::string(error_) + " at line " + std::to_string(line) + " column " +
               std::to_string(error_at_ - line_start + 1);
    }

private:
    // Keeps the first fault, at the byte being read; answers false.
    bool fail(const char* what) {
        if (!error_) {
            error_ = what;
            error_at_ = p_;
        }
        return false;
    }
    bool fail_here(const char* what, const char* at) {
        if (!error_) {
            error_ = what;
            error_at_ = at;
        }
        return false;
    }
    // Refuses a container nested deeper than the limit, before anything recursive sees it.
    bool too_deep() {
        if (!error_) {
            error_ = kNestingError;
            error_at_ = nullptr;
        }
        return false;
    }
    static constexpr const char* kNestingError = "nesting deeper than 256 levels";
    static_assert(kMaxJsonDepth == 256, "the nesting error names the limit");

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // After a member or an element: a comma, or the closing bracket (`closed` then set).
    bool next_item(char close, bool& closed, const char* expected, const char* eof) {
        skip_space();
        if (p_ == end_) return fail(eof);
        if (*p_ == ',') {
            ++p_;
            return true;
        }
        if (*p_ != close) return fail(expected);
        ++p_;
        closed = true;
        return true;
    }

    bool literal(std::string_view word, json* out, json v) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return fail("invalid literal");
        }
        p_ += word.size();
        if (out) *out = std::move(v);
        return true;
    }

    bool value(json* out, std::size_t depth, std::unique_ptr<RepeatNode>* repeats) {
        if (p_ == end_) return fail("EOF while parsing a value");
        switch (*p_) {
            case '{': return object(out, depth, repeats);
            case '[': return array(out, depth, repeats);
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
        if (depth >= kMaxJsonDepth) return too_deep();
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        std::string key;
        for (;;) {
            skip_space();
            if (p_ == end_) return fail("EOF while parsing an object");
            if (*p_ != '"') return fail("key must be a string");
            key.clear();
            if (!string(&key)) return false;
            skip_space();
            if (p_ == end_) return fail("EOF while parsing an object");
            if (*p_ != ':') return fail("expected `:`");
            ++p_;
            skip_space();
            if (!member(key)) return false;
            bool closed = false;
            if (!next_item('}', closed, "expected `,` or `}`", "EOF while parsing an object")) return false;
            if (closed) return true;
        }
    }

    // The repeats noted inside a member or an element, kept in the container's node.
    template <class Map, class Key>
    static void keep_inner(std::unique_ptr<RepeatNode>& node, Map RepeatNode::*map, Key&& key,
                           std::unique_ptr<RepeatNode>& inner) {
        if (!inner) return;
        if (!node) node = std::make_unique<RepeatNode>();
        ((*node).*map)[std::forward<Key>(key)] = std::move(*inner);
        inner.reset();
    }

    bool object(json* out, std::size_t depth, std::unique_ptr<RepeatNode>* repeats) {
        if (!out) return object_members(depth, [&](std::string&) { return value(nullptr, depth + 1, nullptr); });
        *out = json::object();
        auto& members = out->get_ref<json::object_t&>();
        std::unique_ptr<RepeatNode> inner;
        return object_members(depth, [&](std::string& key) {
            auto [slot, inserted] = members.try_emplace(key);
            if (!inserted) {
                // A repeated key: the last value counts; what the earlier one repeated is gone.
                slot->second = nullptr;
                if (repeats) {
                    if (!*repeats) *repeats = std::make_unique<RepeatNode>();
                    auto& node = **repeats;
                    node.members.erase(key);
                    if (std::find(node.keys.begin(), node.keys.end(), key) == node.keys.end()) node.keys.push_back(key);
                }
            }
            if (!value(&slot->second, depth + 1, repeats ? &inner : nullptr)) return false;
            if (repeats) keep_inner(*repeats, &RepeatNode::members, key, inner);
            return true;
        });
    }

    bool array(json* out, std::size_t depth, std::unique_ptr<RepeatNode>* repeats) {
        if (depth >= kMaxJsonDepth) return too_deep();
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
        std::unique_ptr<RepeatNode> inner;
        for (std::size_t index = 0;; ++index) {
            skip_space();
            json* slot = nullptr;
            if (elements) slot = &elements->emplace_back();
            if (!value(slot, depth + 1, repeats ? &inner : nullptr)) return false;
            if (repeats) keep_inner(*repeats, &RepeatNode::elements, index, inner);
            bool closed = false;
            if (!next_item(']', closed, "expected `,` or `]`", "EOF while parsing a list")) return false;
            if (closed) return true;
        }
    }

    bool hex4(unsigned& out) {
        const long unit = hex_unit(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (unit < 0) return fail("invalid escape");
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
                    if (p_ == end_) return fail("EOF while parsing a string");
                }
                if (static_cast<unsigned char>(*p_) < 0x80) break;
                const std::size_t length = utf8_char_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
                if (length == 0) return fail("invalid UTF-8");
                p_ += length;
            }
            const std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
            if (out) out->append(bytes);
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
            ++p_;
            if (p_ == end_) return fail("EOF while parsing a string");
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
                        const unsigned low =
                            low_surrogate_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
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
                default: return fail_here("invalid escape", p_ - 1);
            }
            if (out) *out += plain;
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Whether a number that `from_chars` found out of the range of a double is too large for it
    // rather than too small: the decimal exponent of its first significant digit is positive.
    static bool too_large(const char* start, const char* end) {
        const char* d = start;
        if (*d == '-') ++d;
        long long exponent = 0;
        if (*d != '0') {
            while (d != end && is_digit(*d)) {
                ++exponent;
                ++d;
            }
            --exponent;
        } else {
            ++d;
            if (d != end && *d == '.') ++d;
            exponent = -1;
            while (d != end && *d == '0') {
                --exponent;
                ++d;
            }
        }
        while (d != end && *d != 'e' && *d != 'E') ++d;
        if (d == end) return exponent > 0;
        ++d;
        const bool negative = *d == '-';
        if (*d == '+' || *d == '-') ++d;
        long long given = 0;
        for (; d != end && given < 1'000'000'000; ++d) given = given * 10 + (*d - '0');
        return exponent + (negative ? -given : given) > 0;
    }

    // Integers in the range of the 64-bit types read as integers (unsigned unless negative),
    // others as floating point; a floating-point number too large for a double is refused, one
    // too small reads as zero.
    bool number(json* out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !is_digit(*p_))
            return fail_here(p_ == end_ && negative ? "EOF while parsing a value" : "expected value", start);
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
            while (p_ != end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
            while (p_ != end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (!is_float) {
            // Up to 18 digits fit both integer types, and far longer ones still fit a double.
            const char* first = negative ? start + 1 : start;
            if (!out && p_ - first <= 300) return true;
            if (out && p_ - first <= 18) {
                std::int64_t v = 0;
                for (const char* d = first; d != p_; ++d) v = v * 10 + (*d - '0');
                if (negative) {
                    *out = -v;
                } else {
                    *out = static_cast<std::uint64_t>(v);
                }
                return true;
            }
            if (negative) {
                std::int64_t v;
                auto [ptr, ec] = std::from_chars(start, p_, v);
                if (ec == std::errc() && ptr == p_) {
                    if (out) *out = v;
                    return true;
                }
            } else {
                std::uint64_t v;
                auto [ptr, ec] = std::from_chars(start, p_, v);
                if (ec == std::errc() && ptr == p_) {
                    if (out) *out = v;
                    return true;
                }
            }
        }
        // Read even when only checking: whether the number is too large is decided here.
        double v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc::result_out_of_range && ptr == p_) {
            if (too_large(start, p_)) return fail_here("number out of range", start);
            v = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != p_) {
            return fail_here("invalid number", start);
        }
        if (out) *out = v;
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const char* error_ = nullptr;
    const char* error_at_ = nullptr;
};

// A text that begins with a byte-order mark is no JSON (the mark is no white space).
bool has_byte_order_mark(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

constexpr const char* kByteOrderMarkError = "expected value at line 1 column 1";

void collect_pointers(const RepeatNode& node, const std::string& at, std::vector<std::string>& out) {
    auto escaped = [](std::string_view key) {
        std::string text;
        for (char c : key) {
            if (c == '~') {
                text += "~0";
            } else if (c == '/') {
                text += "~1";
            } else {
                text += c;
            }
        }
        return text;
    };
    for (const auto& key : node.keys) out.push_back(at + "/" + escaped(key));
    for (const auto& [key, inner] : node.members) collect_pointers(inner, at + "/" + escaped(key), out);
    for (const auto& [index, inner] : node.elements) collect_pointers(inner, at + "/" + std::to_string(index), out);
}

const json kNull;

}  // namespace

Result<json> parse_json(std::string_view text) {
    if (has_byte_order_mark(text)) return make_error(kByteOrderMarkError);
    json root;
    Parser parser(text);
    if (!parser.parse(&root, nullptr)) return make_error(parser.error());
    return root;
}

Result<JsonDocument> parse_json_document(std::string_view text) {
    if (has_byte_order_mark(text)) return make_error(kByteOrderMarkError);
    JsonDocument document;
    std::unique_ptr<RepeatNode> repeats;
    Parser parser(text);
    if (!parser.parse(&document.value, &repeats)) return make_error(parser.error());
    if (repeats) document.repeated = RepeatedKeys(std::shared_ptr<const RepeatNode>(std::move(repeats)));
    return document;
}

bool RepeatedKeys::has(std::string_view key) const {
    if (!node_) return false;
    return std::find(node_->keys.begin(), node_->keys.end(), key) != node_->keys.end();
}

RepeatedKeys RepeatedKeys::member(std::string_view key) const {
    if (!node_) return {};
    auto it = node_->members.find(key);
    return it == node_->members.end() ? RepeatedKeys() : RepeatedKeys(root_, &it->second);
}

RepeatedKeys RepeatedKeys::element(std::size_t index) const {
    if (!node_) return {};
    auto it = node_->elements.find(index);
    return it == node_->elements.end() ? RepeatedKeys() : RepeatedKeys(root_, &it->second);
}

std::vector<std::string> RepeatedKeys::pointers() const {
    std::vector<std::string> out;
    if (node_) collect_pointers(*node_, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

JsonRef JsonRef::member(std::string_view key) const {
    if (!value_->is_object()) return JsonRef(kNull);
    auto it = value_->find(key);
    if (it == value_->end()) return JsonRef(kNull);
    return JsonRef(*it, repeated_.member(key));
}

JsonRef JsonRef::element(std::size_t index) const { return JsonRef((*value_)[index], repeated_.element(index)); }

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

Result<RecordReader> RecordReader::open(JsonRef ref, std::vector<std::string> fields, std::string type_name) {
    const json& value = ref.value();
    RecordReader reader;
    reader.value_ = &value;
    reader.repeated_ = ref.repeated();
    reader.fields_ = std::move(fields);
    reader.type_name_ = std::move(type_name);
    if (value.is_array()) {
        if (value.size() != reader.fields_.size()) {
            return make_error("invalid length " + std::to_string(value.size()) + ", expected " + reader.type_name_ +
                              " with " + std::to_string(reader.fields_.size()) +
                              (reader.fields_.size() == 1 ? " element" : " elements"));
        }
        reader.is_array_ = true;
        return reader;
    }
    if (!value.is_object()) return make_error(invalid_type(value, reader.type_name_));
    for (const auto& f : reader.fields_) {
        if (reader.repeated_.has(f)) return make_error(duplicate_field(f));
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

JsonRef RecordReader::member(std::string_view field) const {
    if (is_array_) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i] == field) return self().element(i);
        }
        return JsonRef(kNull);
    }
    return self().member(field);
}

Result<JsonRef> RecordReader::record(std::string_view field) const {
    if (!find(field)) return make_error(missing_field(field));
    return member(field);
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
    if (!Parser(text).scan_object(members)) return std::nullopt;
    return members;
}

LazyJson LazyJson::from_checked_text(std::string text) {
    LazyJson lazy;
    lazy.text_ = std::move(text);
    return lazy;
}

json LazyJson::value() const& {
    if (!text_) return document_.value;
    auto parsed = parse_json(*text_);
    return parsed.ok() ? std::move(*parsed) : json();
}

json LazyJson::value() && {
    if (!text_) return std::move(document_.value);
    auto parsed = parse_json(*text_);
    text_.reset();
    return parsed.ok() ? std::move(*parsed) : json();
}

JsonDocument LazyJson::document() const& {
    if (!text_) return document_;
    auto parsed = parse_json_document(*text_);
    return parsed.ok() ? std::move(*parsed) : JsonDocument();
}

JsonDocument LazyJson::document() && {
    if (!text_) return std::move(document_);
    auto parsed = parse_json_document(*text_);
    text_.reset();
    return parsed.ok() ? std::move(*parsed) : JsonDocument();
}

std::string to_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string to_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace tembra
