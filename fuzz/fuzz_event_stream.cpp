// The event-stream decoder and the handling of each event after it, as the realtime listener
// runs them on a stream's body. The first byte picks where the body is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "realtime/listener.h"
#include "realtime/sse_decoder.h"

namespace {

class DiscardingHandler : public tembra::RealtimeHandler {
public:
    std::optional<std::string> bearer_token() override { return std::nullopt; }
    void on_status_change(tembra::ConnectionStatus) override {}
    void on_user_event(tembra::UserEvent event) override {
        // What the print service does first with a message: pass its data on as text.
        (void)tembra::to_text(event.data);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    // A small limit, so that inputs of fuzzer size reach the oversized paths too.
    tembra::SseDecoder decoder(64 + data[0] * 4);
    tembra::CursorMap cursors;
    DiscardingHandler handler;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < body.size(); at += step) {
        events.clear();
        decoder.feed(body.substr(at, step), events);
        for (const auto& text : events) tembra::handle_sse_data(text, cursors, handler);
    }
    return 0;
}
