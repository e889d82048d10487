// Reads a JSON array of URL texts on standard input and writes, for each, what the program's
// parser makes of it: {"input", "href"} or {"input", "error"}; "reparsed" holds the
// serialization of the serialization when that differs (or fails).
#include <iostream>
#include <iterator>
#include <string>

#include "common/json.h"
#include "common/url.h"

int main() {
    using namespace tembra;
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto inputs = parse_json(text);
    if (!inputs || !inputs->is_array()) {
        std::cerr << "expected a JSON array of strings\n";
        return 2;
    }
    json out = json::array();
    for (const auto& input : *inputs) {
        json entry = json::object();
        const std::string s = input.get<std::string>();
        entry["input"] = s;
        auto url = parse_url(s);
        if (!url) {
            entry["error"] = url.error();
        } else {
            const std::string href = url->serialize();
            entry["href"] = href;
            auto again = parse_url(href);
            if (!again) {
                entry["reparsed"] = "error: " + again.error();
            } else if (again->serialize() != href) {
                entry["reparsed"] = again->serialize();
            }
        }
        out.push_back(entry);
    }
    std::cout << to_text(out) << "\n";
    return 0;
}
