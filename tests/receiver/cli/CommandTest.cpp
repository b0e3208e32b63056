// statusReceiver as the service team runs it: real files, real processes,
// killed where a crash could hurt.

#include "ReceiverProgram.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace receivertest;

namespace {

// Walks one store through its whole life: a first ingest, the same mails again as copies, then
// each query against the result. The steps build on each other, so the later counts hold only in
// this order. The fixture gives six mails, three each from the machines S1 and S2.
TEST(Command, IngestsAMaildirOnceAndAnswersQuestions) {
    test::TempDir dir;
    const std::string maildir = ExtractFixture(dir);
    const std::string store = dir.Path("store");
    // Pointing --config at /dev/null gives the run empty settings, so a settings file on the test
    // machine cannot change the result.
    const std::string options = "--store " + test::Quote(store) + " --config /dev/null";

    auto run = Receiver("ingest --maildir " + test::Quote(maildir) + " " + options);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("6 mails: 6 accepted, 0 duplicates, 0 rejected"), std::string::npos) << run.Output;
    // Accepted mails are moved, not copied: new/ is left empty and all six turn up under
    // .Processed/cur.
    EXPECT_EQ(CountFiles(maildir + "/new"), 0);
    EXPECT_EQ(CountFiles(maildir + "/.Processed/cur"), 6);
    EXPECT_EQ(CountFiles(store, ".zip"), 6);
    EXPECT_EQ(CountFiles(store, ".json"), 6);

    // The same mails again (back-fill from copies): duplicates, nothing filed.
    const auto processed = maildir + "/.Processed/cur";
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(processed))
        copies.push_back(entry.path().string());
    // All copies go behind a single --eml, so one run takes the six files and its summary line
    // covers them together.
    std::string emlArguments;
    for (const auto& copy : copies)
        emlArguments += " " + test::Quote(copy);
    run = Receiver("ingest --eml" + emlArguments + " " + options);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("6 mails: 0 accepted, 6 duplicates"), std::string::npos) << run.Output;
    // Still six archives after twelve mails: a duplicate gets a row in the index but no second
    // file in the store.
    EXPECT_EQ(CountFiles(store, ".zip"), 6);

    run = Receiver("machines --json " + options);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // rfind with position 0 can match only at the very start, so this checks that the output
    // begins with the JSON array and that no message stands before it.
    EXPECT_EQ(run.Output.rfind("[", 0), 0u) << run.Output;
    EXPECT_NE(run.Output.find("\"serial\": \"S1\""), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("\"serial\": \"S2\""), std::string::npos);
    EXPECT_NE(run.Output.find("\"ctp_type\": \"Test CTP 800\""), std::string::npos);
    EXPECT_NE(run.Output.find("\"last_received\": \"2026-12-17T11:47:"), std::string::npos);
    // One hit for each of the two machines. The figure stays at 3 although each machine has now
    // sent six mails, so duplicates do not count as transmissions.
    EXPECT_EQ(Count(run.Output, "\"transmissions\": 3"), 2) << run.Output;

    run = Receiver("show S2 --json " + options);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // Here the duplicates do show: the history of one machine lists its three accepted mails and
    // the three copies of the second run.
    EXPECT_EQ(Count(run.Output, "\"status\": \"accepted\""), 3) << run.Output;
    EXPECT_EQ(Count(run.Output, "\"status\": \"duplicate\""), 3);

    run = Receiver("export --csv " + options);
    EXPECT_EQ(run.ExitCode, 0);
    // Each CSV line ends in CR LF: one header line, six accepted rows and six duplicate rows make
    // 13.
    EXPECT_EQ(Count(run.Output, "\r\n"), 13) << run.Output;

    // A serial nobody has sent is a failed question, code 1, and not wrong usage, which would be
    // 2.
    run = Receiver("show NOPE " + options);
    EXPECT_EQ(run.ExitCode, 1);
    run = Receiver("rejected --json " + options);
    EXPECT_EQ(run.ExitCode, 0);
    // The whole output is compared, so an empty result must still be a valid JSON array with
    // nothing printed around it.
    EXPECT_EQ(run.Output, "[]\n");
}

