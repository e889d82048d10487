#pragma once
// 1-bit rasters and their ESC/POS output as a raw CUPS job.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "contract/page_contract.h"
#include "printing/printer_backend.h"

namespace tembra {

// The page draws a document on canvases of at most `kCanvasRows` rows each, and at most
// `kMaxTicketPieces` of them for one ticket: the tallest raster printed is their product. Both are
// the page's own numbers (ui/src/contract.json).
inline constexpr std::uint64_t kCanvasRows = page_contract::kCanvasRows;
inline constexpr std::uint64_t kMaxTicketPieces = page_contract::kMaxTicketPieces;
inline constexpr std::uint64_t kMaxRasterHeight = kCanvasRows * kMaxTicketPieces;

// Rows from top to bottom, `width` / 8 bytes each; bit 0x80 is the leftmost dot; a set bit is
// a black dot. `width` and `height` are as the renderer gave them and are checked on printing.
struct RasterBitmap {
    std::string data;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The checks of a raster, in order: "Empty bitmap", "Bitmap width {} is not a multiple of 8",
// "Bitmap width {} is too large", "Bitmap height {} is more than 655340 dots" (`kMaxRasterHeight`),
// "Bitmap has {} bytes, expected {} for {}x{}".
Result<void> check_raster(const RasterBitmap& bitmap);

// The ESC/POS stream of a checked raster: ESC @, the rows as GS v 0 bands of at most 128 rows,
// ESC d 4, GS V 66 0.
std::string encode_escpos(const RasterBitmap& bitmap);
// The same into `out`, which is cleared and reserved once at the stream's exact size, so a
// caller that encodes many rasters can keep one buffer.
void encode_escpos(const RasterBitmap& bitmap, std::string& out);
// The size of that stream in bytes.
std::size_t escpos_size(const RasterBitmap& bitmap);

// Checks and encodes the raster, makes sure the queue `queue` (a destination's `systemName`, as
// target resolution found it) is still there ("Printer not found: {queue}" when not, and
// kCupsUnreachable when the scheduler does not answer) and submits the stream to that queue as
// a raw job titled `title`. The queue is never looked up again by description: two destinations
// may share one. Answers the CUPS job: CUPS has it then, which says nothing yet of paper.
// Blocking: runs on the runtime's blocking pool.
Result<CupsJobRef> print_raster_job(std::string_view queue, const RasterBitmap& bitmap, std::string_view title,
                                    PrinterBackend& backend = cups_backend());

}  // namespace tembra
