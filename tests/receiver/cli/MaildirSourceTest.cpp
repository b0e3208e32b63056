// The file sources as the service team meets them: several runs on one
// Maildir at once, mails far over the limit, links and odd files in new/,
// and Maildir names with impossible times.

#include "receiver/ingest/Sources.h"
#include "receiver/store/Index.h"
#include "receiver/store/Store.h"

#include "Postgres.h"
#include "ReceiverProgram.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace receivertest;

extern char** environ;

namespace {

std::string StoreOptions(const std::string& store, const std::string& db = "") {
    return " --store " + test::Quote(store) + (db.empty() ? "" : " --db " + test::Quote(db)) + " --config /dev/null";
}

// The same for a run without a shell: words split at blanks, no quotes.
std::string PlainStoreOptions(const std::string& store) {
    return " --store " + store + " --config /dev/null";
}

// Several runs at once on one Maildir: each mail is taken by one run and
// filed once, nothing good ends in .Rejected. On PostgreSQL the runs work
// side by side; on SQLite they take turns.
class MaildirRunsAtOnce : public ::testing::TestWithParam<std::string> {};

TEST_P(MaildirRunsAtOnce, EachMailIsFiledOnceAndNothingGoodIsRejected) {
    std::unique_ptr<Postgres> postgres;
    if (GetParam() == "postgresql")
        postgres = std::make_unique<Postgres>();
    constexpr int kDistinct = 140, kCopies = 10, kRuns = 3, kRounds = 5;
    // The mails of every round: distinct ones, and copies of some of them
    // (the same bytes under another name, as a resent mail).
    std::vector<std::string> mails;
    for (int i = 0; i < kDistinct; ++i)
        mails.push_back(MakeMail(InfoText("Customer " + std::to_string(i % 10 % 3), "SN-" + std::to_string(i % 10)),
                                 {{"a.ezip", Ezip(GoodZip("log of mail " + std::to_string(i) + "\n"))}},
                                 "<m" + std::to_string(i) + "@test>"));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::TempDir dir;
        const std::string maildir = dir.Path("Maildir");
        for (const char* sub : {"/new", "/cur", "/tmp"})
            fs::create_directories(maildir + sub);
        for (int i = 0; i < kDistinct + kCopies; ++i) {
            const std::string name = std::to_string(1797508000 + i) + ".M" + std::to_string(i) + "P1.host";
            // Half in new/, half in cur/ as a mail program leaves them.
            dir.Write(i % 2 ? "Maildir/cur/" + name + ":2,S" : "Maildir/new/" + name, mails[i % kDistinct]);
        }
        const std::string db = postgres ? postgres->NewDatabase("round" + std::to_string(round)) : "";
        const std::string command = test::Quote(kReceiverProgram) + " ingest --maildir " + test::Quote(maildir) +
                                    StoreOptions(dir.Path("store"), db);
        std::string all;
        for (int run = 0; run < kRuns; ++run)
            all += "(" + command + "; echo \"exit $?\") >" + test::Quote(dir.Path("run" + std::to_string(run))) +
                   " 2>&1 & ";
        test::RunCommand(all + "wait");
        for (int run = 0; run < kRuns; ++run) {
            const std::string output = dir.Read("run" + std::to_string(run));
            EXPECT_NE(output.find("exit 0"), std::string::npos) << output;
            EXPECT_EQ(output.find(" rejected ("), std::string::npos) << output;
        }
        EXPECT_EQ(MailsIn(maildir), 0);
        EXPECT_EQ(CountFiles(maildir + "/.Rejected"), 0);
        EXPECT_EQ(CountFiles(maildir + "/.Processed/cur"), kDistinct + kCopies);
        EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), kDistinct);
        EXPECT_EQ(CountFiles(dir.Path("store/rejected")), 0);
        EXPECT_EQ(CountFiles(dir.Path("store/.spool")), 0);
        EXPECT_EQ(CountFiles(dir.Path("store"), ".filing"), 0);
        const auto csv = Receiver("export --csv" + StoreOptions(dir.Path("store"), db));
        EXPECT_EQ(Count(csv.Output, ",accepted,"), kDistinct) << csv.Output;
        EXPECT_EQ(Count(csv.Output, ",duplicate,"), kCopies);
        EXPECT_EQ(Count(csv.Output, ",rejected,"), 0);
        // One row a mail, and the header.
        EXPECT_EQ(Count(csv.Output, "\r\n"), kDistinct + kCopies + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, MaildirRunsAtOnce, ::testing::Values("sqlite", "postgresql"));

struct Measured {
    int ExitCode = -1;
    std::string Output;
    long PeakKiB = 0; // the child's peak resident memory
};

