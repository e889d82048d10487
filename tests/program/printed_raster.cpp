#include "program/printed_raster.h"

#include <QImage>

#include <bit>
#include <cstdint>
#include <cstring>

namespace tembra::testing {

namespace {
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
}  // namespace

std::optional<PrintedRaster> decode_printed_raster(const std::string& stream) {
    static const std::string init("\x1B\x40", 2), trailer("\x1B\x64\x04\x1D\x56\x42\x00", 7),
        band("\x1D\x76\x30\x00", 4);
    if (stream.size() < init.size() + trailer.size() || stream.compare(0, 2, init) != 0 ||
        stream.compare(stream.size() - trailer.size(), trailer.size(), trailer) != 0) {
        return std::nullopt;
    }
    PrintedRaster out;
    std::size_t at = init.size();
    const std::size_t end = stream.size() - trailer.size();
    std::size_t row_bytes = 0;
    while (at < end) {
        if (end - at < 8 || stream.compare(at, 4, band) != 0) return std::nullopt;
        std::size_t x = le16(stream, at + 4), rows = le16(stream, at + 6);
        if (row_bytes == 0) row_bytes = x;
        if (x != row_bytes || rows == 0 || rows > 128) return std::nullopt;
        at += 8;
        if (end - at < x * rows) return std::nullopt;
        out.raster.data.append(stream, at, x * rows);
        out.raster.height += rows;
        at += x * rows;
        ++out.bands;
    }
    out.raster.width = row_bytes * 8;
    return out;
}

std::filesystem::path write_raster_png(const RasterBitmap& raster, const std::string& name) {
    const auto dir = std::filesystem::current_path() / "printed";
    std::filesystem::create_directories(dir);
    const int width = static_cast<int>(raster.width), height = static_cast<int>(raster.height);
    QImage image(width, height, QImage::Format_Mono);  // bit 7 the leftmost dot, as printed
    image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    const std::size_t row_bytes = raster.width / 8;
    for (int r = 0; r < height; ++r) {
        std::memcpy(image.scanLine(r), raster.data.data() + r * row_bytes, row_bytes);
    }
    const auto path = dir / (name + ".png");
    image.save(QString::fromStdString(path.string()), "PNG");
    return path;
}

std::size_t ink(const RasterBitmap& raster, std::size_t top, std::size_t bottom) {
    const std::size_t row_bytes = raster.width / 8;
    std::size_t dots = 0;
    for (std::size_t i = top * row_bytes; i < bottom * row_bytes && i < raster.data.size(); ++i) {
        dots += std::popcount(static_cast<unsigned char>(raster.data[i]));
    }
    return dots;
}

std::size_t ink(const RasterBitmap& raster, std::size_t top, std::size_t bottom, std::size_t left, std::size_t right) {
    const std::size_t row_bytes = raster.width / 8;
    std::size_t dots = 0;
    for (std::size_t r = top; r < bottom && r < raster.height; ++r) {
        for (std::size_t c = left; c < right && c < raster.width; ++c) {
            const auto byte = static_cast<unsigned char>(raster.data[r * row_bytes + c / 8]);
            dots += (byte >> (7 - c % 8)) & 1u;
        }
    }
    return dots;
}

}  // namespace tembra::testing
