#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "common/log.h"
#include "shell/application.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra {
namespace {

struct FatalRow {
    const char* name;
    int status;
    bool log_open;  // the log handler is installed, writing to a file
};

class FatalStop : public ::testing::TestWithParam<FatalRow> {};

// Each ending of the program writes its text to standard error and ends with its own status;
// once the log is open the text is in the log file too.
TEST_P(FatalStop, SaysWhyAndEndsWithItsStatus) {
    const FatalRow& c = GetParam();
    testing::TempDir tmp;
    const auto log_file = tmp.path() / "logs" / "program.log";
    const std::string text = std::string("the program stops: ") + c.name;
    auto stop = [&] {
        if (c.log_open) install_log_handler(log_file, kLogFileLimit, false);
        fatal_stop(text, c.status);
    };
    if (c.status == kAbortStatus) {
        EXPECT_EXIT(stop(), ::testing::KilledBySignal(SIGABRT), text);
    } else {
        EXPECT_EXIT(stop(), ::testing::ExitedWithCode(c.status), text);
    }
    std::ifstream in(log_file);
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    if (c.log_open) {
        EXPECT_NE(logged.find("[ERROR] " + text + "\n"), std::string::npos) << logged;
    } else {
        EXPECT_TRUE(logged.empty()) << logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FatalStop,
                         ::testing::Values(FatalRow{"SetupFailed", kFatalStatus, true},
                                           FatalRow{"NoContext", kNoContextStatus, false},
                                           FatalRow{"NoThread", kAbortStatus, false}),
                         testing::RowName{});

}  // namespace
}  // namespace tembra
