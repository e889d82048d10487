#include "shell/engine_flags.h"

#include <QByteArray>
#include <QtGlobal>

#include <vector>

namespace tembra {

namespace {

struct OwnFlag {
    std::string_view name;  // the switch, "--name"
    std::string_view flag;  // as given to the engine
};

constexpr OwnFlag kOwnFlags[] = {
    {"--js-flags", "--js-flags=--optimize-for-size"},
};

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// "--name" and "--name=value" set the switch; so does "-name", which the engine also reads.
bool sets_switch(std::string_view word, std::string_view name) {
    if (word.size() > 1 && word[0] == '-' && word[1] != '-') word.remove_prefix(1);
    else if (word.size() > 2 && word.substr(0, 2) == "--") word.remove_prefix(2);
    else return false;
    name.remove_prefix(2);
    return word == name || (word.size() > name.size() && word.substr(0, name.size()) == name && word[name.size()] == '=');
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
        bool set = false;
        for (auto w : given_words) set = set || sets_switch(w, own.name);
        if (set) continue;
        if (!out.empty()) out += ' ';
        out += own.flag;
    }
    return out;
}

void apply_web_engine_flags() {
    const QByteArray given = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const std::string flags = web_engine_flags(std::string_view(given.constData(), static_cast<std::size_t>(given.size())));
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(flags));
}

}  // namespace tembra
