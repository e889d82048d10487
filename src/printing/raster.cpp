#include "printing/raster.h"

#include <algorithm>

#include "common/log.h"
#include "printing/local_printers.h"

namespace tembra {

namespace {

constexpr std::uint64_t kWidthLimit = 524288;  // width / 8 must fit in 16 bits
// The tallest raster the page draws (its pieces together): anything taller is not a receipt, and
// would run paper and spool space without end.
constexpr std::uint64_t kHeightLimit = kMaxRasterHeight;
constexpr std::uint64_t kBandRows = 128;
// ESC @ (initialise), GS v 0 with its mode byte, ESC d 4 (feed four lines), GS V 66 0 (cut).
constexpr std::string_view kInitialize{"\x1B\x40", 2};
constexpr std::string_view kBandCommand{"\x1D\x76\x30\x00", 4};
constexpr std::size_t kBandHeadSize = kBandCommand.size() + 4;  // and the two 16-bit sizes
constexpr std::string_view kFeed{"\x1B\x64\x04", 3};
constexpr std::string_view kCut{"\x1D\x56\x42\x00", 4};

std::string to_decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

void put_u16(std::string& out, std::uint64_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

}  // namespace

Result<void> check_raster(const RasterBitmap& bitmap) {
    if (bitmap.width == 0 || bitmap.height == 0) return make_error("Empty bitmap");
    if (bitmap.width % 8 != 0) {
        return make_error("Bitmap width " + std::to_string(bitmap.width) + " is not a multiple of 8");
    }
    if (bitmap.width >= kWidthLimit) {
        return make_error("Bitmap width " + std::to_string(bitmap.width) + " is too large");
    }
    if (bitmap.height > kHeightLimit) {
        return make_error("Bitmap height " + std::to_string(bitmap.height) + " is more than " +
                          std::to_string(kHeightLimit) + " dots");
    }
    // The product is taken in 128 bits: a huge height must not wrap around to a small number.
    unsigned __int128 expected = static_cast<unsigned __int128>(bitmap.height) * (bitmap.width / 8);
    if (static_cast<unsigned __int128>(bitmap.data.size()) != expected) {
        return make_error("Bitmap has " + std::to_string(bitmap.data.size()) + " bytes, expected " +
                          to_decimal(expected) + " for " + std::to_string(bitmap.width) + "x" +
                          std::to_string(bitmap.height));
    }
    return success();
}

std::size_t escpos_size(const RasterBitmap& bitmap) {
    const std::size_t bands = static_cast<std::size_t>((bitmap.height + kBandRows - 1) / kBandRows);
    return kInitialize.size() + bands * kBandHeadSize + bitmap.data.size() + kFeed.size() + kCut.size();
}

void encode_escpos(const RasterBitmap& bitmap, std::string& out) {
    const std::uint64_t row_bytes = bitmap.width / 8;
    const std::size_t band_bytes = static_cast<std::size_t>(bitmap.width * (kBandRows / 8));
    out.clear();
    out.reserve(escpos_size(bitmap));
    out += kInitialize;
    std::string_view rest = bitmap.data;
    while (!rest.empty()) {
        std::size_t take = std::min(band_bytes, rest.size());
        out += kBandCommand;
        put_u16(out, row_bytes);
        put_u16(out, take / row_bytes);
        out.append(rest.substr(0, take));
        rest.remove_prefix(take);
    }
    out += kFeed;
    out += kCut;
}

std::string encode_escpos(const RasterBitmap& bitmap) {
    std::string out;
    encode_escpos(bitmap, out);
    return out;
}

Result<CupsJobRef> print_raster_job(std::string_view queue, const RasterBitmap& bitmap, std::string_view title,
                                    PrinterBackend& backend) {
    if (auto checked = check_raster(bitmap); !checked) return std::move(checked).take_error();
    std::string stream = encode_escpos(bitmap);

    // A scheduler that does not answer is not a missing printer.
    auto printers = fetch_local_printers(kCupsAnswerLimit, backend);
    if (!printers) return std::move(printers).take_error();
    const auto found = std::find_if(printers->begin(), printers->end(),
                                    [&](const PrinterInfo& printer) { return printer.system_name == queue; });
    if (found == printers->end()) return make_error("Printer not found: " + std::string(queue));

    auto job = submit_print_file(found->system_name, stream, title, {{"document-format", "application/vnd.cups-raw"}},
                                 backend);
    if (!job) return std::move(job).take_error();
    log_debug(lc_jobs, "[print-jobs] Created print job " + std::to_string(job->id));
    return job;
}

}  // namespace tembra
