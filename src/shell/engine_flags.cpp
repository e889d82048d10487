#include "shell/engine_flags.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <vector>

namespace tembra {

namespace {

struct OwnFlag {
    std::string_view name;  // the switch, without its dashes
    std::string_view flag;  // as given to the engine
};

constexpr OwnFlag kOwnFlags[] = {
    {"js-flags", "--js-flags=--optimize-for-size"},
};

std::vector<std::string_view> words(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n";
    std::vector<std::string_view> out;
    for (auto start = text.find_first_not_of(kSpace); start != std::string_view::npos;) {
        const auto end = text.find_first_of(kSpace, start);
        out.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(kSpace, end);
    }
    return out;
}

// "--name" and "--name=value" set the switch; so does "-name", which the engine also reads.
bool sets_switch(std::string_view word, std::string_view name) {
    if (word.size() > 1 && word[0] == '-' && word[1] != '-') word.remove_prefix(1);
    else if (word.size() > 2 && word.substr(0, 2) == "--") word.remove_prefix(2);
    else return false;
    return word == name ||
           (word.size() > name.size() && word.substr(0, name.size()) == name && word[name.size()] == '=');
}

}  // namespace

std::string web_engine_flags(std::string_view given) {
    const auto given_words = words(given);
    std::string out;
    for (auto w : given_words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    for (const auto& own : kOwnFlags) {
        if (std::any_of(given_words.begin(), given_words.end(), [&](auto w) { return sets_switch(w, own.name); })) {
            continue;
        }
        if (!out.empty()) out += ' ';
        out += own.flag;
    }
    return out;
}

void apply_web_engine_flags(std::string_view given) {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(web_engine_flags(given)));
}

}  // namespace tembra