// Runs statusReceiver as a child of a small Python process that takes its
// peak resident memory from wait4(): Linux counts into a child's peak the
// peak of the process that started it (exec records the old memory's mark),
// and this test process has held large mails of other tests by then.
Measured RunMeasured(const std::string& arguments, const test::TempDir& dir) {
    static const char* kMeasure =
        "import os, sys\n"
        "pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ)\n"
        "_, status, usage = os.wait4(pid, 0)\n"
        "sys.stdout.flush()\n"
        "print('peak-kib %d' % usage.ru_maxrss)\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n";
    std::vector<std::string> words{EMAILCLIENT_TEST_PYTHON, "-c", kMeasure, kReceiverProgram};
    std::string word;
    for (char c : arguments + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string output = dir.Path("measured.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Measured m;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return m;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return m;
    m.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.Output = dir.Read("measured.out");
    const std::size_t at = m.Output.rfind("peak-kib ");
    m.PeakKiB = at == std::string::npos ? -1 : std::atol(m.Output.c_str() + at + 9);
    std::printf("statusReceiver %s: peak resident memory %ld KiB\n", arguments.substr(0, arguments.find(' ', 10)).c_str(),
                m.PeakKiB);
    return m;
}

// A file of `size` bytes that holds `head` and holes: it costs no disk.
void Sparse(const std::string& path, const std::string& head, std::uint64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

constexpr long kMemoryBoundKiB = 200 * 1024;
const std::string kHugeHead = "From: someone@test\r\nSubject: huge\r\nMessage-ID: <huge@test>\r\n\r\n";

// Mails far over the limit, whatever their size says: the run reads no more
// than the limit of each, keeps the first bytes under rejected/, goes on to
// the other mails, and stays small.
TEST(LargeMails, AreRefusedWithTheirFirstBytesKeptAndMemoryStaysBounded) {
    test::TempDir dir;
    const std::string maildir = ExtractFixture(dir);
    std::vector<std::string> fixture;
    for (const std::string& file : FixtureMails(maildir))
        fixture.push_back(ReadAll(file));
    Sparse(maildir + "/new/1797500000.M1P1.host", kHugeHead, 1ull << 30);
    // Sorted first: a run that choked on it would never reach the others.
    Sparse(maildir + "/new/1000000000.M1P1.host", kHugeHead, 40ull << 30);
    auto run = RunMeasured("ingest --maildir " + maildir + PlainStoreOptions(dir.Path("store")), dir);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("8 mails: 6 accepted, 0 duplicates, 2 rejected (mail-too-large 2)"),
              std::string::npos)
        << run.Output;
    EXPECT_GT(run.PeakKiB, 0) << run.Output;
    EXPECT_LT(run.PeakKiB, kMemoryBoundKiB);
    EXPECT_EQ(CountFiles(maildir + "/.Rejected/cur"), 2);
    EXPECT_EQ(CountFiles(maildir + "/new"), 0);
    std::map<std::uintmax_t, int> keptSizes;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path("store/rejected")))
        if (entry.is_regular_file())
            ++keptSizes[entry.file_size()];
    EXPECT_EQ(keptSizes, (std::map<std::uintmax_t, int>{{65536, 2}}));
    const auto rejected = Receiver("rejected --json" + StoreOptions(dir.Path("store")));
    EXPECT_NE(rejected.Output.find("its source says 42949672960 bytes"), std::string::npos) << rejected.Output;
    EXPECT_NE(rejected.Output.find("its source says 1073741824 bytes"), std::string::npos) << rejected.Output;

    // The same mail given by name.
    const std::string eml = dir.Path("huge.eml");
    Sparse(eml, kHugeHead, 1ull << 30);
    run = RunMeasured("ingest --eml " + eml + PlainStoreOptions(dir.Path("store-eml")), dir);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("1 mails: 0 accepted, 0 duplicates, 1 rejected (mail-too-large 1)"),
              std::string::npos)
        << run.Output;
    EXPECT_GT(run.PeakKiB, 0) << run.Output;
    EXPECT_LT(run.PeakKiB, kMemoryBoundKiB);
    EXPECT_EQ(CountFiles(dir.Path("store-eml/rejected")), 1);
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path("store-eml/rejected")))
        if (entry.is_regular_file()) {
            EXPECT_EQ(entry.file_size(), 65536u);
        }

    // An mbox of 2 GB: two good mails, a huge one, two more good ones.
    std::string before, after;
    for (int i = 0; i < 2; ++i)
        before += "From root@peers.test Thu Dec 17 11:47:14 2026\n" + fixture[i] + "\n";
    for (int i = 2; i < 4; ++i)
        after += "\nFrom root@peers.test Thu Dec 17 11:47:14 2026\n" + fixture[i];
    const std::string mbox = dir.Path("big.mbox");
    const std::uint64_t mboxSize = 2ull << 30;
    Sparse(mbox, before + "From root@peers.test Thu Dec 17 11:47:14 2026\n" + kHugeHead, mboxSize - after.size());
    {
        const int fd = ::open(mbox.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
        ::close(fd);
    }
    ASSERT_EQ(fs::file_size(mbox), mboxSize);
    run = RunMeasured("ingest --mbox " + mbox + PlainStoreOptions(dir.Path("store-mbox")), dir);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("5 mails: 4 accepted, 0 duplicates, 1 rejected (mail-too-large 1)"),
              std::string::npos)
        << run.Output;
    EXPECT_GT(run.PeakKiB, 0) << run.Output;
    EXPECT_LT(run.PeakKiB, kMemoryBoundKiB);
    EXPECT_EQ(CountFiles(dir.Path("store-mbox/rejected")), 1);
    EXPECT_EQ(CountFiles(dir.Path("store-mbox"), ".zip"), 4);
}

