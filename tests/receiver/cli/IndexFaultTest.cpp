// statusReceiver when its database fails: PostgreSQL dropping the
// connection in the middle of a run, or gone for good; and the messages of
// bad settings and unusable indexes, each naming the thing and the reason.

#include "receiver/store/Index.h"

#include "Postgres.h"
#include "ReceiverProgram.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"
#include "Eventually.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <Poco/Data/DataException.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

using namespace receivertest;

namespace {

using test::Eventually;

// An ingest of the fixture's six mails into PostgreSQL that waits after
// two mails until the test has done `between` to the server.
struct PausedRun {
    test::TempDir dir;
    std::string maildir = ExtractFixture(dir);
    std::string store = dir.Path("store");

    std::string Run(const std::string& db, const std::function<void()>& between) {
        const std::string pause = dir.Path("paused");
        const std::string command = "STATUSRECEIVER_TEST_PAUSE_AFTER=2:" + pause + " " +
                                    test::Quote(kReceiverProgram) + " ingest --maildir " + test::Quote(maildir) +
                                    " --store " + test::Quote(store) + " --db " + test::Quote(db) +
                                    " --config /dev/null </dev/null";
        std::system(("(" + command + "; echo \"exit $?\") >" + test::Quote(dir.Path("run.out")) + " 2>&1 &").c_str());
        const bool paused = Eventually([&] { return std::filesystem::exists(pause); }, std::chrono::seconds(120));
        EXPECT_TRUE(paused) << dir.Read("run.out");
        if (paused)
            between();
        std::filesystem::remove(pause);
        EXPECT_TRUE(Eventually([&] { return dir.Read("run.out").find("exit ") != std::string::npos; }, std::chrono::seconds(120)))
            << dir.Read("run.out");
        return dir.Read("run.out");
    }
};

// The connection ends between two mails (an administrator ends it, or the
// server restarts): the run connects again and files every mail.
TEST(IndexFaults, ARunConnectsAgainWhenPostgresqlDroppedItsConnection) {
    for (const std::string how : {"terminated", "restarted"}) {
        SCOPED_TRACE(how);
        Postgres postgres;
        const std::string db = postgres.NewDatabase("status");
        PausedRun run;
        const std::string out = run.Run(db, [&] {
            if (how == "terminated") {
                postgres.TerminateConnections("status");
            } else {
                postgres.Stop();
                postgres.Start();
            }
        });
        EXPECT_NE(out.find("6 mails: 6 accepted, 0 duplicates, 0 rejected"), std::string::npos) << out;
        EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
        EXPECT_EQ(out.find("left in place"), std::string::npos) << out;
        EXPECT_EQ(CountFiles(run.maildir + "/.Processed/cur"), 6);
        EXPECT_EQ(CountFiles(run.store, ".zip"), 6);
        const auto csv = Receiver("export --csv --db " + test::Quote(db) + " --store " + test::Quote(run.store) +
                                  " --config /dev/null");
        EXPECT_EQ(Count(csv.Output, ",accepted,"), 6) << csv.Output;
    }
}

// The server does not come back: one reconnect that fails, and the run
// stops at that mail with one line naming the database and the reason; the
// mails not filed stay where they are.
TEST(IndexFaults, ARunStopsAtTheFirstFailureWhenPostgresqlStaysAway) {
    Postgres postgres;
    const std::string db = postgres.NewDatabase("status");
    PausedRun run;
    const std::string out = run.Run(db, [&] { postgres.Stop(); });
    EXPECT_NE(out.find("exit 1"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "left in place"), 1) << out;
    EXPECT_NE(out.find("left in place: the connection to the PostgreSQL database status on " +
                       db.substr(db.find("host=") + 5) + " was lost"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("could not be made again within 15 s"), std::string::npos) << out;
    EXPECT_NE(out.find("3 mails: 2 accepted, 0 duplicates, 0 rejected, 1 failed"), std::string::npos) << out;
    EXPECT_NE(out.find("the run stopped at this failure"), std::string::npos) << out;
    EXPECT_EQ(out.find("left in place: PostgreSQL"), std::string::npos) << out;
    EXPECT_EQ(CountFiles(run.maildir + "/.Processed/cur"), 2);
    EXPECT_EQ(CountFiles(run.maildir + "/new") + CountFiles(run.maildir + "/cur"), 4);

    // Started again, the next run files the rest.
    postgres.Start();
    const auto again = Receiver("ingest --maildir " + test::Quote(run.maildir) + " --store " + test::Quote(run.store) +
                                " --db " + test::Quote(db) + " --config /dev/null");
    EXPECT_EQ(again.ExitCode, 0) << again.Output;
    EXPECT_NE(again.Output.find("4 mails: 4 accepted"), std::string::npos) << again.Output;
}

// Bad input to the program: each message names the setting or the thing and
// the reason in words (never a bare "stoull" or "PostgreSQL"), with exit code
// 2 for wrong usage and 1 for a failure.
TEST(IndexFaults, MessagesNameTheSettingOrTheThingAndTheReason) {
    test::TempDir dir;
    const std::string maildir = ExtractFixture(dir);
    const std::string store = " --store " + test::Quote(dir.Path("store"));
    const std::string none = store + " --config /dev/null";
    ASSERT_EQ(Receiver("ingest --maildir " + test::Quote(maildir) + none).ExitCode, 0);
    const std::string mail = test::Quote(dir.Write("one.eml", "x\n"));
    struct Case {
        std::string Arguments;
        int Code;
        std::vector<std::string> Says;
    };
    const Case cases[] = {
        {"ingest --eml " + mail + " --max-mail-bytes 12x" + none, 2,
         {"--max-mail-bytes needs a positive whole number, not \"12x\""}},
        {"ingest --eml " + mail + " --max-zip-entries 99999999999999999999999" + none, 2,
         {"--max-zip-entries needs a positive whole number"}},
        {"ingest --eml " + mail + store + " --config " +
             test::Quote(dir.Write("limits.conf", "max-unpacked-bytes = -1\n")),
         2, {"--max-unpacked-bytes needs a positive whole number, not \"-1\""}},
        {"ingest --maildir " + test::Quote(maildir) + " --watch 1x" + none, 2, {"--watch needs"}},
        {"ingest --maildir " + test::Quote(maildir) + " --progress-every 0" + none, 2,
         {"--progress-every needs a positive whole number"}},
        {"watch --digest-to a@example.com --smtp-host 127.0.0.1 --smtp-port 99999" + none, 2,
         {"--smtp-port needs a port number from 1 to 65535, not \"99999\""}},
        {"watch --digest-to a@example.com --smtp-host 127.0.0.1 --smtp-port 25x" + none, 2, {"--smtp-port"}},
        {"serve --web-threads 1000" + none, 2, {"web-threads needs a number from 1 to 256"}},
        {"machines --db 'postgresql://postgres@/status?host=" + dir.Path("no-server") + "'" + none, 1,
         {"cannot open the PostgreSQL database status on " + dir.Path("no-server") + ":", "No such file"}},
        {"machines --db 'postgresql://postgres@127.0.0.1:1/status'" + none, 1,
         {"cannot open the PostgreSQL database status on 127.0.0.1:", "refused"}},
        {"machines --db 'postgresql://postgres@/status?sslmode=sometimes'" + none, 1,
         {"PostgreSQL database status", "sslmode"}},
        {"machines --db 'postgresql://%zz'" + none, 1, {"the database URL"}},
        {"ingest --eml " + mail + " --db " + test::Quote(dir.Path("nowhere/index.sqlite")) + none, 1,
         {"cannot open the index " + dir.Path("nowhere/index.sqlite") + ": the folder " + dir.Path("nowhere") +
          " does not exist"}},
        {"machines --db " + test::Quote(dir.Path("nothing.sqlite")) + none, 1,
         {"there is no index at " + dir.Path("nothing.sqlite")}},
    };
    for (const Case& c : cases) {
        const auto run = Receiver(c.Arguments);
        EXPECT_EQ(run.ExitCode, c.Code) << c.Arguments << "\n" << run.Output;
        for (const std::string& says : c.Says)
            EXPECT_NE(run.Output.find(says), std::string::npos) << c.Arguments << "\n" << run.Output;
        for (const char* raw : {"stoull", "stoi", "stoll", "bad_alloc", ": PostgreSQL\n", ": SQLite\n"})
            EXPECT_EQ(run.Output.find(raw), std::string::npos) << c.Arguments << "\n" << run.Output;
    }
}

// SQLite's shared-memory or log file beside the index, left by a run as
// another user (root by hand) or made read-only, stops every run: the
// message names the file and what to do.
TEST(IndexFaults, ALeftoverSqliteFileThatCannotBeWrittenIsNamed) {
    for (const char* suffix : {"-shm", "-wal"}) {
        SCOPED_TRACE(suffix);
        test::TempDir dir;
        const std::string maildir = ExtractFixture(dir);
        const std::string store = dir.Path("store");
        const std::string options = " --store " + test::Quote(store) + " --config /dev/null";
        ASSERT_EQ(Receiver("ingest --maildir " + test::Quote(maildir) + options).ExitCode, 0);
        // The program runs as nobody and owns the store; the side file is root's.
        const std::string side = store + "/index.sqlite" + suffix;
        ASSERT_EQ(test::RunCommand("chmod 755 " + test::Quote(dir.Path()) + " && chown -R nobody " + test::Quote(store) +
                                   " && touch " + test::Quote(side) + " && chown root " + test::Quote(side) +
                                   " && chmod 644 " + test::Quote(side))
                      .ExitCode,
                  0);
        for (const std::string command : {"machines", "silent"}) {
            const auto run = test::RunCommand("runuser -u nobody -- " + test::Quote(kReceiverProgram) + " " + command +
                                              options + " </dev/null");
            EXPECT_EQ(run.ExitCode, 1) << run.Output;
            EXPECT_NE(run.Output.find("the index's file " + side + " cannot be written by this user"),
                      std::string::npos)
                << run.Output;
            EXPECT_NE(run.Output.find("give it to the user statusReceiver runs as"), std::string::npos) << run.Output;
        }
        // Given to the user, it serves again.
        ASSERT_EQ(test::RunCommand("chown nobody " + test::Quote(side)).ExitCode, 0);
        const auto run = test::RunCommand("runuser -u nobody -- " + test::Quote(kReceiverProgram) + " machines" +
                                          options + " </dev/null");
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
    }
}

} // namespace

namespace {

// What a run holds in the database ends with its connection: a mail's claim
// is taken again on the new one (or the mail is given up when another run
// took it meanwhile); a named lock cannot be, and the run stops.
TEST(IndexFaults, WhatARunHeldIsTakenAgainOrTheRunStops) {
    Postgres postgres;
    const std::string db = postgres.NewDatabase("claims");
    const std::string sha(64, 'a');
    {
        std::unique_ptr<Index> run = Index::Open(db);
        ASSERT_TRUE(run->TryClaim("imap:box", 5));
        postgres.TerminateConnections("claims");
        EXPECT_EQ(run->Handled("imap:box", "1:5", sha), "") << "connected again";
        std::unique_ptr<Index> other = Index::Open(db);
        EXPECT_FALSE(other->TryClaim("imap:box", 5)) << "the claim was taken again";
        run->Release("imap:box", 5);
        EXPECT_TRUE(other->TryClaim("imap:box", 5));
    }
    {
        std::unique_ptr<Index> run = Index::Open(db);
        ASSERT_TRUE(run->TryClaim("imap:box", 6));
        postgres.TerminateConnections("claims");
        std::unique_ptr<Index> other = Index::Open(db);
        ASSERT_TRUE(other->TryClaim("imap:box", 6)) << "free while the first run is away";
        try {
            run->Handled("imap:box", "1:6", sha);
            ADD_FAILURE() << "went on without its claim";
        } catch (const IndexUnavailable& e) {
            EXPECT_NE(std::string(e.what()).find("another run took mail 6 of imap:box"), std::string::npos) << e.what();
        }
    }
    {
        std::unique_ptr<Index> run = Index::Open(db);
        const auto lock = run->Lock("watch-digest");
        postgres.TerminateConnections("claims");
        try {
            run->Handled("imap:box", "1:7", sha);
            ADD_FAILURE() << "went on without its lock";
        } catch (const IndexUnavailable& e) {
            EXPECT_NE(std::string(e.what()).find("a lock of this run went with it"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(run->Lost().empty());
        EXPECT_THROW(run->AcceptedTwin(sha, "S1", "<m@x>"), IndexUnavailable) << "no second try once lost";
    }
}

} // namespace

namespace {

// A refusal of the database (here a trigger, as a quota or a policy would)
// reaches the run as the database's own reason, never as "PostgreSQL"; a
// caller still knows it for a refusal of the data.
TEST(IndexFaults, ARefusalOfTheDatabaseIsToldInItsOwnWords) {
    Postgres postgres;
    const std::string db = postgres.NewDatabase("refusing");
    std::unique_ptr<Index> index = Index::Open(db);
    postgres.Sql("refusing", "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                             "\\$\\$BEGIN RAISE EXCEPTION 'the quota of the status tables is reached'; END\\$\\$; "
                             "CREATE TRIGGER refuse BEFORE INSERT ON transmissions FOR EACH ROW EXECUTE FUNCTION refuse()");
    TransmissionRecord r;
    r.Received = 5;
    r.Source = "s";
    r.SourceKey = "k";
    r.RawSha256 = std::string(64, 'a');
    r.InfoJson = "{}";
    r.Status = "rejected";
    r.Reason = "not-ours";
    try {
        index->Record(r, nullptr);
        ADD_FAILURE() << "recorded against the trigger";
    } catch (const Poco::Data::DataException& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("the PostgreSQL database refusing on "), std::string::npos) << what;
        EXPECT_NE(what.find("the quota of the status tables is reached"), std::string::npos) << what;
    }
    EXPECT_TRUE(index->Lost().empty()) << "a refusal is no lost connection";
}

} // namespace
