#include "receiver/store/Index.h"
#include "receiver/ingest/Ingest.h"
#include "receiver/mail/Recognise.h"
#include "receiver/store/Store.h"
#include "receiver/mail/ZipCheck.h"

#include "platform/MailDate.h"

#include "Postgres.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace receivertest;

namespace {

std::set<std::string> FilesUnder(const std::string& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.insert(fs::relative(entry.path(), root).string());
    return files;
}

IncomingMail Incoming(const std::string& raw, const std::string& key, std::int64_t received = 1797508000) {
    IncomingMail mail;
    mail.Source = "test:";
    mail.SourceKey = key;
    mail.Received = received;
    mail.Raw = raw;
    return mail;
}

TEST(Recognise, TheSixRealMailsOfTheClient) {
    test::TempDir dir;
    const auto files = FixtureMails(ExtractFixture(dir));
    ASSERT_EQ(files.size(), 6u);
    std::set<std::string> customers;
    for (const std::string& file : files) {
        Transmission t;
        Refusal refusal;
        ASSERT_TRUE(RecogniseMail(ReadAll(file), {}, t, refusal)) << file << ": " << refusal.Detail;
        customers.insert(t.Info[InfoKey::Customer]);
        EXPECT_TRUE(t.Info[InfoKey::LineSerial] == "S1" || t.Info[InfoKey::LineSerial] == "S2");
        EXPECT_EQ(t.Info[InfoKey::Location], "Loopback Town");
        EXPECT_EQ(t.Info[InfoKey::DiskSerial], "906632438470275");
        EXPECT_EQ(t.ContainerName, t.Info[InfoKey::Customer] + " - " + t.Info[InfoKey::LineName] + ".ezip");

        // The container decodes to an archive that passes the check.
        const std::string ezip = dir.Write("c.ezip", t.Container);
        std::string error;
        ASSERT_EQ(DecodeEzipFile(ezip, dir.Path("c.zip"), &error), 0) << error;
        ZipFacts facts;
        ASSERT_TRUE(CheckZipFile(dir.Path("c.zip"), {}, facts, refusal)) << refusal.Detail;
        EXPECT_EQ(facts.Entries, t.Info[InfoKey::LineSerial] == "S1" ? 9u : 3u);
    }
    EXPECT_EQ(customers, (std::set<std::string>{"Peers MA Müller", "Peers SM Müller", "Peers RL Müller"}));
}

// The hostile mails of one batch: each refused with its reason and kept
// whole, nothing written outside the store, and the batch goes on to the
// good mail at its end.
TEST(Ingest, HostileMailsAreRefusedByReasonKeptWholeAndTheBatchGoesOn) {
    const std::string ezip = Ezip(GoodZip());
    std::vector<ZipEntry> many;
    for (int i = 0; i < 20000; ++i)
        many.push_back({"f" + std::to_string(i), "", false});
    const std::string zeros(40 << 20, '\0');
    std::string wrongLength = Ezip(GoodZip(std::string(300, 'x')));
    wrongLength.resize(204); // 2 x 102: no encoder writes that
    std::string reordered = InfoText();
    reordered.replace(reordered.find("<LOCATION>=Town\r\n<LINE NAME>=Line One\r\n"), 39,
                      "<LINE NAME>=Line One\r\n<LOCATION>=Town\r\n");
    std::string mailWithControl = MakeMail(InfoText("Evil\x1b[2JCorp"), {{"a.ezip", ezip}});
    struct Case {
        const char* name;
        std::string raw;
        std::set<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"not ours", "From: a@b\r\nSubject: hi\r\n\r\nHello\r\n", {"not-ours"}},
        {"no attachment", MakeMail(InfoText(), {}), {"no-attachment"}},
        {"two attachments", MakeMail(InfoText(), {{"a.ezip", ezip}, {"b.ezip", ezip}}), {"several-attachments"}},
        {"a picture instead", MakeMail(InfoText(), {{"a.png", "\x89PNG...."}}), {"no-container"}},
        {"container of the wrong length", MakeMail(InfoText(), {{"a.ezip", wrongLength}}),
         {"container-invalid", "zip-malformed", "zip-corrupt"}},
        {"zip bomb by ratio", MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip({{"z", zeros}}))}}),
         {"zip-expansion-ratio"}},
        {"20000 entries", MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip(many))}}), {"zip-too-many-entries"}},
        {"parent folder", MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip({{"logs/../../x", "a"}}))}}),
         {"zip-unsafe-name"}},
        {"absolute", MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip({{"/etc/passwd", "a"}}))}}), {"zip-unsafe-name"}},
        {"drive", MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip({{"C:/x", "a"}}))}}), {"zip-unsafe-name"}},
        {"backslash parent", MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip({{"a\\..\\..\\x", "a"}}))}}),
         {"zip-unsafe-name"}},
        {"control in name", MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip({{"a\nb", "a"}}))}}), {"zip-unsafe-name"}},
        {"encrypted", MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip({{"a", "secret", true, 1}}))}}),
         {"zip-encrypted"}},
        {"crc error", MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip({{"a", "data", true, 0, 1}}))}}),
         {"zip-crc-mismatch"}},
        {"not a zip at all", MakeMail(InfoText(), {{"a.ezip", "PK\x03\x04garbage"}}),
         {"container-invalid"}},
        {"control character in the info", mailWithControl, {"info-control-character"}},
        {"info not UTF-8", MakeMail(InfoText("M\xfcller"), {{"a.ezip", ezip}}), {"info-not-utf8"}},
        {"info value too long", MakeMail(InfoText(std::string(257, 'a')), {{"a.ezip", ezip}}),
         {"info-value-too-long"}},
        {"info block reordered", MakeMail(reordered, {{"a.ezip", ezip}}), {"info-block-malformed"}},
        {"info block broken", MakeMail(InfoText() + "more\r\n", {{"a.ezip", ezip}}), {"info-block-malformed"}},
        {"100 MB mail", MakeMail(InfoText(), {{"a.ezip", ezip}}, "<big@test>", "X-Fill: " + std::string(100 << 20, 'a') + "\r\n"),
         {"mail-too-large"}},
    };

    test::TempDir dir;
    Store store(dir.Path("store"));
    std::string error;
    ASSERT_TRUE(store.Prepare(&error)) << error;
    auto index = Index::Open(dir.Path("store/index.sqlite"));
    Ingester ingester(store, *index, {});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string failure;
        EXPECT_EQ(ingester.Process(Incoming(cases[i].raw, std::to_string(i)), &failure), Outcome::Rejected)
            << cases[i].name << " " << failure;
    }
    // The good mail after them all.
    const std::string good = MakeMail(InfoText("<script>alert(1)</script>"), {{"x.ezip", ezip}});
    EXPECT_EQ(ingester.Process(Incoming(good, "good")), Outcome::Accepted);

    const auto rejected = index->Rejected();
    ASSERT_EQ(rejected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(cases[i].reasons.count(rejected[i].Reason)) << cases[i].name << ": " << rejected[i].Reason
                                                                << " " << rejected[i].Detail;
        EXPECT_FALSE(rejected[i].Detail.empty()) << cases[i].name;
        // The reason is the mail's, told without the receiver's own files.
        EXPECT_EQ(rejected[i].Detail.find(dir.Path("store")), std::string::npos) << cases[i].name << ": "
                                                                                 << rejected[i].Detail;
        // Kept whole; of a mail over the limit only its first bytes.
        const std::string kept = rejected[i].Reason == "mail-too-large"
                                     ? cases[i].raw.substr(0, kKeptBytesOfLargeMail)
                                     : cases[i].raw;
        EXPECT_TRUE(ReadAll(store.Path(rejected[i].StoredPath)) == kept) << cases[i].name;
    }
    // Only the store's own folders; the markup became a harmless path.
    EXPECT_EQ(FilesUnder(dir.Path()).size(), FilesUnder(dir.Path("store")).size());
    const auto machines = index->Machines();
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_EQ(machines[0].Customer, "<script>alert(1)</script>");
    std::vector<TransmissionRecord> all;
    for (const auto& t : index->TransmissionsOf("SN-1"))
        if (t.Status == "accepted")
            all.push_back(t);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].StoredPath.substr(0, all[0].StoredPath.find('/')), "_script_alert_1___script_");
    EXPECT_EQ(ingester.Summary().Rejected, static_cast<int>(cases.size()));
    EXPECT_TRUE(FilesUnder(store.SpoolFolder()).empty());
}