// Only regular files of new/ and cur/ are mails: a link (to a file the
// receiver could read, or to a mail) or a FIFO is named and left where it
// is, never read, copied or recorded; the run goes on and then fails.
TEST(MaildirSource, OnlyRegularFilesAreReadLinksAreLeftByName) {
    test::TempDir dir;
    const std::string maildir = ExtractFixture(dir);
    const auto fixture = FixtureMails(maildir);
    const std::string secret = dir.Write("outside/secret.eml", "From: a@b\r\nSubject: secret\r\n\r\nsecret\r\n");
    fs::create_symlink(secret, maildir + "/new/1797500001.M1P1.host");
    fs::create_symlink(fixture[0], maildir + "/cur/1797500002.M1P1.host:2,S");
    ASSERT_EQ(::mkfifo((maildir + "/new/1797500003.M1P1.host").c_str(), 0600), 0);
    const std::string store = dir.Path("store");
    const auto run = Receiver("ingest --maildir " + test::Quote(maildir) + StoreOptions(store));
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_NE(run.Output.find(maildir + "/new/1797500001.M1P1.host left in place: a symbolic link"),
              std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find(maildir + "/cur/1797500002.M1P1.host:2,S left in place: a symbolic link"),
              std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find(maildir + "/new/1797500003.M1P1.host left in place: not a regular file"),
              std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("6 mails: 6 accepted"), std::string::npos) << run.Output;
    EXPECT_TRUE(fs::is_symlink(maildir + "/new/1797500001.M1P1.host"));
    EXPECT_TRUE(fs::is_symlink(maildir + "/cur/1797500002.M1P1.host:2,S"));
    EXPECT_EQ(CountFiles(store + "/rejected"), 0);
    EXPECT_EQ(CountFiles(maildir + "/.Rejected"), 0);
    const auto csv = Receiver("export --csv" + StoreOptions(store));
    EXPECT_EQ(Count(csv.Output, "\r\n"), 7) << csv.Output;
    EXPECT_EQ(csv.Output.find("1797500001"), std::string::npos) << csv.Output;
    EXPECT_EQ(dir.Read("outside/secret.eml").find("secret"), 20u);
}

// The time a Maildir name begins with becomes the arrival time only when it
// is one: before 2000 or more than a day ahead, the file's time is taken,
// and when that is no better either, the time of the run.
TEST(MaildirSource, ImpossibleTimesInNamesFallBackToTheFileTimeOrNow) {
    const auto at = [](int year, int month, int day) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = 12;
        return static_cast<std::int64_t>(::timegm(&tm));
    };
    struct Case {
        std::string name;
        std::int64_t fileTime;
        std::string day; // "" for the day of the run
    };
    const Case cases[] = {
        {"1797508000.M1P1.host", at(2026, 3, 1), "2026-12-17"},
        {"99999999999.M1P2.host", at(2026, 3, 2), "2026-03-02"},
        {"500000000.M1P3.host", at(2026, 3, 3), "2026-03-03"},
        {"-5.M1P4.host", at(2026, 3, 4), "2026-03-04"},
        {"nonumber.M1P5.host", at(2026, 3, 5), "2026-03-05"},
        {"99999999999.M1P6.host", at(2100, 1, 1), ""},
        {"99999999999999999999999.M1P7.host", at(1990, 1, 1), ""},
    };
    test::TempDir dir;
    const std::string maildir = dir.Path("Maildir");
    for (const char* sub : {"/new", "/cur", "/tmp"})
        fs::create_directories(maildir + sub);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = dir.Write("Maildir/new/" + cases[i].name,
                                           MakeMail(InfoText("Cust", "SN-" + std::to_string(i)),
                                                    {{"a.ezip", Ezip(GoodZip(std::to_string(i)))}},
                                                    "<t" + std::to_string(i) + "@test>"));
        const struct timespec times[2] = {{cases[i].fileTime, 0}, {cases[i].fileTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    Store store(dir.Path("store"));
    std::string error;
    ASSERT_TRUE(store.Prepare(&error)) << error;
    auto index = Index::Open(dir.Path("store/index.sqlite"));
    Ingester ingester(store, *index, {});
    const std::string before = UtcDate(std::time(nullptr));
    ASSERT_TRUE(IngestMaildir(maildir, ingester, &error)) << error;
    const std::string after = UtcDate(std::time(nullptr));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto history = index->TransmissionsOf("SN-" + std::to_string(i));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].Status, "accepted");
        const std::string day = UtcDate(history[0].Received);
        if (cases[i].day.empty())
            EXPECT_TRUE(day == before || day == after) << day;
        else
            EXPECT_EQ(day, cases[i].day);
        // The folder it is filed under is that day's.
        EXPECT_EQ(history[0].StoredPath.find("Cust/SN-" + std::to_string(i) + "/" + day + "/"), 0u)
            << history[0].StoredPath;
    }
}

} // namespace
