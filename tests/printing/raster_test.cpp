// The raster checks, the ESC/POS stream, and the order of checks, look-up and submission.

#include <gtest/gtest.h>

#include <string>

#include "fake_destinations.h"
#include "printing/raster.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using testing::FakeBackend;

// A raster whose bytes differ from row to row and within a row, so a misplaced band shows.
RasterBitmap pattern_raster(std::uint64_t width, std::uint64_t height) {
    RasterBitmap bitmap{std::string(), width, height};
    bitmap.data.resize(width / 8 * height);
    for (std::size_t i = 0; i < bitmap.data.size(); ++i) bitmap.data[i] = static_cast<char>((i * 131 + i / 72) & 0xFF);
    return bitmap;
}

std::string band_header(int row_bytes, int rows) {
    std::string header("\x1D\x76\x30\x00", 4);
    header.push_back(static_cast<char>(row_bytes & 0xFF));
    header.push_back(static_cast<char>(row_bytes >> 8));
    header.push_back(static_cast<char>(rows & 0xFF));
    header.push_back(static_cast<char>(rows >> 8));
    return header;
}

const std::string kInit("\x1B\x40", 2);
const std::string kTail("\x1B\x64\x04\x1D\x56\x42\x00", 7);

TEST(EscPosEncoder, WorkedExample576By300) {
    RasterBitmap bitmap = pattern_raster(576, 300);
    ASSERT_TRUE(check_raster(bitmap).ok());
    std::string stream = encode_escpos(bitmap);
    ASSERT_EQ(stream.size(), 21633u);
    std::string expected = kInit;
    expected += band_header(72, 128) + bitmap.data.substr(0, 9216);
    expected += band_header(72, 128) + bitmap.data.substr(9216, 9216);
    expected += band_header(72, 44) + bitmap.data.substr(18432, 3168);
    expected += kTail;
    EXPECT_EQ(stream, expected);
    EXPECT_EQ(band_header(72, 44).substr(4), std::string("\x48\x00\x2C\x00", 4));
}

struct BandRow {
    const char* name;
    std::uint64_t width, height;
    std::vector<int> bands;
};

class EscPosBands : public ::testing::TestWithParam<BandRow> {};

