#include "common/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tembra {
namespace {

std::optional<int> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Percent-encodes bytes outside the printable ASCII range and those in `extra`.
std::string encode_set(std::string_view s, std::string_view extra) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x21 || c > 0x7E || extra.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const std::string_view kPathSet = " \"#<>?`{}";
const std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
const std::string_view kQuerySet = " \"#<>";
const std::string_view kSpecialQuerySet = " \"#<>'";
const std::string_view kFragmentSet = " \"<>`";

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    std::string l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Normalizes a hierarchical path: "." and ".." segments resolved, bytes encoded.
std::string normalize_path(std::string_view raw, bool special) {
    std::vector<std::string> out;
    std::string input(raw);
    if (special) std::replace(input.begin(), input.end(), '\\', '/');
    // input starts with "/" (or is empty)
    std::size_t i = input.empty() ? 0 : 1;
    if (input.empty()) return special ? "/" : "";
    while (true) {
        std::size_t j = input.find('/', i);
        std::string seg = input.substr(i, j == std::string::npos ? std::string::npos : j - i);
        bool last = j == std::string::npos;
        if (is_double_dot(seg)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(encode_set(seg, kPathSet));
        }
        if (last) break;
        i = j + 1;
    }
    std::string path;
    for (const auto& s : out) path += "/" + s;
    if (path.empty()) path = "/";
    return path;
}

Result<std::string> parse_host(std::string_view raw, bool special) {
    if (!raw.empty() && raw.front() == '[') {
        if (raw.back() != ']') return make_error("invalid IPv6 address");
        for (char c : raw.substr(1, raw.size() - 2)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return make_error("invalid IPv6 address");
        }
        return lower(raw);
    }
    if (!special) {
        static const std::string_view forbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
        for (char c : raw) {
            if (forbidden.find(c) != std::string_view::npos) return make_error("invalid domain character");
        }
        return encode_set(raw, "");
    }
    if (raw.empty()) return make_error("empty host");
    std::string host = lower(raw);
    static const std::string_view forbidden_domain =
        std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 18);
    for (unsigned char c : host) {
        if (c < 0x20 || c == 0x7F || forbidden_domain.find(static_cast<char>(c)) != std::string_view::npos)
            return make_error("invalid domain character");
    }
    return host;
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
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces are stripped; tabs and newlines removed.
    std::size_t b = 0, e = text.size();
    while (b < e && is_c0_or_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_c0_or_space(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string input;
    for (char c : text.substr(b, e - b)) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    // Scheme.
    std::size_t colon = input.find(':');
    if (input.empty() || colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(input[0]))) {
        return make_error("relative URL without a base");
    }
    for (std::size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.'))
            return make_error("relative URL without a base");
    }
    Url url;
    url.scheme = lower(std::string_view(input).substr(0, colon));
    std::string rest = input.substr(colon + 1);
    bool special = is_special(url.scheme);

    // Fragment and query.
    if (auto h = rest.find('#'); h != std::string::npos) {
        url.fragment = encode_set(std::string_view(rest).substr(h + 1), kFragmentSet);
        rest.resize(h);
    }
    if (auto q = rest.find('?'); q != std::string::npos) {
        url.query = encode_set(std::string_view(rest).substr(q + 1), special ? kSpecialQuerySet : kQuerySet);
        rest.resize(q);
    }

    auto starts_authority = [&](const std::string& r) {
        if (special) return r.size() >= 1 && (r[0] == '/' || r[0] == '\\');
        return r.rfind("//", 0) == 0;
    };

    if (special && url.scheme != "file") {
        // Any run of slashes introduces the authority.
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
        rest = rest.substr(i);
    } else if (starts_authority(rest)) {
        rest = rest.substr(url.scheme == "file" ? std::min<std::size_t>(2, rest.size()) : 2);
        if (url.scheme == "file") {
            auto slash = rest.find_first_of("/\\");
            std::string host = rest.substr(0, slash);
            url.host = lower(host) == "localhost" ? "" : lower(host);
            url.path = normalize_path(slash == std::string::npos ? "" : rest.substr(slash), true);
            return url;
        }
    } else {
        if (url.scheme == "file") {
            url.host = "";
            url.path = normalize_path(rest.empty() ? "/" : rest, true);
            return url;
        }
        // Opaque or path-only URL of a non-special scheme.
        if (!rest.empty() && rest[0] == '/') {
            url.path = normalize_path(rest, false);
        } else {
            url.path = encode_set(rest, "");
        }
        return url;
    }

    // Authority: [userinfo@]host[:port]
    std::size_t end = special ? rest.find_first_of("/\\") : rest.find('/');
    std::string authority = rest.substr(0, end);
    std::string path = end == std::string::npos ? "" : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        std::string info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto c = info.find(':');
        url.username = encode_set(info.substr(0, c), kUserinfoSet);
        if (c != std::string::npos) url.password = encode_set(info.substr(c + 1), kUserinfoSet);
        if (authority.empty()) return make_error("empty host");
    }
    std::string host_part = authority;
    std::optional<std::string> port_text;
    std::size_t port_colon =
        authority.size() && authority[0] == '[' ? authority.find(':', authority.find(']')) : authority.rfind(':');
    if (port_colon != std::string::npos) {
        host_part = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
    }
    if (special && host_part.empty()) return make_error("empty host");
    auto host = parse_host(host_part, special);
    if (!host) return std::move(host).take_error();
    url.host = *host;
    if (port_text && !port_text->empty()) {
        if (port_text->size() > 5 ||
            !std::all_of(port_text->begin(), port_text->end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return make_error("invalid port number");
        }
        int port = std::stoi(*port_text);
        if (port > 65535) return make_error("invalid port number");
        if (default_port(url.scheme) != port) url.port = port;
    }
    if (!special && url.host->empty() && (url.port || !url.username.empty()))
        return make_error("empty host");
    url.path = normalize_path(path, special);
    return url;
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string out(base);
    out += '/';
    out += path;
    return out;
}

std::string percent_encode(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace tembra