// A mail that is refused is still a mail handled: the run ends with 0, the reason appears in the
// summary and in the list, and the mail itself is kept under rejected/ in the store.
TEST(Command, RejectedMailsAreKeptAndListed) {
    test::TempDir dir;
    const std::string store = dir.Path("store");
    const std::string mail = dir.Write("m.eml", "From: a@b\r\nSubject: hello\r\n\r\nnot ours\r\n");
    auto run = Receiver("ingest --eml " + test::Quote(mail) + " --store " + test::Quote(store) +
                        " --config /dev/null");
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("1 rejected (not-ours 1)"), std::string::npos) << run.Output;
    run = Receiver("rejected --json --store " + test::Quote(store) + " --config /dev/null");
    EXPECT_NE(run.Output.find("\"reason\": \"not-ours\""), std::string::npos) << run.Output;
    // The closing quote is left out of the search text on purpose of the match: only the start of
    // the source, "file:" and the path, has to fit.
    EXPECT_NE(run.Output.find("\"source\": \"file:" + mail), std::string::npos) << run.Output;
    EXPECT_EQ(CountFiles(store + "/rejected", ".eml"), 1);
}

// Serials that differ only where the old reduction to [A-Za-z0-9._-] put
// "_" are machines of their own in folders of their own; serials that show
// as something else are refused.
TEST(Command, EverySerialIsFiledInAFolderOfItsOwn) {
    test::TempDir dir;
    const std::string store = dir.Path("store");
    const std::string ezip = Ezip(GoodZip());
    // The last two literals are split before the 2 because a hex escape swallows every hex digit
    // after it: unsplit, \xae2 would be read as one escape too large for a char. Of the seven
    // serials, the first four are accepted, the blank one is refused, and the last two are refused
    // for a hidden character.
    const std::vector<std::string> serials = {"S_2", "S/2", "S:2", "S 2", " ", "S\xe2\x80\xae" "2", "S\xe2\x80\x8b" "2"};
    std::string files;
    // Every mail carries the same archive, so the serial and the numbered id are what tells them
    // apart. The number also keeps the file names distinct.
    for (std::size_t i = 0; i < serials.size(); ++i)
        files += " " + test::Quote(dir.Write("m" + std::to_string(i) + ".eml",
                                             MakeMail(InfoText("Druckerei Test", serials[i]), {{"a.ezip", ezip}},
                                                      "<m" + std::to_string(i) + "@test>")));
    const auto run = Receiver("ingest --eml" + files + " --store " + test::Quote(store) + " --config /dev/null");
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("4 accepted"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("info-serial-blank 1"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("info-hidden-character 2"), std::string::npos) << run.Output;
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(store + "/Druckerei_Test"))
        folders.insert(entry.path().filename().string());
    // In the serial's folder name a character outside the plain set becomes % and its hex code:
    // "/" gives %2F, ":" gives %3A and a space %20, so none of them can meet "S_2". The customer's
    // folder follows another rule, as its space became "_". Comparing the whole set also proves
    // that the refused serials left no folder here.
    EXPECT_EQ(folders, (std::set<std::string>{"S_2", "S%2F2", "S%3A2", "S%202"}));
    EXPECT_EQ(CountFiles(store + "/Druckerei_Test", ".zip"), 4);
}

// The contract for scripts that call the program: 2 means the command line or the settings are
// wrong, 1 means a proper request failed, 0 means it was answered. A missing settings file named
// by --config counts as 2, while a missing store or Maildir is 1.
TEST(Command, ExitCodes) {
    test::TempDir dir;
    const std::string store = " --store " + test::Quote(dir.Path("store")) + " --config /dev/null";
    const std::pair<std::string, int> cases[] = {
        {"", 2},
        {"frobnicate" + store, 2},
        {"ingest" + store, 2},
        {"ingest --maildir" + store, 2},
        {"machines --bogus" + store, 2},
        {"export" + store, 2},
        {"ingest --maildir /nonexistent" + store, 1},
        {"machines --store /nonexistent --config /dev/null", 1},
        {"ingest --eml /x --max-mail-bytes -5" + store, 2},
        {"machines --config /nonexistent/statusReceiver.conf --store " + test::Quote(dir.Path("store")), 2},
        {"--help", 0},
    };
    for (const auto& [arguments, code] : cases) {
        const auto run = Receiver(arguments);
        EXPECT_EQ(run.ExitCode, code) << arguments << "\n" << run.Output;
        // An exit without a word fails the test too, whatever its code, since the caller would
        // have nothing to go on.
        EXPECT_FALSE(run.Output.empty()) << arguments;
    }
}