// A mail over the limit is refused with only its first bytes kept, whether a
// source handed it whole or stopped reading at the limit; met again (its
// move failed, a run stopped), it is known, not recorded a second time.
TEST(Ingest, AMailOverTheLimitKeepsItsFirstBytesAndIsKnownWhenMetAgain) {
    ReceiverLimits limits;
    limits.MailBytes = 100000;
    const std::string good = MakeMail(InfoText(), {{"a.ezip", Ezip(GoodZip())}});
    std::string whole = good;
    whole.insert(whole.find("MIME-Version"), "X-Fill: " + std::string(300000, 'f') + "\r\n");
    IncomingMail cut = Incoming(whole.substr(0, 90000), "cut");
    cut.CutAtLimit = true;
    cut.SizeSaid = 5000000000;
    IncomingMail atLimit = Incoming(std::string(100000, 'x'), "at-limit");

    test::TempDir dir;
    Store store(dir.Path("store"));
    std::string error;
    ASSERT_TRUE(store.Prepare(&error)) << error;
    auto index = Index::Open(dir.Path("store/index.sqlite"));
    Ingester ingester(store, *index, limits);
    EXPECT_EQ(ingester.Process(Incoming(whole, "whole")), Outcome::Rejected);
    EXPECT_EQ(ingester.Process(cut), Outcome::Rejected);
    // Exactly at the limit is no refusal for size.
    EXPECT_EQ(ingester.Process(atLimit), Outcome::Rejected);
    EXPECT_EQ(ingester.Process(Incoming(whole, "whole")), Outcome::AlreadyHandledRejected);
    EXPECT_EQ(ingester.Process(cut), Outcome::AlreadyHandledRejected);

    const auto rejected = index->Rejected();
    ASSERT_EQ(rejected.size(), 3u);
    std::map<std::string, TransmissionRecord> byKey;
    for (const auto& r : rejected)
        byKey[r.SourceKey] = r;
    EXPECT_NE(byKey["at-limit"].Reason, "mail-too-large");
    for (const char* key : {"whole", "cut"}) {
        SCOPED_TRACE(key);
        const TransmissionRecord& r = byKey[key];
        EXPECT_EQ(r.Reason, "mail-too-large");
        EXPECT_NE(r.Detail.find("first 65536 bytes are kept"), std::string::npos) << r.Detail;
        EXPECT_TRUE(ReadAll(store.Path(r.StoredPath)) == whole.substr(0, kKeptBytesOfLargeMail));
    }
    EXPECT_NE(byKey["cut"].Detail.find("reading stopped"), std::string::npos) << byKey["cut"].Detail;
    EXPECT_NE(byKey["cut"].Detail.find("its source says 5000000000 bytes"), std::string::npos) << byKey["cut"].Detail;
    EXPECT_EQ(byKey["cut"].RawSize, 5000000000);
    EXPECT_EQ(byKey["whole"].RawSize, static_cast<std::int64_t>(whole.size()));
    EXPECT_EQ(ingester.Summary().Rejected, 3);
    EXPECT_EQ(ingester.Summary().AlreadyHandled, 2);
}

