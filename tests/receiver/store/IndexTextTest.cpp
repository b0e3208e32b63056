// Text from a mail in the index, on both databases: whatever bytes a mail
// carries, the same valid UTF-8 is kept, found and printed.

#include "receiver/mail/Hex.h"
#include "receiver/mail/Utf8.h"
#include "receiver/store/Index.h"

#include "Postgres.h"
#include "ReceiverProgram.h"
#include "ReceiverTestSupport.h"

#include <gtest/gtest.h>

using namespace receivertest;

namespace {

class IndexText : public ::testing::TestWithParam<std::string> {
protected:
    std::string Url() {
        if (url_.empty() && GetParam() == "sqlite")
            url_ = dir_.Path("index.sqlite");
        if (url_.empty()) {
            postgres_ = std::make_unique<Postgres>();
            url_ = postgres_->NewDatabase("receiver");
        }
        return url_;
    }
    // A question to the program on this index; the answer's bytes.
    test::RunResult Ask(const std::string& question) {
        return Receiver(question + " --db " + test::Quote(Url()) + " --store " + test::Quote(dir_.Path("store")) +
                        " --config /dev/null 2>&1");
    }
    // The strings at `field` of a JSON document (a list, or one object's
    // "history"), each as hex of its UTF-8 bytes; "invalid JSON" if Python
    // cannot read the document.
    std::vector<std::string> JsonField(const std::string& document, const std::string& field) {
        const std::string file = dir_.Write("answer.json", document);
        const auto run = test::RunCommand(
            "python3 -c 'import json,sys\n"
            "doc = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
            "rows = doc if isinstance(doc, list) else doc[\"history\"] + doc[\"info_changes\"]\n"
            "for row in rows:\n"
            "    print(row.get(sys.argv[2], \"\").encode(\"utf-8\").hex())\n' " +
            test::Quote(file) + " " + field + " 2>&1");
        if (run.ExitCode != 0)
            return {"invalid JSON: " + run.Output};
        std::vector<std::string> out;
        for (std::size_t start = 0, end; (end = run.Output.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(run.Output.substr(start, end - start));
        return out;
    }

    test::TempDir dir_;
    std::unique_ptr<Postgres> postgres_;
    std::string url_;
};

INSTANTIATE_TEST_SUITE_P(Databases, IndexText, ::testing::Values("sqlite", "postgresql"));

std::string Hex(const std::string& text) {
    return HexOf(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string Digest(int n) {
    std::string hex = std::to_string(n);
    return std::string(64 - hex.size(), '0') + hex;
}

const std::vector<std::string>& HostileValues() {
    static const std::vector<std::string> kValues = {
        "M\xfcller",                 // Latin-1
        "a\xed\xa0\x80z",            // an encoded surrogate
        std::string("S2\0zzz", 6),   // NUL
        "\xff\xfe\xfd",              // never UTF-8
        "\xc0\xaf",                  // overlong
        "cut \xe2\x82",              // a sequence cut short
        "\xe2\x80\xae" "evil",       // valid: kept as it is
        "quote\" back\\ line\nend",  // valid: JSON escapes
        "M\xc3\xbcller",             // valid
    };
    return kValues;
}

TEST_P(IndexText, HostileTextIsKeptAsVisibleUtf8AndPrintedAsValidJson) {
    auto index = Index::Open(Url());
    const auto& values = HostileValues();
    for (std::size_t i = 0; i < values.size(); ++i) {
        TransmissionRecord r;
        r.Received = 1797508000 + static_cast<std::int64_t>(i);
        r.MailDate = values[i];
        r.Source = "maildir:" + values[i];
        r.SourceKey = "key " + values[i];
        r.MessageId = "<" + values[i] + "@test>";
        r.RawSha256 = Digest(static_cast<int>(i));
        r.Serial = values[i];
        r.InfoJson = "{}";
        r.Status = "rejected";
        r.Reason = "mime-malformed";
        r.Detail = "the mail says " + values[i];
        r.StoredPath = "rejected/x/" + std::to_string(i) + ".eml";
        ASSERT_NO_THROW(index->Record(r, nullptr)) << i;
        // Met again from the same place: known, whatever its bytes.
        EXPECT_EQ(index->Handled(r.Source, r.SourceKey, r.RawSha256), "rejected") << i;
    }
    const auto rejected = index->Rejected();
    ASSERT_EQ(rejected.size(), values.size());
    std::vector<std::string> expectedIds;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string v = VisibleUtf8(values[i]);
        EXPECT_EQ(rejected[i].MailDate, v) << i;
        EXPECT_EQ(rejected[i].Source, "maildir:" + v) << i;
        EXPECT_EQ(rejected[i].SourceKey, "key " + v) << i;
        EXPECT_EQ(rejected[i].MessageId, "<" + v + "@test>") << i;
        EXPECT_EQ(rejected[i].Serial, v) << i;
        EXPECT_EQ(rejected[i].Detail, "the mail says " + v) << i;
        expectedIds.push_back(Hex("<" + v + "@test>"));
    }
    EXPECT_EQ(rejected[2].Detail, "the mail says S2\\x00zzz"); // not cut at the NUL

    const auto run = Ask("rejected --json");
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(IsValidUtf8(run.Output));
    EXPECT_EQ(JsonField(run.Output, "message_id"), expectedIds);
}

TEST_P(IndexText, ASerialIsFoundOnlyByItsOwnBytes) {
    auto index = Index::Open(Url());
    InfoBlockValues info = WatchedMachineInfo("S2", "M\xfcller Co");
    TransmissionRecord r;
    r.Received = 1797508000;
    r.Source = "test:";
    r.SourceKey = "1";
    r.MessageId = std::string("<\xff\0@test>", 9);
    r.RawSha256 = Digest(1);
    r.Serial = "S2";
    r.InfoJson = "{}";
    r.Status = "accepted";
    r.StoredPath = "Co/S2/a.zip";
    index->Record(r, &info);

    ASSERT_TRUE(index->Machine("S2"));
    EXPECT_EQ(index->Machine("S2")->Customer, "M\\xFCller Co");
    for (const std::string& lookalike : {std::string("S2\0zzz", 6), std::string("S2\0", 3), std::string("S2\xff")}) {
        EXPECT_FALSE(index->Machine(lookalike)) << Hex(lookalike);
        EXPECT_TRUE(index->TransmissionsOf(lookalike).empty()) << Hex(lookalike);
        EXPECT_TRUE(index->InfoChangesOf(lookalike).empty()) << Hex(lookalike);
    }
    // The same Message-ID on another copy of the mail finds its twin.
    EXPECT_NE(index->AcceptedTwin(Digest(2), "S2", r.MessageId), 0);
    EXPECT_EQ(index->AcceptedTwin(Digest(2), "S2", "<other@test>"), 0);

    const auto run = Ask("show S2 --json");
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(JsonField(run.Output, "message_id"), std::vector<std::string>{Hex("<\\xFF\\x00@test>")});
}

// A known serial under another customer: the machine moves, and the move
// is one of its changes like a new PC. An older mail arriving late counts
// as one of its mails and changes nothing.
TEST_P(IndexText, AChangeOfCustomerIsRecordedAndABackFilledMailCounted) {
    auto index = Index::Open(Url());
    auto record = [&](std::int64_t received, const std::string& customer, int n) {
        InfoBlockValues info = WatchedMachineInfo("S2", customer);
        TransmissionRecord r;
        r.Received = received;
        r.Source = "test:";
        r.SourceKey = std::to_string(n);
        r.MessageId = "<" + std::to_string(n) + "@test>";
        r.RawSha256 = Digest(n);
        r.Serial = "S2";
        r.InfoJson = "{}";
        r.Status = "accepted";
        r.StoredPath = "Co/S2/" + std::to_string(n) + ".zip";
        index->Record(r, &info);
    };
    record(2000, "First Co", 1);
    record(3000, "Second Co", 2);
    record(1000, "Third Co", 3); // back-filled

    const auto machine = index->Machine("S2");
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->Customer, "Second Co");
    EXPECT_EQ(machine->Transmissions, 3);
    EXPECT_EQ(machine->FirstSeen, 1000);
    EXPECT_EQ(machine->LastReceived, 3000);
    const auto changes = index->InfoChangesOf("S2");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Field, "customer");
    EXPECT_EQ(changes[0].OldValue, "First Co");
    EXPECT_EQ(changes[0].NewValue, "Second Co");
    EXPECT_EQ(changes[0].Changed, 3000);

    auto run = Ask("show S2");
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("customer changed from First Co to Second Co"), std::string::npos) << run.Output;
    run = Ask("show S2 --json");
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(JsonField(run.Output, "field"), (std::vector<std::string>{"", "", "", Hex("customer")}));
}

} // namespace