TEST(Command, TheSettingsFileHoldsWhatTheFlagsHold) {
    test::TempDir dir;
    const std::string maildir = ExtractFixture(dir);
    // The keys of the file are the long flags without their dashes. No --store is given on the
    // command line below, so the store's place comes from here as well.
    const std::string config = dir.Write("statusReceiver.conf", "# test\nstore = " + dir.Path("store") +
                                                                     "\nmax-mail-bytes = 100000\n");
    const auto run = Receiver("ingest --maildir " + test::Quote(maildir) + " --config " + test::Quote(config));
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // The three large mails are over the limit the file set.
    EXPECT_NE(run.Output.find("3 accepted, 0 duplicates, 3 rejected (mail-too-large 3)"), std::string::npos)
        << run.Output;
    // Mails over the limit are moved to .Rejected, so the next run does not meet them again in
    // new/.
    EXPECT_EQ(CountFiles(maildir + "/.Rejected/cur"), 3);
    const auto bad = Receiver("machines --config " + test::Quote(dir.Write("bad.conf", "colour = red\n")));
    EXPECT_EQ(bad.ExitCode, 2) << bad.Output;
    // mbox is a flag of ingest but no setting: a file that holds it is refused with 2, just like
    // the unknown key above.
    const auto mbox = Receiver("machines --config " + test::Quote(dir.Write("mbox.conf", "mbox = /tmp/x\n")));
    EXPECT_EQ(mbox.ExitCode, 2) << mbox.Output;
}

// The installed timer runs a bare "statusReceiver ingest": the mailbox comes
// from the settings file, and a source on the command line replaces it.
TEST(Command, TheSourceComesFromTheSettingsFileUnlessTheCommandLineNamesOne) {
    test::TempDir dir;
    const std::string maildir = ExtractFixture(dir);
    const std::string config = dir.Write("statusReceiver.conf", "store = " + dir.Path("store") +
                                                                     "\nmaildir = " + maildir + "\n");
    auto run = Receiver("ingest --config " + test::Quote(config));
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("6 mails: 6 accepted"), std::string::npos) << run.Output;
    EXPECT_EQ(CountFiles(maildir + "/.Processed/cur"), 6);

    // A second, identical copy of the fixture. The first Maildir has nothing left in new/, so
    // finding six mails proves that this one was read, and the store, still taken from the
    // settings file, knows them all as duplicates.
    const std::string other = ExtractFixture(dir, "other");
    run = Receiver("ingest --maildir " + test::Quote(other) + " --config " + test::Quote(config));
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("6 mails: 0 accepted, 6 duplicates"), std::string::npos) << run.Output;
    // Duplicates are moved to .Processed like accepted mails; only rejected ones go elsewhere.
    EXPECT_EQ(CountFiles(other + "/.Processed/cur"), 6);

    // Nothing configured: the run says what is missing.
    run = Receiver("ingest --config " + test::Quote(dir.Write("empty.conf", "store = " + dir.Path("store") + "\n")));
    EXPECT_EQ(run.ExitCode, 2) << run.Output;
    EXPECT_NE(run.Output.find("ingest needs exactly one of"), std::string::npos) << run.Output;
}

