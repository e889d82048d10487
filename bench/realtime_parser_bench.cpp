// Throughput of the event-stream parser: splitting a long stream of print events into events,
// and splitting plus reading every event as the listener does. Run by hand:
//   realtime_parser_bench [stream-file]     measures the file, or a generated stream
//   realtime_parser_bench --write FILE      writes the generated stream to FILE and exits
// The generated stream is like the service's (pings, connected and data messages carrying
// receipts and tickets). It is cut into network-sized pieces by a generator that
// eventsource_reference.mjs repeats, so the reference parser sees the same pieces.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "realtime/listener.h"
#include "realtime/sse_decoder.h"

namespace {

using namespace tembra;

class CountingHandler : public RealtimeHandler {
public:
    std::optional<std::string> bearer_token() override { return std::nullopt; }
    void on_status_change(ConnectionStatus) override {}
    void on_user_event(UserEvent event) override {
        bytes += event.id.size() + event.event.size();
        ++events;
    }
    std::size_t events = 0;
    std::size_t bytes = 0;
};

// Also parses every payload into a value, as the print service does with a print event's.
class ParsingHandler : public CountingHandler {
public:
    void on_user_event(UserEvent event) override {
        const json data = std::move(event.data);
        nodes += data.size();
        CountingHandler::on_user_event(std::move(event));
    }
    std::size_t nodes = 0;
};

std::string generated_stream(std::size_t target_bytes) {
    std::mt19937 rng(42);
    const std::string channel = "organization:42:printer";
    std::string out = "data: {\"type\":\"connected\",\"channel\":\"" + channel + "\",\"cursor\":null}\n\n";
    std::size_t n = 0;
    while (out.size() < target_bytes) {
        ++n;
        if (n % 10 == 0) {
            out += ": keep-alive\n\ndata: {\"type\":\"ping\"}\n\n";
            continue;
        }
        std::string lines;
        int count = 5 + static_cast<int>(rng() % 30);
        for (int i = 0; i < count; ++i) {
            if (i) lines += ',';
            lines += "{\"text\":\"Item " + std::to_string(rng() % 1000) +
                     " caf\xC3\xA9 \xE1\x9E\x80\",\"qty\":" + std::to_string(1 + rng() % 9) +
                     ",\"price\":" + std::to_string(rng() % 10000) + "}";
        }
        std::string event = n % 3 == 0 ? "print.ticket" : "print.receipt";
        out += "id: " + std::to_string(n) + "\n";
        out += "data: {\"id\":\"evt-" + std::to_string(n) + "\",\"event\":\"" + event + "\",\"channel\":\"" + channel +
               "\",\"data\":{\"jobId\":\"job-" + std::to_string(n) +
               "\",\"organizationId\":\"42\",\"targetPrinters\":[\"Kitchen\",\"Bar\"],\"lines\":[" + lines +
               "]}}\r\n\r\n";
    }
    return out;
}

// Cuts the stream as a network would: pieces of 1 to 16 KiB, ending anywhere. The sizes come
// from a 32-bit xorshift that the reference script computes the same way.
std::vector<std::string> pieces_of(const std::string& stream) {
    std::uint32_t state = 7;
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        std::size_t size = 1024 + state % (15 * 1024);
        pieces.push_back(stream.substr(at, size));
        at += size;
    }
    return pieces;
}

template <class F>
double best_seconds(int rounds, F&& f) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string stream;
    if (argc > 2 && std::string(argv[1]) == "--write") {
        stream = generated_stream(64u << 20);
        std::ofstream out(argv[2], std::ios::binary);
        out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        stream = generated_stream(64u << 20);
    }
    const auto pieces = pieces_of(stream);
    const double mb = static_cast<double>(stream.size()) / (1024.0 * 1024.0);

    std::size_t split_events = 0;
    double split = best_seconds(3, [&] {
        SseDecoder decoder;
        std::vector<std::string> events;
        split_events = 0;
        for (const auto& piece : pieces) {
            events.clear();
            decoder.feed(piece, events);
            split_events += events.size();
        }
    });

    auto read_all = [&](CountingHandler& handler) {
        SseDecoder decoder;
        std::vector<std::string> events;
        CursorMap cursors;
        for (const auto& piece : pieces) {
            events.clear();
            decoder.feed(piece, events);
            for (const auto& text : events) (void)handle_sse_data(text, cursors, handler);
        }
    };
    CountingHandler handler;
    double full = best_seconds(3, [&] {
        handler = CountingHandler();
        read_all(handler);
    });
    ParsingHandler parsing;
    double parsed = best_seconds(3, [&] {
        parsing = ParsingHandler();
        read_all(parsing);
    });

    std::printf("stream: %.1f MB in %zu pieces, %zu events (%zu data messages)\n", mb, pieces.size(), split_events,
                handler.events);
    std::printf("split into events:        %8.1f MB/s  (%.3f s)\n", mb / split, split);
    std::printf("split and read messages:  %8.1f MB/s  (%.3f s, %.0f events/s)\n", mb / full, full,
                static_cast<double>(split_events) / full);
    std::printf("split, read, parse payloads: %5.1f MB/s  (%.3f s; every payload parsed into a value)\n", mb / parsed,
                parsed);
    return 0;
}
