// The attachment builder: what it packs for a line's settings, the status
// lines it reports, and the file name it gives the attachment.
#include "../archive/ArchiveTestSupport.h"
#include "archive/EzipContainer.h"
#include "settings/Settings.h"
#include "transmission/AttachmentName.h"
#include "transmission/SendAllDataThread.h"

#include <gtest/gtest.h>
#include <set>

namespace {

using namespace archive_test;

class AttachmentBuilder : public testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        Settings.CustomerName = "Cust";
        data = dir.Path() / "data";
        fs::create_directories(data);
        oldCwd = fs::current_path();
        fs::current_path(data);
        TTransportSet transports;
        transports.MachineAccount = [this](auto& a, auto&, auto&, auto& r, auto&, auto&) {
            mails.push_back(r + " " + a);
            return std::string();
        };
        thread = std::make_shared<TSendAllDataThread>(transports, TMainThreadInvoker{},
                                                      data.string() + "/");
        thread->Now = [] { return 46000.5; };
        thread->SetStatusCallback([this](const StatusReport& r) { lines.push_back(r); });
    }
    void TearDown() override { fs::current_path(oldCwd); }

    // Builds the line's attachment; the names in the archive it encodes.
    std::vector<std::string> Build(const TCTPLineCFG& line, int expectedResult = 0) {
        const std::string path = thread->AttachmentPathFor(line, Settings);
        EXPECT_EQ(thread->CreateAttachment(path, line, Settings), expectedResult);
        const fs::path decoded = dir.Path() / "decoded.zip";
        if (DecodeEzipFile(path, decoded.string()) != 0) {
            ADD_FAILURE() << "no attachment " << path;
            return {};
        }
        // The container holds the archive beside it, byte for byte.
        EXPECT_EQ(ReadFile(decoded), ReadFile(path.substr(0, path.size() - 5) + ".zip"));
        return Names(ReadArchive(decoded));
    }

    // The texts of the status lines, after checking that every one is a
    // black line of its own that goes to the log file.
    std::vector<std::string> BlackLines() const {
        std::vector<std::string> texts;
        for (const StatusReport& r : lines) {
            EXPECT_EQ(r.Color, clBlack) << r.Text;
            EXPECT_TRUE(r.NewLine && r.ToLogFile) << r.Text;
            texts.push_back(r.Text);
        }
        return texts;
    }

    TempDir dir;
    fs::path data;
    fs::path oldCwd;
    std::shared_ptr<TSendAllDataThread> thread;
    std::vector<StatusReport> lines;
    std::vector<std::string> mails;
};

TEST_F(AttachmentBuilder, WithoutAnActiveFilterEveryFileWhosePathHoldsADotIsPacked) {
    const fs::path logs = dir.Path() / "m" / "logs";
    WriteFile(logs / "run.log", "run");
    WriteFile(logs / "README", "no dot in the whole path");
    TCTPLineCFG line;
    line.Name = "L";
    line.Folders[0] = logs.string();
    Settings.FileFilters[2] = {0, "All", "*"}; // available but not selected
    EXPECT_EQ(Build(line), (std::vector<std::string>{"logs/", "logs/run.log"}));
    const std::string ezip = (data / "Cust - L.ezip").string();
    EXPECT_EQ(BlackLines(),
              (std::vector<std::string>{"Creating Attachment for L - File name: " + ezip,
                                        "Adding Folder " + logs.string() + " to " + ezip}));
}

TEST_F(AttachmentBuilder, EachActiveFilterWalksEachFolderAndEachFolderIsReportedOnce) {
    const fs::path a = dir.Path() / "m" / "a";
    const fs::path b = dir.Path() / "m" / "b";
    WriteFile(a / "x.log", "x");
    WriteFile(a / "p.ini", "p");
    WriteFile(a / "n.txt", "n");
    WriteFile(b / "y.log", "y");
    TCTPLineCFG line;
    line.Name = "L";
    line.Folders[0] = a.string();
    line.Folders[7] = b.string();
    Settings.FileFilters[0] = {1, "Logs", "*.log"};
    Settings.FileFilters[1] = {0, "Text", "*.txt"};
    Settings.FileFilters[3] = {1, "Ini", "*.ini"};
    const auto names = Build(line);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"a/", "a/x.log", "a/p.ini", "b/", "b/y.log"}));
    const std::string ezip = (data / "Cust - L.ezip").string();
    EXPECT_EQ(BlackLines(),
              (std::vector<std::string>{"Creating Attachment for L - File name: " + ezip,
                                        "Adding Folder " + a.string() + " to " + ezip,
                                        "Adding Folder " + b.string() + " to " + ezip}));
}

