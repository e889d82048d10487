// The job file of a submission: private while CUPS reads it, gone afterwards.

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_destinations.h"
#include "printing/local_printers.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;

bool folder_empty(const fs::path& dir) { return fs::is_empty(dir); }

// A submission that CUPS takes (job id 42) and one it refuses (no job id).
struct SubmitRow {
    const char* name;
    int job_id;
};

class SubmittedJobFile : public ::testing::TestWithParam<SubmitRow> {};

TEST_P(SubmittedJobFile, IsPrivateWhileSubmittedAndRemovedAfterwards) {
    const int job_id = GetParam().job_id;
    testing::TempDir tmp;
    testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    // A permissive umask must not widen the file.
    mode_t old_mask = ::umask(0);

    const std::string data("\x1B\x40receipt\x00\xFF bytes", 18);
    FakeBackend backend;
    backend.job_id = job_id;
    auto submitted = submit_print_file("kitchen", data, "Tembra receipt",
                                       {{"document-format", "application/vnd.cups-raw"}, {"copies", "2"}}, backend);
    ::umask(old_mask);
    if (job_id != 0) {
        ASSERT_TRUE(submitted.ok()) << submitted.error();
        EXPECT_EQ(submitted->id, 42);
    } else {
        ASSERT_FALSE(submitted.ok());
        EXPECT_EQ(submitted.error(), "cupsPrintFile: Too many active jobs.");
    }
    ASSERT_EQ(backend.submissions.size(), 1u);
    const auto& job = backend.submissions[0];
    EXPECT_EQ(job.queue, "kitchen");
    EXPECT_EQ(job.title, "Tembra receipt");
    EXPECT_EQ(job.options, (std::vector<std::pair<std::string, std::string>>{
                               {"document-format", "application/vnd.cups-raw"}, {"copies", "2"}}));
    EXPECT_TRUE(job.file_existed);
    EXPECT_EQ(job.file_mode, 0600) << std::oct << job.file_mode;
    EXPECT_EQ(job.file_bytes, data);
    EXPECT_EQ(fs::path(job.path).parent_path(), tmp.path());
    EXPECT_TRUE(folder_empty(tmp.path())) << "job file left behind";
}

INSTANTIATE_TEST_SUITE_P(Rows, SubmittedJobFile,
                         ::testing::Values(SubmitRow{"Accepted", 42}, SubmitRow{"RefusedWithoutAJobId", 0}),
                         testing::RowName{});

TEST(SubmitPrintFile, TextsWithNulGoAsEmptyStrings) {
    testing::TempDir tmp;
    testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    FakeBackend backend;
    using namespace std::string_literals;
    ASSERT_TRUE(submit_print_file("q\0x"s, "data", "Tembra\0receipt"s, {{"a\0b"s, "v"}, {"k", "v\0w"s}}, backend).ok());
    const auto& job = backend.submissions.at(0);
    EXPECT_EQ(job.queue, "");
    EXPECT_EQ(job.title, "");
    EXPECT_EQ(job.options, (std::vector<std::pair<std::string, std::string>>{{"", "v"}, {"k", ""}}));
}

TEST(SubmitPrintFile, UnwritableTemporaryFolderFailsWithTheSystemText) {
    testing::TempDir tmp;
    testing::ScopedEnv tmpdir("TMPDIR", (tmp.path() / "missing").string());
    FakeBackend backend;
    auto submitted = submit_print_file("q", "data", "t", {}, backend);
    ASSERT_FALSE(submitted.ok());
    EXPECT_EQ(submitted.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(backend.submissions.empty());
}

}  // namespace
}  // namespace tembra