TEST(Ingest, AFailureOfTheSpoolLeavesTheMailForTheNextRun) {
    test::TempDir dir;
    Store store(dir.Path("store"));
    std::string error;
    ASSERT_TRUE(store.Prepare(&error)) << error;
    auto index = Index::Open(dir.Path("store/index.sqlite"));
    Ingester ingester(store, *index, {});
    const std::string raw = MakeMail(InfoText(), {{"a.ezip", Ezip(MakeZip({{"a.log", "log"}}))}});
    // A folder where the decoded archive goes: the spool cannot be written.
    const std::string blocker = store.SpoolFolder() + "/" + Sha256Hex(raw).substr(0, 32) + ".zip";
    std::filesystem::create_directories(blocker);
    std::string failure;
    EXPECT_EQ(ingester.Process(Incoming(raw, "a"), &failure), Outcome::Failed);
    EXPECT_NE(failure.find("spool"), std::string::npos) << failure;
    EXPECT_TRUE(index->Rejected().empty());
    std::filesystem::remove(blocker);
    EXPECT_EQ(ingester.Process(Incoming(raw, "a"), &failure), Outcome::Accepted) << failure;
}

TEST(Ingest, LimitsAreSettings) {
    // Total unpacked size, counted while inflating, not taken from the headers.
    ReceiverLimits limits;
    limits.UnpackedBytes = 1000;
    limits.ExpansionRatio = 1000000;
    test::TempDir dir;
    const std::string zip = dir.Write("a.zip", MakeZip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}));
    ZipFacts facts;
    Refusal refusal;
    EXPECT_FALSE(CheckZipFile(zip, limits, facts, refusal));
    EXPECT_EQ(refusal.Reason, "zip-too-large-unpacked");
    EXPECT_TRUE(CheckZipFile(zip, {}, facts, refusal));
    EXPECT_EQ(facts.UnpackedBytes, 1200u);
    limits = {};
    limits.ZipEntries = 1;
    EXPECT_FALSE(CheckZipFile(zip, limits, facts, refusal));
    EXPECT_EQ(refusal.Reason, "zip-too-many-entries");
}

