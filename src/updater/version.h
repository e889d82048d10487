#pragma once
// Semantic versions (2.0.0) and their precedence.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tembra {

struct Version {
    unsigned long major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with the grammar's rules (no leading zeros in numbers or
// numeric identifiers, no empty identifiers); none when the text is not such a version.
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b`.
int compare_precedence(const Version& a, const Version& b);

}  // namespace tembra
