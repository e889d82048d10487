#include <gtest/gtest.h>


#include "common/files.h"
#include "common/log.h"
#include "support/test_support.h"

namespace tembra {
namespace {

std::string read_whole(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    return bytes.ok() && bytes->has_value() ? **bytes : std::string();
}

// The log file keeps INFO and above, and once it would pass its limit it starts anew: one file,
// no dated copies.
TEST(LogFile, KeepsOneFileWithinItsLimit) {
    testing::TempDir dir;
    auto file = dir.path() / "logs" / "Tembra Printer Client.log";
    const std::uint64_t limit = 4096;
    install_log_handler(file, limit, /*to_stdout=*/false);
    log_debug(lc_jobs, "[print-jobs] not written");
    log_info(lc_jobs, "[print-jobs] first");
    std::string text = read_whole(file);
    EXPECT_NE(text.find("[tembra_printer_client_lib::jobs][INFO] [print-jobs] first\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not written"), std::string::npos);

    for (int i = 0; i < 200; ++i) log_warn(lc_sync, "[sync] line " + std::to_string(i));
    text = read_whole(file);
    EXPECT_LE(text.size(), limit);
    EXPECT_NE(text.find("[sync] line 199\n"), std::string::npos);
    EXPECT_EQ(text.find("[print-jobs] first"), std::string::npos) << "the old content was dropped";
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path())) { (void)e; ++files; }
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace tembra