// Options may stand before the command as well as after it (a wrapper or an
// alias puts --store and --config first): the same run, the same answer.
TEST(Command, OptionsBeforeTheCommandCountAsAfterIt) {
    test::TempDir dir;
    const std::string maildir = ExtractFixture(dir);
    const std::string options = "--store " + test::Quote(dir.Path("store")) + " --config /dev/null";
    auto run = Receiver(options + " ingest --maildir " + test::Quote(maildir));
    // ASSERT and not EXPECT, because every case below asks about the store this run fills.
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("6 mails: 6 accepted"), std::string::npos) << run.Output;

    // Shows is text the answer must contain. Without it, two runs that went wrong in the same way
    // would still compare as equal.
    struct Case {
        std::string Command, Positional, Flags, Shows;
    };
    const Case cases[] = {
        {"export", "", "--csv", "\"S2\""},
        {"machines", "", "--json", "\"serial\": \"S2\""},
        {"show", "S2", "--json", "\"serial\": \"S2\""},
        {"show", "S2", "", "Serial:   S2"},
        {"rejected", "", "--json", "[]"},
    };
    for (const Case& c : cases) {
        // For show with S2 and --json, this line runs "show S2 --json --store ..." and the next
        // one "--store ... --json show S2". The positional argument stays behind its command in
        // both. Empty fields only add spaces, which the shell drops.
        const auto after = Receiver(c.Command + " " + c.Positional + " " + c.Flags + " " + options);
        const auto before = Receiver(options + " " + c.Flags + " " + c.Command + " " + c.Positional);
        EXPECT_EQ(after.ExitCode, 0) << c.Command << "\n" << after.Output;
        EXPECT_EQ(before.ExitCode, 0) << c.Command << "\n" << before.Output;
        EXPECT_EQ(before.Output, after.Output) << c.Command;
        EXPECT_NE(before.Output.find(c.Shows), std::string::npos) << c.Command << "\n" << before.Output;
    }

    // Wrong usage before the command is wrong usage all the same.
    const std::pair<std::string, std::string> wrong[] = {
        {options + " --bogus machines", "unknown option --bogus"},
        {"--config /dev/null --store", "--store needs a value"},
        {options + " --json", "no command given"},
        {options + " frobnicate", "unknown command \"frobnicate\""},
    };
    // The message is checked along with the code, as 2 alone would not tell which of the mistakes
    // the program saw.
    for (const auto& [arguments, message] : wrong) {
        run = Receiver(arguments);
        EXPECT_EQ(run.ExitCode, 2) << arguments << "\n" << run.Output;
        EXPECT_NE(run.Output.find(message), std::string::npos) << arguments << "\n" << run.Output;
    }
}

// Killed at each step of a mail, then run again: every mail filed once, no
// stray file, every mail moved on.
TEST(Command, AKillAtAnyStepLosesNothingAndFilesNothingTwice) {
    // Each step gets a fresh directory and store, so what one kill leaves behind cannot help or
    // spoil the next.
    for (const std::string step : {"after-fetch", "after-filing", "in-transaction", "before-move"}) {
        SCOPED_TRACE(step);
        test::TempDir dir;
        const std::string maildir = ExtractFixture(dir);
        // A mail that is not ours, first in line: killed before its move, it
        // still ends in .Rejected.
        dir.Write("fixture/maildir-sample/Maildir/new/1000000000.hostile.vm", "Subject: hi\n\nnot ours\n");
        const std::string store = dir.Path("store");
        const std::string arguments = "ingest --maildir " + test::Quote(maildir) + " --store " + test::Quote(store) +
                                      " --config /dev/null";
        // The second argument sets an environment variable for this run alone. The run after it
        // has the same arguments without the variable, so it goes through to the end.
        const auto killed = Receiver(arguments, "STATUSRECEIVER_TEST_KILL_AT=" + step);
        EXPECT_EQ(killed.ExitCode, 128 + 9) << killed.Output; // the shell's word for SIGKILL
        const auto again = Receiver(arguments);
        EXPECT_EQ(again.ExitCode, 0) << again.Output;
        EXPECT_EQ(CountFiles(maildir + "/new"), 0);
        EXPECT_EQ(CountFiles(maildir + "/.Processed/cur"), 6);
        EXPECT_EQ(CountFiles(maildir + "/.Rejected/cur"), 1);
        EXPECT_EQ(CountFiles(store, ".zip"), 6);
        EXPECT_EQ(CountFiles(store, ".json"), 6);
        EXPECT_EQ(CountFiles(store + "/rejected", ".eml"), 1);
        // Working files of the interrupted run, those ending in .filing and those under .spool,
        // must be gone once the second run is done.
        EXPECT_EQ(CountFiles(store, ".filing"), 0);
        EXPECT_EQ(CountFiles(store + "/.spool"), 0);
        const auto machines = Receiver("machines --json --store " + test::Quote(store) + " --config /dev/null");
        EXPECT_EQ(Count(machines.Output, "\"transmissions\": 3"), 2) << machines.Output;
        const auto csv = Receiver("export --csv --store " + test::Quote(store) + " --config /dev/null");
        EXPECT_EQ(Count(csv.Output, ",accepted,"), 6) << csv.Output;
        // A mail that was filed but not yet moved when the kill came is met again in new/. It must
        // be recognised as the same delivery and not entered as a duplicate, unlike the copies in
        // the first test, which do get duplicate rows.
        EXPECT_EQ(Count(csv.Output, ",duplicate,"), 0) << csv.Output;
    }
}

