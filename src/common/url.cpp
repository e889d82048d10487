/*
 * Turns URL text into a `Url` in one forward pass over its characters. `parse_url` strips and
 * cleans the input and decodes it leniently. `run_parser` then walks a state machine that fills a
 * `Parsed`. Hosts go to `parse_host`, which reads them as an IPv6 address, an IPv4 address or a
 * lower-cased ASCII domain, and the path segments are joined into one string. Input without a
 * scheme is refused, since no base URL exists to resolve it against. `Url::serialize` writes the
 * parts back, `rfc3986_text` re-escapes path, query and fragment more strictly, and the last
 * helpers build request URLs from a base, a path and encoded values.
 */
#include "common/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/text.h"

namespace tembra {
namespace {

// Indexed by a 4-bit nibble (0 to 15), so every escape this file writes uses upper-case digits.
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only meaningful after `is_hex`: `c | 0x20` lowers a letter, so 'B' (0x42) becomes 'b' (0x62) and
// yields 11.
int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Lowers ASCII letters only; every other byte, including those of non-ASCII characters, passes
// through unchanged.
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A port equal to this value is dropped while parsing (see the Port state); "file" and non-special
// schemes have no default, so their explicit ports are always kept.
std::optional<int> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes treat a backslash like a slash, require a host and use the query set that also
// escapes the apostrophe.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// The percent-encode sets, each the one before it plus its own characters; bytes outside
// printable ASCII (C0 controls, DEL and every byte of a non-ASCII character) are in all of them.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every byte below 0x20 or above 0x7E is escaped whatever the set. Above that, each set adds only
// its own list, so a backtick is escaped in fragments and paths but kept in queries.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto has = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return has(" \"<>`");
        case EncodeSet::Query: return has(" \"#<>");
        case EncodeSet::SpecialQuery: return has(" \"#<>'");
        case EncodeSet::Path: return has(" \"#<>?^`{}");
        case EncodeSet::Userinfo: return has(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

// Appends the byte as "%" and two upper-case hexadecimal digits.
void append_escape(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// Appends one byte, escaped only when `set` contains it.
void encode_into(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set)) {
        append_escape(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

// Works byte by byte, so a multi-byte character has each of its bytes escaped: "é" (C3 A9) becomes
// "%C3%A9".
std::string encode(std::string_view s, EncodeSet set) {
    std::string out;
    for (unsigned char c : s) encode_into(out, c, set);
    return out;
}

// Only a '%' followed by two hex digits is decoded; "%4" or "%zz" stays as written. The decoded
// bytes can be anything, so callers decode the result leniently before checking it.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // `i + 2 < s.size()` ensures both digits exist: for "%41" (size 3), i = 0 passes.
        if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Characters refused in any host, special or not.
bool forbidden_host(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
           c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Checked after percent decoding, so a domain written with "%25" decodes to '%' and is refused
// here.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Matches only these exact spellings of a single-dot segment.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Lowers the text first so any mix of cases matches, such as ".%2E" or "%2E%2e"; only lengths 4
// and 6 can spell an encoded double dot.
bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    if (s.size() != 4 && s.size() != 6) return false;
    std::string l;
    for (char c : s) l += to_lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
// Accepts "C|" as well as "C:"; the Path state rewrites the '|' to ':' for the first file segment.
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// One number of an IPv4 address: decimal, octal after "0", hexadecimal after "0x". Values are
// kept exact up to far above any valid address (larger ones stay large).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part, as in "1..2", is not a number. "0x" alone leaves an empty digit string and
    // reads as 0, while "08" fails because 8 is not an octal digit.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (unsigned char c : s) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Capping at 2^40 keeps long digit strings from overflowing. Any value above 2^32 already
        // fails in `parse_ipv4`, so the cap cannot turn a bad address into a good one.
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// Always returns at least one part: "" gives {""} and "a.b." gives {"a", "b", ""}.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// A single trailing dot is ignored, so "1.2.3.4." ends in "4". The all-digits test catches parts
// such as "09" that `ipv4_number` refuses, so such hosts still reach `parse_ipv4` and fail there
// rather than passing as domains.
bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (ipv4_number(last)) return true;
    return !last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); });
}

Result<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    // `split_dots` never returns an empty list, so `numbers` always holds at least one value when
    // the limit checks run.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return make_error("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return make_error("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return make_error("invalid IPv4 address");
    }
    // The last number must fit its share: with k = 1 it must be below 2^32, with k = 4 below 256.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return make_error("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    // Number i sits in byte 3-i counted from the lowest, so with "1.2.3" the 1 is shifted 24 bits
    // and the 2 is shifted 16 bits.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// Fills eight 16-bit pieces. `compress` records the piece index where "::" stood, and the pieces
// written after it are moved to the end once the input is read.
Result<std::string> parse_ipv6(std::string_view input) {
    const auto fail = [] { return make_error("invalid IPv6 address"); };
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    // A leading colon must be the start of "::"; a lone ":1::" is refused.
    if (at(0) == ':') {
        if (at(1) != ':') return fail();
        p = 2;
        // `compress` takes the index after the increment, matching the in-loop case, so a later
        // ':' at the loop top means a second "::" and fails, as in ":::".
        compress = ++piece;
    }
    while (p < n) {
        if (piece == 8) return fail();
        if (at(p) == ':') {
            if (compress) return fail();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits per piece. A fifth, as in "12345::", leaves a hex digit next,
        // which is neither '.' nor ':', and fails below.
        while (length < 4 && at(p) >= 0 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        // A dot after digits means an embedded IPv4 tail. The pointer rewinds so the digits are
        // reread as decimal, and the tail needs two free pieces, hence `piece > 6` fails.
        if (at(p) == '.') {
            if (length == 0) return fail();
            p -= length;
            if (piece > 6) return fail();
            int seen = 0;
            while (at(p) >= 0) {
                int part = -1;
                if (seen > 0) {
                    // Dots are required between the numbers and at most four numbers are read; a
                    // fifth dot fails.
                    if (at(p) == '.' && seen < 4) ++p;
                    else return fail();
                }
                if (at(p) < 0 || !is_digit(static_cast<unsigned char>(at(p)))) return fail();
                while (at(p) >= 0 && is_digit(static_cast<unsigned char>(at(p)))) {
                    int digit = at(p) - '0';
                    // A number may not have a leading zero: "01" fails, while "0" alone is
                    // allowed.
                    if (part == -1) part = digit;
                    else if (part == 0) return fail();
                    else part = part * 10 + digit;
                    if (part > 255) return fail();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail();
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A colon after a piece needs more input after it, so "1::2:" fails.
            if (p >= n) return fail();
        } else if (p < n) {
            return fail();
        }
        // `piece` is below 8 here because the loop top refuses a ninth piece.
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Moves the pieces written after the "::" to the end, in reverse. For "1::2" the array
    // [1,2,0,...] with compress 1 swaps index 1 with index 7, giving 1:0:0:0:0:0:0:2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[*compress + swaps - 1], address[piece]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }

    // The first longest run of two or more zero pieces is written "::".
    std::optional<std::size_t> run_start;
    // Starting at 1 means a single zero piece is never compressed, and the strict '>' keeps the
    // first of two equal runs: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static const char* lower_hex = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (run_start && i == *run_start) {
            // A run that is not at the start follows a piece that already wrote its ':', so one
            // more ':' completes "::". A run reaching index 7 ends the text with it, as in "1::",
            // and a run at 0 writes both colons, as in "::1".
            out += i == 0 ? "::" : ":";
            i += run_length - 1;
            continue;
        }
        std::string digits;
        unsigned v = address[i];
        // The do-while writes "0" for a zero piece and no leading zeros otherwise, in lower case.
        do {
            digits.insert(digits.begin(), lower_hex[v & 15]);
            v >>= 4;
        } while (v);
        out += digits;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// A domain in ASCII: letters lowered. Turning international names into their ASCII form
// (IDNA) is not done here; a host that needs it is refused.
Result<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    for (unsigned char c : domain) {
        // The input came through `utf8_lossy`, so invalid bytes have become U+FFFD and are refused
        // here along with real non-ASCII text.
        if (c >= 0x80)
            return make_error(
                "international domain names (IDNA) are not supported: write the host in its ASCII (xn--) form");
        out += to_lower(static_cast<char>(c));
    }
    if (out.empty()) return make_error("empty host");
    // Forbidden characters are checked on the lowered result, after percent decoding in
    // `parse_host`.
    for (unsigned char c : out) {
        if (forbidden_domain(c)) return make_error("invalid domain character");
    }
    return out;
}

// A bracketed host is IPv6 for any scheme. A non-special host is only checked for forbidden
// characters and C0-encoded, without decoding or lowering. A special host is decoded, lowered and
// read as IPv4 when it ends in a number.
Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return make_error("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (unsigned char c : input) {
            if (forbidden_host(c)) return make_error("invalid host character");
        }
        return encode(input, EncodeSet::C0);
    }
    // Decoding comes first, so "EXAMPLE%2Ecom" becomes "example.com".
    auto ascii = domain_to_ascii(utf8_lossy(percent_decode(input)));
    if (!ascii) return ascii;
    // "a.1" ends in a number, so it goes to `parse_ipv4` and fails because "a" is not a number; it
    // is not accepted as a domain.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// The parser's state while it reads one URL.
struct Parsed {
    std::string scheme;
    std::string username;
    std::string password;
    // No value means the URL has no authority at all; an empty string is an empty host, as file
    // URLs without one have.
    std::optional<std::string> host;
    std::optional<int> port;
    std::vector<std::string> path;
    // Set only for a non-special scheme not followed by '/', such as "mailto:x"; when set, `path`
    // stays unused.
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special(scheme); }
    void shorten_path() {
        if (path.empty()) return;
        if (scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
        path.pop_back();
    }
};

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Each state either consumes `c` or steps `p` back one so the next state rereads it. Parsing ends
// after the end marker (-1) has been handled with `p` at or past the end, and only absolute URLs
// are accepted.
Result<Parsed> run_parser(const std::string& input) {
    Parsed url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    const auto no_base = [] { return make_error("relative URL without a base"); };

    // `p` may step back one before the start ("reprocess"); it wraps and comes back with ++.
    for (std::size_t p = 0;; ++p) {
        const int c = at(p);  // -1 at the end of the input
        const bool end = c < 0;
        switch (state) {
            case State::SchemeStart:
                // Only absolute URLs pass: the first character must be a letter, so "/path" or
                // "//host" fails as relative.
                if (!end && is_alpha(static_cast<unsigned char>(c))) {
                    buffer += to_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    return no_base();
                }
                break;
            case State::Scheme:
                if (!end && (is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) ||
                             c == '+' || c == '-' || c == '.')) {
                    buffer += to_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // The empty string is what later marks the URL as opaque in `parse_url`.
                        url.opaque_path = "";
                        state = State::OpaquePath;
                    }
                } else {
                    return no_base();
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                // Consumes both slashes of "//". Otherwise the character is reread by the next
                // state, which skips any number of '/' or '\\', so "http:\\\\host" and "http:host"
                // still reach the authority.
                if (c == '/' && at(p + 1) == '/') ++p;
                else --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Authority:
                // Each '@' turns the buffer into userinfo: a buffer from an earlier '@' is
                // prefixed with "%40", so "a@b@host" gives the user name "a%40b". The first ':'
                // splits user name from password, and later colons are escaped into the password.
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_into(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (end || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return make_error("empty host");
                    // Steps back over the buffered characters plus the current one, so after the
                    // loop increment the Host state rereads the host part from its first
                    // character.
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Host:
                // A colon inside brackets belongs to an IPv6 address, so only one outside them
                // starts the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return make_error("empty host");
                    auto host = parse_host(buffer, url.special());
                    if (!host) return std::move(host).take_error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (end || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    --p;
                    if (url.special() && buffer.empty()) return make_error("empty host");
                    auto host = parse_host(buffer, url.special());
                    if (!host) return std::move(host).take_error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Port:
                if (!end && is_digit(static_cast<unsigned char>(c))) {
                    buffer += static_cast<char>(c);
                } else if (end || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    if (!buffer.empty()) {
                        // Leading zeros are allowed: only the value counts.
                        long value = 0;
                        for (char d : buffer) {
                            value = value * 10 + (d - '0');
                            if (value > 65535) return make_error("invalid port number");
                        }
                        const int port = static_cast<int>(value);
                        url.port = default_port(url.scheme) == port ? std::nullopt : std::optional<int>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return make_error("invalid port number");
                }
                break;
            case State::File:
            case State::FileSlash:
                // "file:", then up to two slashes before the host; anything else begins the path.
                if (state == State::File) {
                    // Runs for "file:" itself, so a path read straight away, as in "file:x", still
                    // has the empty host.
                    url.scheme = "file";
                    url.host = "";
                }
                if (c == '/' || c == '\\') {
                    state = state == State::File ? State::FileSlash : State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_drive_letter(buffer)) {
                        state = State::Path;  // the drive letter is the path's, the host stays empty
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::move(host).take_error();
                        // The host "localhost" is stored as the empty host.
                        url.host = *host == "localhost" ? "" : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::PathStart:
                // A special URL consumes one leading slash or backslash. A non-special one may go
                // straight to query or fragment with an empty path, or end with no path at all.
                if (url.special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (!end) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                // A ".." segment removes the previous segment and a "." is dropped. When either is
                // last (no slash follows), an empty segment is added so the path keeps its
                // trailing '/': "/a/b/.." gives "/a/".
                if (end || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (url.special() && c == '\\');
                    if (is_double_dot(buffer)) {
                        url.shorten_path();
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    // Characters are escaped as they are buffered. '.' and '%' are not in the Path
                    // set, so the dot checks above still see forms like "%2e".
                    encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A blank just before the query or fragment is encoded, so that it survives.
                    *url.opaque_path += at(p + 1) == '?' || at(p + 1) == '#' ? "%20" : " ";
                } else if (!end) {
                    // Opaque paths escape only controls and non-ASCII bytes; everything else is
                    // kept as written.
                    encode_into(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
                }
                break;
            case State::Query:
                if (end || c == '#') {
                    *url.query += encode(buffer, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Fragment:
                // Nothing ends a fragment, so every remaining character is escaped into it.
                if (!end) encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        // A state that steps back at the end (Host, Port, FileHost, PathStart, Path) leaves `p`
        // below `n`, so the end marker is handled again by the next state before the loop stops.
        if (end && p >= n) break;
    }
    return url;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.rfind("//", 0) == 0) {
        // Without a host, a path whose first segment is empty would read back as a host.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces are stripped; tabs and newlines removed. Bytes
    // that are not UTF-8 read as U+FFFD.
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    // Trimming counts every byte up to 0x20, so all C0 controls and spaces go. Tabs and newlines
    // inside the text are removed only after lenient decoding.
    std::string input;
    for (char c : utf8_lossy(text.substr(b, e - b))) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
    auto parsed = run_parser(input);
    if (!parsed) return std::move(parsed).take_error();
    Url url;
    url.scheme = std::move(parsed->scheme);
    url.username = std::move(parsed->username);
    url.password = std::move(parsed->password);
    url.host = std::move(parsed->host);
    url.port = parsed->port;
    if (parsed->opaque_path) {
        url.path = std::move(*parsed->opaque_path);
    } else {
        for (const auto& segment : parsed->path) url.path += "/" + segment;
    }
    url.query = std::move(parsed->query);
    url.fragment = std::move(parsed->fragment);
    return url;
}

// Keeps letters, digits, "-._~!$&'()*+,;=:@" and the extras of each part, plus existing valid
// escapes. Every other byte is escaped, including a '%' that begins no escape ("%25"): a query
// "a|b" becomes "a%7Cb". User name, password and host are written as they are.
std::string rfc3986_text(const Url& url) {
    auto strict = [](std::string_view part, std::string_view extra) {
        std::string out;
        for (std::size_t i = 0; i < part.size(); ++i) {
            auto c = static_cast<unsigned char>(part[i]);
            const bool escape = c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2]);
            const bool allowed =
                is_alpha(c) || is_digit(c) ||
                std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos ||
                extra.find(static_cast<char>(c)) != std::string_view::npos;
            if (escape || (allowed && c != '%')) {
                out += static_cast<char>(c);
            } else {
                append_escape(out, c);
            }
        }
        return out;
    };
    Url copy = url;
    copy.path = strict(url.path, "/");
    if (url.query) copy.query = strict(*url.query, "/?");
    if (url.fragment) copy.fragment = strict(*url.fragment, "/?");
    return copy.serialize();
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string out(base);
    out += '/';
    out += path;
    return out;
}

// Only unreserved characters are kept. Every other byte, including each byte of a non-ASCII
// character, is escaped: "a b/c" becomes "a%20b%2Fc".
std::string percent_encode(std::string_view value) {
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

std::optional<std::string> encode_path_segment(std::string_view value) {
    // These are refused because `percent_encode` keeps dots, so "." and ".." would reach a URL as
    // dot segments that the parser removes, and an empty value would leave an empty segment.
    if (value.empty() || value == "." || value == "..") return std::nullopt;
    return percent_encode(value);
}

}  // namespace tembra
