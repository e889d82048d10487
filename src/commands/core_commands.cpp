#include "commands/core_commands.h"

#include "common/url.h"

namespace tembra {

CommandAnswer open_external_url(Call& call) {
    auto url = call.string_arg("url");
    if (!url) return std::move(url).take_error();
    auto parsed = parse_url(*url);
    if (!parsed) return make_error("Invalid URL: " + parsed.error());
    if (parsed->scheme != "https" && parsed->scheme != "http") {
        return make_error("Refusing to open " + parsed->scheme + " URL");
    }
    // The shell's URL type holds URLs to RFC 3986: characters the URL Standard leaves as they are
    // ("|", "^") go to it percent-encoded.
    auto opened = call.app().shell->open_url(rfc3986_text(*parsed));
    if (!opened) return make_error(opened.error());
    return answer_null();
}

void register_core_commands(CommandRegistry& registry) {
    registry.add({"open_external_url", RunsOn::MainThread, open_external_url, {}});
}

}  // namespace tembra