TEST(ZipCheck, DeclaredSizesAndTheDirectoryMustMatchWhatIsThere) {
    test::TempDir dir;
    const std::string good = MakeZip({{"a", "hello hello hello"}, {"d/", "", false}});
    auto check = [&](std::string zip) {
        ZipFacts facts;
        Refusal refusal;
        CheckZipFile(dir.Write("t.zip", zip), {}, facts, refusal);
        return refusal.Reason;
    };
    EXPECT_EQ(check(good), "");
    std::string lying = good;
    lying[22] = static_cast<char>(lying[22] + 1); // uncompressed size in the local header
    EXPECT_EQ(check(lying), "zip-size-mismatch");
    std::string directory = good;
    directory[good.size() - 22 - 1] ^= 0x01; // the last byte of the last name in the directory: "d/" as "d."
    EXPECT_EQ(check(directory), "zip-malformed");
    EXPECT_EQ(check(good + "x"), "zip-malformed");
    EXPECT_EQ(check(good.substr(0, good.size() - 1)), "zip-malformed");
    std::string corrupt = good;
    corrupt[30 + 1] ^= 0x7F; // into the deflate data
    EXPECT_NE(check(corrupt), "");
}

// The index tests run on both databases.
class IndexOn : public ::testing::TestWithParam<std::string> {
protected:
    // The same index every time within one test.
    std::unique_ptr<Index> OpenIndex(const test::TempDir& dir, int upToVersion = 0) {
        if (url_.empty() && GetParam() == "sqlite")
            url_ = dir.Path("store/index.sqlite");
        if (url_.empty()) {
            postgres_ = std::make_unique<Postgres>();
            url_ = postgres_->NewDatabase("receiver");
        }
        return Index::Open(url_, upToVersion);
    }
    std::unique_ptr<Postgres> postgres_;
    std::string url_;
};

INSTANTIATE_TEST_SUITE_P(Databases, IndexOn, ::testing::Values("sqlite", "postgresql"));

