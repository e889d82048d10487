// ESC/POS encoding throughput for a receipt raster 576 dots wide.
//
//     escpos_bench [rows] [iterations]     (defaults: 1600 rows, 2000 iterations)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "printing/raster.h"

using namespace tembra;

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

    std::size_t total = 0;
    std::size_t stream_size = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
        auto checked = check_raster(bitmap);
        std::string stream = encode_escpos(bitmap);
        stream_size = stream.size();
        total += stream_size + (checked.ok() ? 0 : 1);
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("raster %llux%llu (%zu bytes) -> ESC/POS stream %zu bytes\n",
                static_cast<unsigned long long>(width), static_cast<unsigned long long>(rows),
                bitmap.data.size(), stream_size);
    std::printf("%d encodings in %.3f s: %.1f us per receipt, %.1f MB/s of raster, %.0f receipts/s\n",
                iterations, elapsed, elapsed / iterations * 1e6,
                static_cast<double>(bitmap.data.size()) * iterations / elapsed / 1e6, iterations / elapsed);
    return total == 0 ? 1 : 0;
}
