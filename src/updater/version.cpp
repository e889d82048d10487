/*
 * Parses semantic-version text into a `Version` and orders two versions by precedence.
 * `parse_version` works from the end of the text: it checks and drops build metadata after the
 * first '+', then keeps the pre-release identifiers after the first '-', then reads exactly three
 * core numbers. The file-local helpers check characters, read numbers and split on a separator.
 * `compare_precedence` compares major, minor and patch, then the pre-release identifiers one by
 * one.
 */
#include "updater/version.h"

#include <algorithm>

namespace tembra {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<unsigned long> number(std::string_view s) {
    // A leading zero is refused unless the number is a lone "0", so "007" gives none while "0"
    // gives 0.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
    unsigned long n = 0;
    for (char c : s) n = n * 10 + static_cast<unsigned long>(c - '0');
    return n;
}

// Always yields at least one part, and separators next to each other yield empty parts. "1..2"
// gives "1", "" and "2", and the empty one fails the later character or digit checks.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s = s.substr(at + 1);
    }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    // Build metadata is only validated, never stored. "1.0.0+a..b" fails on its empty identifier.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.')) {
            if (!identifier_chars(id)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    Version v;
    // The '+' part is already cut off, so a dash inside build metadata ("1.0.0+x-y") does not
    // start a pre-release.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            // Only all-digit identifiers are held to the leading-zero rule: "01" is refused, while
            // "0a" is accepted.
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_precedence(const Version& a, const Version& b) {
    auto cmp = [](unsigned long x, unsigned long y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version with pre-release identifiers is lower than the same version without.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Numeric identifiers have no leading zeros, so the shorter one is smaller and equal
            // lengths compare as text. "9" is below "10" because its length is 1 against 2.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers are lower than alphanumeric ones
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal here, so the longer list has higher precedence: "alpha" is
    // below "alpha.1".
    return cmp(a.pre.size(), b.pre.size());
}

}  // namespace tembra