TEST_P(IndexOn, DuplicatesAreRecordedNotFiledTwiceAndAReplacedPcIsKept) {
    test::TempDir dir;
    Store store(dir.Path("store"));
    std::string error;
    ASSERT_TRUE(store.Prepare(&error)) << error;
    auto index = OpenIndex(dir);
    Ingester ingester(store, *index, {});
    const std::string ezip = Ezip(GoodZip());
    const std::string first = MakeMail(InfoText(), {{"a.ezip", ezip}}, "<one@test>");
    // The same mail forwarded by a recipient: other headers, same Message-ID.
    const std::string forwarded = MakeMail(InfoText(), {{"a.ezip", ezip}}, "<one@test>", "Resent-From: r@x\r\n");
    const std::string replaced = MakeMail(InfoText("Druckerei Test", "SN-1", "DISK-2", "222"),
                                          {{"a.ezip", ezip}}, "<two@test>");
    EXPECT_EQ(ingester.Process(Incoming(first, "1", 1000)), Outcome::Accepted);
    EXPECT_EQ(ingester.Process(Incoming(first, "2", 1100)), Outcome::Duplicate);
    EXPECT_EQ(ingester.Process(Incoming(forwarded, "3", 1200)), Outcome::Duplicate);
    EXPECT_EQ(ingester.Process(Incoming(first, "1", 1000)), Outcome::AlreadyHandled);
    EXPECT_EQ(ingester.Process(Incoming(replaced, "4", 2000)), Outcome::Accepted);

    const auto history = index->TransmissionsOf("SN-1");
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1].Status, "duplicate");
    EXPECT_EQ(history[2].Status, "duplicate");
    int zips = 0;
    for (const auto& file : FilesUnder(store.Root()))
        zips += file.ends_with(".zip");
    EXPECT_EQ(zips, 2);
    const auto machine = index->Machine("SN-1");
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->Transmissions, 2);
    EXPECT_EQ(machine->LastReceived, 2000);
    const auto changes = index->InfoChangesOf("SN-1");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].Field, "disk_serial");
    EXPECT_EQ(changes[0].OldValue, "DISK-1");
    EXPECT_EQ(changes[0].NewValue, "DISK-2");
    EXPECT_EQ(changes[0].Changed, 2000);
    EXPECT_EQ(changes[1].Field, "teamviewer_id");
    // The archive filed is the one the client built, byte for byte.
    EXPECT_EQ(ReadAll(store.Path(history[0].StoredPath)), GoodZip());
}

TEST_P(IndexOn, TheSchemaIsMigratedOnceAndReopenedAsItIs) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.Path("store"));
    auto index = OpenIndex(dir);
    EXPECT_EQ(index->SchemaVersion(), 6);
    TransmissionRecord r;
    r.Received = 5;
    r.Source = "s";
    r.SourceKey = "k";
    r.RawSha256 = "ab";
    r.InfoJson = "{}";
    r.Status = "rejected";
    r.Reason = "not-ours";
    index->Record(r, nullptr);
    // An accepted mail is accepted once, whatever a run believes.
    InfoBlockValues info;
    info[InfoKey::LineSerial] = "S";
    r.Status = "accepted";
    r.Serial = "S";
    index->Record(r, &info);
    EXPECT_THROW(index->Record(r, &info), std::exception);
    EXPECT_EQ(index->TransmissionsOf("S").size(), 1u);
    // A digest is hex or nothing: anything else would not come back as it went in.
    r.RawSha256 = "not a digest";
    EXPECT_THROW(index->Record(r, &info), std::invalid_argument);
    index.reset();
    index = OpenIndex(dir);
    EXPECT_EQ(index->SchemaVersion(), 6);
    EXPECT_EQ(index->TransmissionsOf("S").size(), 1u);
    EXPECT_EQ(index->Rejected().size(), 1u);
}

// A run opening the index while another writes to it waits for it. The
// other run holds SQLite's write lock with a change not yet committed: a
// run that had read before taking the lock could not take it afterwards
// ("database is locked" at once, seen with two watch runs at once).
TEST(IndexOnSqlite, OpeningWaitsForAWriterInsteadOfFailing) {
    test::TempDir dir;
    const std::string path = dir.Path("index.sqlite");
    Index::Open(path).reset();
    const std::string writer =
        "import sqlite3, sys, time\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('BEGIN IMMEDIATE')\n"
        "db.execute(\"INSERT INTO sources (name) VALUES ('other run')\")\n"
        "print('held', flush=True)\n"
        "time.sleep(1.5)\n"
        "db.execute('COMMIT')\n";
    const std::string script = dir.Write("writer.py", writer);
    FILE* other = popen(("/usr/bin/python3 " + test::Quote(script) + " " + test::Quote(path)).c_str(), "r");
    ASSERT_NE(other, nullptr);
    char line[16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, other), nullptr);
    ASSERT_STREQ(line, "held\n");
    std::unique_ptr<Index> index;
    EXPECT_NO_THROW(index = Index::Open(path));
    EXPECT_EQ(pclose(other), 0);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->SchemaVersion(), 6);
}