// Builds an mbox from the fixture's mails, each with a quoted ">From " line at the head of its
// body. Were that line taken for a separator, the run would count more than six mails.
TEST(Command, AnMboxIsReadMailByMail) {
    test::TempDir dir;
    const auto mails = FixtureMails(ExtractFixture(dir));
    std::string mbox;
    for (const auto& mail : mails) {
        std::string text = ReadAll(mail);
        // mboxrd quoting of a line that would otherwise start a new mail.
        text.insert(text.find("\n\n") + 2, ">From the service desk\n");
        // One mbox entry: the separator line, the mail, and the blank line that closes it. Every
        // entry bears the same time.
        mbox += "From root@peers.test Thu Dec 17 11:47:14 2026\n" + text + "\n";
    }
    const std::string file = dir.Write("status.mbox", mbox);
    const std::string store = " --store " + test::Quote(dir.Path("store")) + " --config /dev/null";
    auto run = Receiver("ingest --mbox " + test::Quote(file) + store);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("6 mails: 6 accepted"), std::string::npos) << run.Output;
    EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), 6);
    run = Receiver("machines --json" + store);
    // Matches the 11:47:14 of the separator lines, given out as UTC.
    EXPECT_NE(run.Output.find("\"last_received\": \"2026-12-17T11:47:14Z\""), std::string::npos) << run.Output;
    // A file that does not start like an mbox is a failure, code 1, since the command line itself
    // was right.
    run = Receiver("ingest --mbox " + test::Quote(dir.Write("not.mbox", "hello\n")) + store);
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
}

