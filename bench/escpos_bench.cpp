// ESC/POS encoding throughput for a receipt raster 576 dots wide, against a plain copy of the
// same bytes into a buffer of the stream's size (the least any encoder has to do).
//
//     escpos_bench [rows] [iterations]     (defaults: 1600 rows, 2000 iterations)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "printing/raster.h"

using namespace tembra;

namespace {

template <class F>
double seconds_for(int iterations, F&& body) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t width = 576;
    const std::uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1600;
    const int iterations = argc > 2 ? std::atoi(argv[2]) : 2000;

    // Text-like rows: mostly white with dark runs, as a thresholded receipt looks.
    RasterBitmap bitmap{std::string(width / 8 * rows, '\0'), width, rows};
    for (std::size_t i = 0; i < bitmap.data.size(); ++i) {
        std::size_t row = i / (width / 8);
        if (row % 24 < 16 && (i * 2654435761u) % 7 < 3) bitmap.data[i] = static_cast<char>(0xFF);
    }
    if (auto checked = check_raster(bitmap); !checked) {
        std::fprintf(stderr, "%s\n", checked.error().c_str());
        return 1;
    }

    std::size_t sink = 0;
    const std::size_t stream_size = escpos_size(bitmap);
    const double mb = static_cast<double>(bitmap.data.size()) * iterations / 1e6;

    // A fresh stream per receipt, as a print job makes it.
    double fresh = seconds_for(iterations, [&] {
        std::string stream = encode_escpos(bitmap);
        sink += stream.size() + static_cast<unsigned char>(stream[stream.size() / 2]);
    });
    // One buffer kept across receipts.
    std::string kept;
    double reused = seconds_for(iterations, [&] {
        encode_escpos(bitmap, kept);
        sink += kept.size() + static_cast<unsigned char>(kept[kept.size() / 2]);
    });
    // The reference: the raster's bytes copied into a kept buffer of the stream's size.
    std::string copy(stream_size, '\0');
    double reference = seconds_for(iterations, [&] {
        std::memcpy(copy.data(), bitmap.data.data(), bitmap.data.size());
        sink += static_cast<unsigned char>(copy[copy.size() / 2]);
        asm volatile("" : : "r"(copy.data()) : "memory");
    });

    std::printf("raster %llux%llu (%zu bytes) -> ESC/POS stream %zu bytes, %d iterations\n",
                static_cast<unsigned long long>(width), static_cast<unsigned long long>(rows), bitmap.data.size(),
                stream_size, iterations);
    std::printf("%-28s %10s %12s %8s\n", "figure", "MB/s", "us/receipt", "vs copy");
    auto line = [&](const char* name, double s) {
        std::printf("%-28s %10.0f %12.1f %7.1f%%\n", name, mb / s, s / iterations * 1e6, reference / s * 100);
    };
    line("encode, fresh stream", fresh);
    line("encode, kept buffer", reused);
    line("memcpy of the raster", reference);
    return sink == 0 ? 1 : 0;
}