// What the row can tell (an accepted archive's usual name, a Date in the
// client's own form) is not kept a second time; everything comes back as it
// went in, also what the row cannot tell.
TEST_P(IndexOn, WhatTheRowTellsIsNotKeptTwiceAndEverythingReadsBackAsItCame) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.Path("store"));
    auto index = OpenIndex(dir);
    const std::int64_t arrival = 1797508032;
    const struct {
        const char* Serial;
        const char* Status;
        std::string StoredPath, MailDate;
        bool NameKept, DateKept;
    } kCases[] = {
        {"SN-1", "accepted", "Cust/SN-1/" + ArchiveName("SN-1", arrival, std::string(64, 'a')) + ".zip",
         platform::MailDateText(arrival - 3, 60), false, false},
        {"SN-2", "accepted", "Cust/SN-2/2026-12-17/renamed.zip", "Thu, 17 Dec 2026 11:47:12 GMT", true, true},
        // A day later than its arrival's name would be, and a date 80 years off.
        {"SN-3", "accepted", "Cust/SN-3/" + ArchiveName("SN-3", arrival + 86400, std::string(64, 'c')) + ".zip",
         platform::MailDateText(arrival + 80LL * 365 * 86400, 0), true, true},
        {"SN-4", "accepted", "Cust/SN-4/" + ArchiveName("SN-4", arrival, std::string(64, 'd')) + ".zip", "", false,
         true},
        {"", "rejected", "rejected/2026-12-17/20261217T114712Z_eeeeeeeeeeeeeeee.eml",
         platform::MailDateText(arrival, -300), true, false},
    };
    char digit = 'a';
    for (const auto& c : kCases) {
        TransmissionRecord r;
        r.Received = arrival;
        r.Source = "maildir:/m";
        r.SourceKey = c.Serial;
        r.RawSha256 = std::string(64, digit++);
        r.ZipSha256 = std::string(64, '0');
        r.InfoJson = "{}";
        r.Serial = c.Serial;
        r.StoredPath = c.StoredPath;
        r.MailDate = c.MailDate;
        r.Status = c.Status;
        InfoBlockValues info;
        info[InfoKey::LineSerial] = c.Serial;
        index->Record(r, r.Status == "accepted" ? &info : nullptr);
    }
    std::vector<std::string> dates, names;
    index->Session() << "SELECT mail_date, stored_name FROM transmissions ORDER BY id", Poco::Data::Keywords::into(dates),
        Poco::Data::Keywords::into(names), Poco::Data::Keywords::now;
    const auto all = index->AllTransmissions();
    ASSERT_EQ(all.size(), std::size(kCases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = kCases[i];
        EXPECT_EQ(all[i].StoredPath, c.StoredPath);
        EXPECT_EQ(all[i].MailDate, c.MailDate);
        EXPECT_EQ(!names[i].empty(), c.NameKept) << c.StoredPath;
        EXPECT_EQ(!dates[i].empty(), c.DateKept && !c.MailDate.empty()) << c.MailDate;
    }
}