TEST_F(AttachmentBuilder, SubfoldersAreWalkedOnlyWhenTheLineSaysSo) {
    const fs::path logs = dir.Path() / "m" / "logs";
    WriteFile(logs / "a.log", "a");
    WriteFile(logs / "Sub" / "b.log", "b");
    for (const bool withSubFolders : {false, true}) {
        SCOPED_TRACE(withSubFolders ? "with subfolders" : "without subfolders");
        TCTPLineCFG line;
        line.Name = "L";
        line.UseSubFolders = withSubFolders;
        line.Folders[0] = logs.string();
        const auto names = Build(line);
        std::set<std::string> expected = {"logs/", "logs/a.log", "logs/Sub/"};
        if (withSubFolders)
            expected.insert("logs/Sub/b.log");
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    }
}

TEST_F(AttachmentBuilder, NoFolderGivesTheEmptyArchiveAndOneStatusLine) {
    TCTPLineCFG line;
    line.Name = "L";
    EXPECT_TRUE(Build(line).empty());
    EXPECT_EQ(fs::file_size(data / "Cust - L.ezip"), 22u);
    EXPECT_EQ(BlackLines().size(), 1u);
}

TEST(AttachmentFileName, NamesFromTheSettingsBecomeOnePlainNameInTheDataFolder) {
    const std::string nul(1, '\0');
    struct Case {
        std::string customer, line, expected;
    } cases[] = {
        {"ACME Print", "Line One", "ACME Print - Line One.ezip"},
        {"Müller Druck", "CTP 1 (Süd)", "Müller Druck - CTP 1 (Süd).ezip"},
        {"Foo..Bar", "x.y", "Foo..Bar - x.y.ezip"},
        {"", "", " - .ezip"},
        {"../victimdir/victim.txt" + nul, "L", ".._victimdir_victim.txt_ - L.ezip"},
        {"a\\b", "c\td\r\n\x7f", "a_b - c_d___.ezip"},
        {"..", "..", ".. - ...ezip"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AttachmentFileName(c.customer, c.line), c.expected) << c.customer;
}

TEST(AttachmentFileName, ALongNameIsShortenedToWhatFileSystemsTake) {
    const std::string longName(300, 'c');
    const std::string name = AttachmentFileName(longName, "Line");
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(name.size() - 12), " - Line.ezip");

    const std::string both = AttachmentFileName(longName, std::string(300, 'l'));
    EXPECT_EQ(both.size(), 255u);
    EXPECT_NE(both.find("ccc - lll"), std::string::npos);

    // Two-byte characters are never cut in half.
    std::string umlauts;
    for (int i = 0; i < 200; ++i)
        umlauts += "ü";
    const std::string cut = AttachmentFileName(umlauts, "L");
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 9), " - L.ezip");
    const std::string customer = cut.substr(0, cut.size() - 9);
    EXPECT_EQ(customer.size() % 2, 0u);
    EXPECT_EQ(customer, umlauts.substr(0, customer.size()));

    // The file can be made where the attachments go.
    TempDir dir;
    for (const std::string& n : {name, both, cut}) {
        WriteFile(dir.Path() / n, "x");
        EXPECT_TRUE(fs::exists(dir.Path() / n)) << n;
    }
}

TEST_F(AttachmentBuilder, AHostileCustomerNameCannotReachOutsideTheDataFolder) {
    WriteFile(dir.Path() / "victimdir" / "victim.txt", "precious");
    WriteFile(dir.Path() / "m" / "logs" / "run.log", "run");
    Settings.CustomerName = std::string("../victimdir/victim.txt") + '\0';
    Settings.SingleMachine.Name = "CTP1";
    Settings.SingleMachine.Folders[0] = (dir.Path() / "m" / "logs").string();
    Settings.RecipientActive = {true, false, false};
    Settings.RecipientEmail = {"r@example.com", "", ""};
    EXPECT_EQ(thread->SendAllData(), 0);
    EXPECT_EQ(ReadFile(dir.Path() / "victimdir" / "victim.txt"), "precious");
    const fs::path attachment = data / ".._victimdir_victim.txt_ - CTP1.ezip";
    EXPECT_TRUE(fs::exists(attachment));
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0], "r@example.com " + attachment.string());
}

} // namespace
