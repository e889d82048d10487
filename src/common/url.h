#pragma once
// URL parsing after the WHATWG URL Standard (its basic parser without a base URL): hosts with
// percent-decoding, IPv4 in all its number forms and IPv6 normalised, ports, the
// percent-encode sets and dot segments as the standard has them, so that a serialization
// parses back to itself. International domain names are the exception: IDNA is not done, and a
// host that needs it fails with an error naming it. Also the joining and percent-encoding used
// for every service address.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tembra {

struct Url {
    std::string scheme;  // lower case
    std::string username;
    std::string password;
    std::optional<std::string> host;      // serialized: a lower-case domain, an IPv4 address in dotted
                                          // decimal, "[...]" IPv6, or an opaque host as written
    std::optional<int> port;              // absent when it is the scheme's default
    std::string path;                     // "/" at least for special schemes
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool special() const;
    // The normalized text of the whole URL.
    std::string serialize() const;
};

// Parses an absolute URL; the error is the parser's description ("relative URL without a base",
// "empty host", "invalid port number", "invalid IPv4 address", ...).
Result<Url> parse_url(std::string_view text);

// The serialization with every character that RFC 3986 does not allow in the path, query or
// fragment (such as "|", "^" or a "%" that starts no escape) percent-encoded, for consumers that
// hold URLs to that older rule (a strict-mode QUrl): the same address for every server.
std::string rfc3986_text(const Url& url);

// Joins base and path with exactly one "/" between them.
std::string join_url(std::string_view base, std::string_view path);

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view value);

// One segment of a request path, percent-encoded; none for a value that is empty, "." or "..",
// which would leave the segment out or climb to the parent path once the URL is resolved.
std::optional<std::string> encode_path_segment(std::string_view value);

}  // namespace tembra