// An index as the schema of version 3 kept it (the fixture's rows: two
// mailboxes, a duplicate, a rejected mail and one never fetched, a replaced
// PC) is carried over when opened. Every answer stays as that version gave
// it (answers.txt was written by it), and the rows carried over serve the
// duplicate checks as new ones do.
TEST_P(IndexOn, AVersion3IndexIsCarriedOverWithTheSameAnswers) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.Path("store"));
    const std::string data = std::string(EMAILCLIENT_TEST_DATA_DIR) + "/receiver/index-v3/";
    {
        auto old = OpenIndex(dir, 3);
        ASSERT_EQ(old->SchemaVersion(), 3);
        const std::string fixture = ReadAll(data + "fixture.sql");
        for (std::size_t at = 0, end; at < fixture.size(); at = end + 2) {
            end = fixture.find(";\n", at);
            ASSERT_NE(end, std::string::npos);
            old->Session() << fixture.substr(at, end - at), Poco::Data::Keywords::now;
        }
    }
    auto index = OpenIndex(dir);
    EXPECT_EQ(index->SchemaVersion(), 6);
    // A machine's last size, kept on its row since version 5, is its newest
    // accepted archive's (SN-1's newest is its third mail, not its first).
    std::vector<std::string> serials;
    std::vector<Poco::Int64> lastSizes;
    index->Session() << "SELECT serial, last_size FROM machines ORDER BY serial", Poco::Data::Keywords::into(serials),
        Poco::Data::Keywords::into(lastSizes), Poco::Data::Keywords::now;
    EXPECT_EQ(serials, (std::vector<std::string>{"SN-1", "SN-2"}));
    EXPECT_EQ(lastSizes, (std::vector<Poco::Int64>{1100000, 700000}));

    const std::string program = std::string(EMAILCLIENT_BINARY_DIR) + "/receiver/statusReceiver";
    std::string answers;
    for (const char* command : {"machines", "machines --json", "show SN-1", "show SN-1 --json", "show SN-2 --json",
                                "rejected", "rejected --json", "export --csv"}) {
        const auto run = test::RunCommand(test::Quote(program) + " " + command + " --store " +
                                          test::Quote(dir.Path("store")) + " --db " + test::Quote(url_) +
                                          " --config /dev/null </dev/null");
        answers += std::string("== ") + command + "\n" + run.Output + "rc=" + std::to_string(run.ExitCode) + "\n";
    }
    EXPECT_EQ(answers, ReadAll(data + "answers.txt"));

    // The same raw mail, the same machine and Message-ID, a mail seen at its place.
    const std::string first = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
    const std::string fresh = Sha256Hex("a new mail");
    EXPECT_EQ(index->AcceptedTwin(first, "", ""), 1);
    EXPECT_EQ(index->AcceptedTwin(fresh, "SN-1", "<a3@ctp.example>"), 3);
    EXPECT_EQ(index->AcceptedTwin(fresh, "SN-2", "<a3@ctp.example>"), 0);
    EXPECT_EQ(index->Handled("imaps://mail.example/INBOX", "77:11", ""), "rejected");
    EXPECT_EQ(index->Handled("maildir:/var/mail/status/Maildir", "1796086800.M2P7.host",
                             "bb00000000000000000000000000000000000000000000000000000000000002"),
              "duplicate");
    EXPECT_EQ(index->Handled("maildir:/var/mail/status/Maildir", "1796086800.M2P7.host", fresh), "");

    // New rows follow the old ones; a machine counts on.
    InfoBlockValues info;
    info[InfoKey::Customer] = "Druckerei Alpha";
    info[InfoKey::LineName] = "Line 1";
    info[InfoKey::LineSerial] = "SN-1";
    info[InfoKey::DiskSerial] = "DISK-2";
    info[InfoKey::TeamviewerId] = "222";
    TransmissionRecord r;
    r.Received = 1796342400;
    r.Source = "imaps://mail.example/INBOX";
    r.SourceKey = "77:13";
    r.RawSha256 = fresh;
    r.Serial = "SN-1";
    r.InfoJson = "{}";
    r.Status = "accepted";
    EXPECT_EQ(index->Record(r, &info), 7);
    r.SourceKey = "77:14";
    r.RawSha256 = first;
    EXPECT_THROW(index->Record(r, &info), std::exception) << "the first mail is accepted already";
    const auto machine = index->Machine("SN-1");
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->Transmissions, 3);
    EXPECT_EQ(machine->LastReceived, 1796342400);
    EXPECT_EQ(index->TransmissionsOf("SN-1").size(), 4u);
}

} // namespace