// The same mail is the same bytes whichever way it came: from an mbox (whose
// blank line before the next "From " is the mbox's, not the mail's) it has the
// digest it has from a Maildir, with LF and with CR LF line ends.
TEST(Command, AMailFromAnMboxHasTheDigestItHasFromAMaildir) {
    for (const bool crlf : {false, true}) {
        SCOPED_TRACE(crlf ? "CR LF" : "LF");
        test::TempDir dir;
        const auto mails = FixtureMails(ExtractFixture(dir));
        const std::string maildir = dir.Path("same/Maildir");
        for (const char* sub : {"/new", "/cur", "/tmp"})
            std::filesystem::create_directories(maildir + sub);
        const std::string eol = crlf ? "\r\n" : "\n";
        std::string mbox;
        for (const auto& file : mails) {
            std::string text;
            // Brings the fixture to one kind of line end: each CR is dropped and each LF written
            // as the chosen ending. Both sources below are then made from the very same text.
            for (char c : ReadAll(file)) {
                if (c == '\n')
                    text += eol;
                else if (c != '\r')
                    text += c;
            }
            dir.Write("same/Maildir/new/" + std::filesystem::path(file).filename().string(), text);
            // The last line end is the blank line of the mbox format. If it were taken as part of
            // the mail, the digests would differ from those of the Maildir.
            mbox += "From root@peers.test Thu Dec 17 11:47:14 2026" + eol + text + eol;
        }
        const std::string file = dir.Write("same.mbox", mbox);
        // `feed`: a pipe into the run's standard input.
        auto digests = [&](const std::string& source, const std::string& store, const std::string& feed = "") {
            // Every source gets a store of its own; in a shared one the later runs would meet
            // known mails and record duplicates.
            const std::string where = " --store " + test::Quote(dir.Path(store)) + " --config /dev/null";
            // The exit code of a shell pipeline is that of its last command, so the check below
            // sees the receiver's code and not that of cat.
            const auto run = feed.empty() ? Receiver("ingest " + source + where)
                                          : test::RunCommand(feed + " | " + test::Quote(kReceiverProgram) +
                                                             " ingest " + source + where);
            EXPECT_EQ(run.ExitCode, 0) << run.Output;
            const std::string csv = Receiver("export --csv" + where).Output;
            // Every SHA-256 of the export: runs of 64 hex digits.
            std::multiset<std::string> found;
            std::string hex;
            // A run of hex digits is judged only when another character ends it. The added comma
            // makes sure a digest at the very end of the text is judged too.
            for (char c : csv + ",") {
                // The cast is needed because isxdigit is undefined for negative values, which a
                // plain char may hold for bytes above 127.
                if (std::isxdigit(static_cast<unsigned char>(c))) {
                    hex += c;
                    continue;
                }
                // Exactly 64 digits: shorter runs, such as the 2026 of a date or a stray letter of
                // a word, are thrown away.
                if (hex.size() == 64)
                    found.insert(hex);
                hex.clear();
            }
            return found;
        };
        const auto fromMaildir = digests("--maildir " + test::Quote(maildir), "store-maildir");
        const auto fromMbox = digests("--mbox " + test::Quote(file), "store-mbox");
        // Each mail contributes two digests to the export, 12 for the six mails. The size check
        // also keeps the next comparison from passing on two empty sets.
        EXPECT_EQ(fromMaildir.size(), 2 * mails.size());
        EXPECT_EQ(fromMbox, fromMaildir);
        // Through a pipe the mbox cannot be measured first: read as it comes.
        EXPECT_EQ(digests("--mbox /dev/stdin", "store-pipe", "cat " + test::Quote(file)), fromMaildir);
    }
}

// With SQLite, runs at once on one store take turns: each mail once.
TEST(Command, RunsAtOnceOnSqliteTakeTurns) {
    test::TempDir dir;
    const std::string maildir = ExtractFixture(dir);
    const std::string command = test::Quote(kReceiverProgram) + " ingest --maildir " +
                                test::Quote(maildir) + " --store " +
                                test::Quote(dir.Path("store")) + " --config /dev/null";
    // Starts both runs in the background and waits for both. Each subshell appends its own exit
    // code to its own output file, because the shell's one result could not report two runs.
    test::RunCommand("(" + command + "; echo \"exit $?\") >" + test::Quote(dir.Path("a.out")) + " 2>&1 & (" +
                     command + "; echo \"exit $?\") >" + test::Quote(dir.Path("b.out")) + " 2>&1 & wait");
    EXPECT_NE(dir.Read("a.out").find("exit 0"), std::string::npos) << dir.Read("a.out");
    EXPECT_NE(dir.Read("b.out").find("exit 0"), std::string::npos) << dir.Read("b.out");
    // How the mails are shared out between the two runs is left open; only the totals are fixed.
    EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), 6);
    EXPECT_EQ(CountFiles(maildir + "/.Processed/cur"), 6);
    const auto csv = Receiver("export --csv --store " + test::Quote(dir.Path("store")) + " --config /dev/null");
    EXPECT_EQ(Count(csv.Output, ",accepted,"), 6) << csv.Output;
    // A run that had to wait must not take up mails the other has already filed: that would show
    // here as duplicate rows.
    EXPECT_EQ(Count(csv.Output, ",duplicate,"), 0) << csv.Output;
}

} // namespace