TEST_P(EscPosBands, OfAtMost128Rows) {
    const BandRow& c = GetParam();
    RasterBitmap bitmap = pattern_raster(c.width, c.height);
    ASSERT_TRUE(check_raster(bitmap).ok()) << c.width << "x" << c.height;
    std::string expected = kInit;
    std::size_t offset = 0;
    int row_bytes = static_cast<int>(c.width / 8);
    for (int rows : c.bands) {
        expected += band_header(row_bytes, rows) + bitmap.data.substr(offset, rows * row_bytes);
        offset += rows * row_bytes;
    }
    expected += kTail;
    EXPECT_EQ(encode_escpos(bitmap), expected);
    EXPECT_EQ(escpos_size(bitmap), expected.size());
    // A reused buffer that still holds an earlier, longer stream gives the same bytes.
    std::string reused(expected.size() + 1000, '\x55');
    encode_escpos(bitmap, reused);
    EXPECT_EQ(reused, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, EscPosBands,
                         ::testing::Values(BandRow{"OneRow", 576, 1, {1}}, BandRow{"OneWholeBand", 576, 128, {128}},
                                           BandRow{"OneRowPastABand", 576, 129, {128, 1}},
                                           BandRow{"TwoWholeBandsOneByteWide", 8, 256, {128, 128}},
                                           // the widest raster: 65535 bytes a row, FF FF
                                           BandRow{"TheWidestRaster", 524280, 1, {1}}),
                         testing::RowName{});

struct CheckRow {
    const char* name;
    std::uint64_t width, height;
    std::size_t bytes;
    const char* error;  // nullptr: passes
};

class EscPosChecks : public ::testing::TestWithParam<CheckRow> {};

TEST_P(EscPosChecks, InOrderWithTheirTexts) {
    const CheckRow& c = GetParam();
    RasterBitmap bitmap{std::string(c.bytes, '\x55'), c.width, c.height};
    auto checked = check_raster(bitmap);
    if (c.error == nullptr) {
        EXPECT_TRUE(checked.ok()) << c.width << "x" << c.height << ": " << checked.error();
    } else {
        ASSERT_FALSE(checked.ok()) << c.width << "x" << c.height;
        EXPECT_EQ(checked.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EscPosChecks,
    ::testing::Values(CheckRow{"NoWidth", 0, 10, 5, "Empty bitmap"}, CheckRow{"NoHeight", 576, 0, 0, "Empty bitmap"},
                      CheckRow{"NoHeightBeforeTheWidth", 7, 0, 3, "Empty bitmap"},
                      CheckRow{"WidthNotAMultipleOf8", 7, 1, 1, "Bitmap width 7 is not a multiple of 8"},
                      CheckRow{"LargeWidthNotAMultipleOf8", 524289, 1, 1, "Bitmap width 524289 is not a multiple of 8"},
                      CheckRow{"WidthOf65536Bytes", 524288, 1, 65536, "Bitmap width 524288 is too large"},
                      CheckRow{"WidthFarTooLarge", 1048576, 1, 1, "Bitmap width 1048576 is too large"},
                      CheckRow{"TheWidestRaster", 524280, 1, 65535, nullptr},
                      CheckRow{"TheWidestRasterShortOfARow", 524280, 2, 65535,
                               "Bitmap has 65535 bytes, expected 131070 for 524280x2"},
                      CheckRow{"OneByteShort", 576, 10, 719, "Bitmap has 719 bytes, expected 720 for 576x10"},
                      CheckRow{"OneByteOver", 576, 10, 721, "Bitmap has 721 bytes, expected 720 for 576x10"},
                      // The page draws at most 20 pieces of 32767 rows; a taller raster is refused before its
                      // size is read.
                      CheckRow{"TheTallestRaster", 8, 655340, 655340, nullptr},
                      CheckRow{"OneRowTooTall", 8, 655341, 655341, "Bitmap height 655341 is more than 655340 dots"},
                      CheckRow{"TooTallBeforeItsSize", 576, 1000000, 0,
                               "Bitmap height 1000000 is more than 655340 dots"},
                      // 2 bytes a row times 2^63 rows would wrap to 0 in 64 bits and pass an empty raster.
                      CheckRow{"SizeThatWouldWrapTo0", 16, 9223372036854775808ull, 0,
                               "Bitmap height 9223372036854775808 is more than 655340 dots"}),
    testing::RowName{});

TEST(PrintRasterJob, ChecksBeforeLookupAndLookupBeforeSubmission) {
    FakeBackend backend;
    // Two destinations with one description: the job goes to the queue it names.
    backend.destinations = {{"front_q", 0, {{"printer-info", "Kitchen"}}},
                            {"kitchen_q", 0, {{"printer-info", "Kitchen"}}}};

    auto bad = print_raster_job("kitchen_q", RasterBitmap{std::string(719, '\0'), 576, 10}, "Tembra receipt", backend);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Bitmap has 719 bytes, expected 720 for 576x10");
    EXPECT_EQ(backend.destination_fetches, 0);

    // A queue is named by its queue name only, never by a description.
    for (const char* queue : {"bar_q", "Kitchen", "KITCHEN_Q"}) {
        auto missing = print_raster_job(queue, pattern_raster(576, 10), "Tembra receipt", backend);
        ASSERT_FALSE(missing.ok()) << queue;
        EXPECT_EQ(missing.error(), std::string("Printer not found: ") + queue);
    }
    EXPECT_TRUE(backend.submissions.empty());

    testing::LogCapture logs;
    backend.job_id = 17;
    RasterBitmap bitmap = pattern_raster(576, 130);
    auto printed = print_raster_job("kitchen_q", bitmap, "Tembra receipt", backend);
    ASSERT_TRUE(printed.ok()) << printed.error();
    EXPECT_EQ(printed->id, 17);
    EXPECT_EQ(printed->queue, "kitchen_q");
    ASSERT_EQ(backend.submissions.size(), 1u);
    const auto& job = backend.submissions[0];
    EXPECT_EQ(job.queue, "kitchen_q");
    EXPECT_EQ(job.title, "Tembra receipt");
    EXPECT_EQ(job.options,
              (std::vector<std::pair<std::string, std::string>>{{"document-format", "application/vnd.cups-raw"}}));
    EXPECT_EQ(job.file_bytes, encode_escpos(bitmap));
    EXPECT_EQ(logs.messages(LogLevel::Debug, "::jobs"), std::vector<std::string>{"[print-jobs] Created print job 17"});

    backend.job_id = 0;
    auto refused = print_raster_job("kitchen_q", bitmap, "Tembra receipt", backend);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "cupsPrintFile: Too many active jobs.");

    // A scheduler that does not answer the look-up is not a missing printer.
    backend.fetch_error = kCupsUnreachable;
    auto unreachable = print_raster_job("kitchen_q", bitmap, "Tembra receipt", backend);
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error(), kCupsUnreachable);
}

}  // namespace
}  // namespace tembra
