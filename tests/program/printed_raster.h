#pragma once
// What a raw queue received, read back: the ESC/POS stream of one printed raster decoded into
// its rows, and the rows written as a PNG so that a failing test can be looked at.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "printing/raster.h"

namespace tembra::testing {

struct PrintedRaster {
    RasterBitmap raster;
    std::size_t bands = 0;
};

// Reads ESC @, GS v 0 bands of one width, ESC d 4 and GS V 66 0; none when the stream is not
// exactly that.
std::optional<PrintedRaster> decode_printed_raster(const std::string& stream);

// Writes the raster as a black-on-white PNG named `name` in the folder "printed" under the
// test's working folder; answers the file's path.
std::filesystem::path write_raster_png(const RasterBitmap& raster, const std::string& name);

// The number of black dots in rows [top, bottom) of the raster.
std::size_t ink(const RasterBitmap& raster, std::size_t top, std::size_t bottom);
// The number of black dots in rows [top, bottom) and columns [left, right) of the raster.
std::size_t ink(const RasterBitmap& raster, std::size_t top, std::size_t bottom, std::size_t left, std::size_t right);

}  // namespace tembra::testing
