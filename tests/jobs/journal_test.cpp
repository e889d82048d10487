// The job journal: its text read back as written, the texts it refuses, its bound, its file
// (private, written whole), and what a new run takes over from the last one.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.h"
#include "jobs/job_journal.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;

JournalJob sample_job(std::string order, bool finished = false) {
    JournalJob job;
    job.user_id = "u1";
    job.organization_id = "org-1";
    job.order_id = std::move(order);
    job.event_type = "receipt";
    job.targets = json::parse(R"([{"deviceId":"d","name":"Kitchen"},["d","Bar"]])");
    job.accepted = 1'700'000'000;
    job.resolved = true;
    job.printed = finished;
    job.tickets = {
        JournalTicket{"Kitchen", "Kitchen", JournalTicket::State::WithCups, 41, 1'700'000'001, 1'700'000'002},
        JournalTicket{"Bar", "Bar_2", JournalTicket::State::Waiting, 0, 0}};
    if (finished) {
        for (auto& t : job.tickets) t.state = JournalTicket::State::Ended;
    } else {
        job.reports = {StatusReport{"", "received", {}},
                       StatusReport{"Bar", "failed", std::string("out of \"paper\"")}};
    }
    return job;
}

TEST(JournalText, ReadsBackWhatWasWritten) {
    std::vector<JournalJob> jobs{sample_job("o-1"), sample_job("o-2", true)};
    jobs[0].id = 1;
    jobs[1].id = 7;
    auto read = read_journal_text(journal_text(jobs));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, jobs);
    EXPECT_FALSE((*read)[0].finished());
    EXPECT_TRUE((*read)[1].finished());
}

struct RefusedText {
    std::string name;
    std::string text;
};

class JournalRefuses : public ::testing::TestWithParam<RefusedText> {};

TEST_P(JournalRefuses, TextsItDidNotWrite) { EXPECT_FALSE(read_journal_text(GetParam().text).ok()); }

std::string one_job(const std::string& ticket, const std::string& report = R"({"printer":"","status":"received"})",
                    const std::string& id = "1") {
    return R"({"version":1,"jobs":[{"id":)" + id +
           R"(,"user":"u","organization":"o","order":"x","event":"receipt","targets":[],"accepted":0,)"
           R"("resolved":true,"printed":false,"tickets":[)" +
           ticket + R"(],"reports":[)" + report + "]}]}";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JournalRefuses,
    ::testing::Values(
        RefusedText{"Empty", ""}, RefusedText{"CutShort", one_job("").substr(0, 60)},
        RefusedText{"OtherVersion", R"({"version":2,"jobs":[]})"},
        RefusedText{"JobsNotAList", R"({"version":1,"jobs":{}})"},
        RefusedText{"UnknownState",
                    one_job(R"({"printer":"p","queue":"q","state":"odd","job":0,"handed":0,"created":0})")},
        RefusedText{"WithCupsWithoutAnId",
                    one_job(R"({"printer":"p","queue":"q","state":"cups","job":0,"handed":0,"created":0})")},
        RefusedText{"NegativeJobId",
                    one_job(R"({"printer":"p","queue":"q","state":"cups","job":-3,"handed":0,"created":0})")},
        RefusedText{"UnknownStatus", one_job("", R"({"printer":"","status":"lost"})")},
        RefusedText{"ZeroId", one_job("", R"({"printer":"","status":"received"})", "0")},
        RefusedText{"RepeatedKey", R"({"version":1,"version":1,"jobs":[]})"}),
    [](const ::testing::TestParamInfo<RefusedText>& info) { return info.param.name; });

TEST(JournalText, RefusesARepeatedJobId) {
    std::vector<JournalJob> jobs{sample_job("o-1"), sample_job("o-2")};
    jobs[0].id = jobs[1].id = 3;
    EXPECT_FALSE(read_journal_text(journal_text(jobs)).ok());
}

class JournalFile : public ::testing::Test {
protected:
    std::filesystem::path file() const { return tmp.path() / std::string(kJournalFileName); }
    // Waits until everything changed so far is on disk.
    static void flush(JobJournal& journal) { ASSERT_TRUE(testing::run(journal.flushed(10s))); }
    testing::TempDir tmp;
};

TEST_F(JournalFile, IsPrivateAndHoldsEveryChange) {
    auto journal = std::make_shared<JobJournal>(file());
    const auto id = journal->add(sample_job("o-1"));
    journal->pop_report(id);
    journal->update(id, [](JournalJob& job) { job.tickets[1].state = JournalTicket::State::Ended; });
    flush(*journal);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto bytes = read_file(file());
    ASSERT_TRUE(bytes.ok() && *bytes);
    auto read = read_journal_text(**bytes);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, journal->jobs());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].reports.size(), 1u);
    EXPECT_EQ((*read)[0].tickets[1].state, JournalTicket::State::Ended);
}

TEST_F(JournalFile, KeepsItsBoundDroppingTheOldestFinishedFirst) {
    auto journal = std::make_shared<JobJournal>(file(), 3);
    journal->add(sample_job("open-1"));
    journal->add(sample_job("done-1", true));
    journal->add(sample_job("done-2", true));
    journal->add(sample_job("open-2"));
    std::vector<std::string> orders;
    for (const auto& job : journal->jobs()) orders.push_back(job.order_id);
    EXPECT_EQ(orders, (std::vector<std::string>{"open-1", "done-2", "open-2"}));
    // With nothing finished left, the oldest job goes.
    journal->add(sample_job("open-3"));
    journal->add(sample_job("open-4"));
    orders.clear();
    for (const auto& job : journal->jobs()) orders.push_back(job.order_id);
    EXPECT_EQ(orders, (std::vector<std::string>{"open-2", "open-3", "open-4"}));
    flush(*journal);
}

TEST_F(JournalFile, ANewRunTakesOverTheUnfinishedJobsOnceAndKeepsThemOnDisk) {
    {
        auto last_run = std::make_shared<JobJournal>(file());
        last_run->add(sample_job("left-open"));
        last_run->add(sample_job("finished", true));
        flush(*last_run);
    }
    auto journal = std::make_shared<JobJournal>(file());
    // A job of the new run is written only after the old ones were read: none is lost.
    journal->add(sample_job("new"));
    testing::run(journal->load());
    const auto inherited = journal->take_inherited();
    ASSERT_EQ(inherited.size(), 1u);
    EXPECT_TRUE(journal->take_inherited().empty());
    std::vector<std::string> orders;
    for (const auto& job : journal->jobs()) {
        orders.push_back(job.order_id);
        if (job.order_id == "left-open") {
            EXPECT_EQ(job.id, inherited[0]);
        }
    }
    EXPECT_EQ(orders, (std::vector<std::string>{"left-open", "finished", "new"}));
    flush(*journal);
    auto read = read_journal_text(**read_file(file()));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 3u);
}

TEST_F(JournalFile, AnUnreadableJournalIsReplaced) {
    ASSERT_TRUE(write_file_atomic(file(), "{\"version\":1,\"jobs\":[{", FileMode::Private).ok());
    testing::LogCapture logs;
    auto journal = std::make_shared<JobJournal>(file());
    testing::run(journal->load());
    EXPECT_TRUE(journal->take_inherited().empty());
    EXPECT_EQ(logs.messages(LogLevel::Warn, "::jobs").size(), 1u);
    journal->add(sample_job("new"));
    flush(*journal);
    auto read = read_journal_text(**read_file(file()));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 1u);
}

}  // namespace
}  // namespace tembra
