// The attachment builder: what it packs for a line's settings, the status
// lines it reports, and the file name it gives the attachment.
#include "../archive/ArchiveTestSupport.h"
#include "archive/EzipContainer.h"
#include "settings/Settings.h"
#include "transmission/AttachmentBuilder.h"
#include "transmission/AttachmentName.h"
#include "transmission/StatusServer.h"
#include "transmission/SendAllDataThread.h"

#include <gtest/gtest.h>
#include <set>

namespace {

using namespace archive_test;

// Builds real attachments in a fresh temporary folder and checks them from both ends: the
// container is decoded and its entry names compared, and the status lines and mails that came out
// on the way are collected by callbacks. Tests fill in the global Settings, or a local line
// configuration, and then run either Build for one attachment or SendAllData for a whole
// transmission. The callbacks append to lines and mails, so a test that runs twice has to clear
// them in between. The AttachmentFileName tests need none of this and call the naming function
// directly.
class AttachmentBuilder : public testing::Test {
protected:
    void SetUp() override {
        // Settings is shared by the whole process; without this reset, filters, folders or
        // recipients set by an earlier test would change what gets packed and mailed here.
        Settings = TSettings{};
        Settings.CustomerName = "Cust";
        data = dir.Path() / "data";
        fs::create_directories(data);
        // The working folder belongs to the process, so it is remembered before the change and put
        // back in TearDown; later tests would otherwise start inside this test's folder.
        oldCwd = fs::current_path();
        fs::current_path(data);
        TTransportSet transports;
        // The first argument is the attachment's path and the fourth the recipient, recorded as
        // "recipient path". The empty string returned stands for a mail that went out; SendAllData
        // gives 0 on it when nothing was left out.
        transports.MachineAccount = [this](auto& a, auto&, auto&, auto& r, auto&, auto&) {
            mails.push_back(r + " " + a);
            return std::string();
        };
        // The data folder is handed over with its closing separator, which also shows up in the
        // status line about the data folder.
        thread = std::make_shared<TSendAllDataThread>(transports, TMainThreadInvoker{},
                                                      data.string() + "/");
        thread->Now = [] { return 46000.5; };
        thread->SetStatusCallback([this](const StatusReport& r) { lines.push_back(r); });
    }
    void TearDown() override { fs::current_path(oldCwd); }

    // Builds the line's attachment; the names in the archive it encodes.
    std::vector<std::string> Build(const TCTPLineCFG& line, int expectedResult = 0) {
        const std::string path = thread->AttachmentPathFor(line, Settings);
        // EXPECT rather than ASSERT, so that the container is still decoded when the result
        // differs. With AttachmentIncomplete, too, a readable container must be there.
        EXPECT_EQ(thread->CreateAttachment(path, line, Settings), expectedResult);
        const fs::path decoded = dir.Path() / "decoded.zip";
        // The ASSERT macros need a function that returns void, so a missing container is recorded
        // with ADD_FAILURE and an empty list goes back to the caller.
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
        // A line of another colour fails the check but its text is still collected, so the
        // caller's comparison shows the whole sequence. Tests that expect blue or red lines search
        // lines themselves instead of calling this.
        std::vector<std::string> texts;
        for (const StatusReport& r : lines) {
            EXPECT_EQ(r.Color, clBlack) << r.Text;
            EXPECT_TRUE(r.NewLine && r.ToLogFile) << r.Text;
            texts.push_back(r.Text);
        }
        return texts;
    }

    // Declared first and therefore destroyed last, after the thread that was given a path inside
    // it.
    TempDir dir;
    fs::path data;
    fs::path oldCwd;
    std::shared_ptr<TSendAllDataThread> thread;
    std::vector<StatusReport> lines;
    std::vector<std::string> mails;
};

// Without a selected filter every file is packed, whether or not a "." is
// anywhere in its path; a filter the user selects keeps matching the full
// path, so "*.*" still selects only paths that hold a ".".
TEST_F(AttachmentBuilder, WithoutAnActiveFilterEveryFileIsPacked) {
    // The mask is matched against the full path: a "." in the temporary folder's own name would
    // let README through "*.*" and spoil the second case.
    ASSERT_EQ(dir.Path().string().find('.'), std::string::npos) << "the test needs a plain path";
    const fs::path logs = dir.Path() / "m" / "logs";
    const fs::path notes = dir.Path() / "m" / "notes.d";
    WriteFile(logs / "run.log", "run");
    WriteFile(logs / "README", "no dot in the whole path");
    WriteFile(logs / "state" / "journal", "none here either");
    WriteFile(notes / "CHANGES", "a dot in the folder only");
    struct Case {
        const char* what;
        int active; // of the filter "*.*"
        std::set<std::string> names;
    };
    // With "*.*" selected, logs/README and logs/state/journal drop out because their paths hold no
    // ".", while notes.d/CHANGES stays thanks to its folder's name. The entry logs/state/ remains
    // although nothing in it was packed.
    const Case cases[] = {
        {"no filter selected", 0,
         {"logs/", "logs/run.log", "logs/README", "logs/state/", "logs/state/journal",
          "notes.d/", "notes.d/CHANGES"}},
        {"\"*.*\" selected", 1,
         {"logs/", "logs/run.log", "logs/state/", "notes.d/", "notes.d/CHANGES"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        TCTPLineCFG line;
        line.Name = "L";
        line.UseSubFolders = true;
        line.Folders[0] = logs.string();
        line.Folders[1] = notes.string();
        // Both cases store the same mask and differ in the active flag alone. The other filter
        // slots are as the reset left them, so 0 here means that no filter at all is selected.
        Settings.FileFilters[2] = {c.active, "All", "*.*"};
        const auto names = Build(line);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.names);
        const std::string ezip = (data / "Cust - L.ezip").string();
        EXPECT_EQ(BlackLines(),
                  (std::vector<std::string>{"Creating Attachment for L - File name: " + ezip,
                                            "Adding Folder " + logs.string() + " to " + ezip,
                                            "Adding Folder " + notes.string() + " to " + ezip}));
    }
}

// A packed folder that holds the data folder would mail the settings (with
// the machine account's password) and pack each day's attachment into the
// next one's. The data folder is left out with one blue line, however many
// folders and filters reach it.
TEST_F(AttachmentBuilder, TheDataFolderIsNeverPacked) {
    WriteFile(dir.Path() / "m" / "run.log", "run");
    WriteFile(data / "emailClient.eIni", "scrambled settings");
    TCTPLineCFG line;
    line.Name = "L";
    line.UseSubFolders = true;
    // The data folder is reached in two ways: as a subfolder of the first folder and as the second
    // folder itself. Both have to be caught, and together they may give one blue line, not two.
    line.Folders[0] = dir.Path().string();
    line.Folders[1] = data.string();
    // The masks are chosen to match what lies in the data folder: the settings file, and from the
    // second pass on the attachment of the first. None of them matches decoded.zip, which Build
    // leaves in the packed folder.
    Settings.FileFilters[0] = {1, "Logs", "*.log"};
    Settings.FileFilters[1] = {1, "Settings", "*.eIni"};
    Settings.FileFilters[2] = {1, "Attachments", "*.ezip"};
    const std::string name = dir.Path().filename().string();
    // The second pass starts with the first pass's archive and container already in the data
    // folder, so an attachment that packed its predecessor would show up here.
    for (int day = 0; day < 2; ++day) {
        SCOPED_TRACE("day " + std::to_string(day));
        lines.clear();
        const auto names = Build(line);
        // Not even an entry for the folder "data/" may appear. The entries start with the packed
        // folder's own name, here that of the temporary folder.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                  (std::set<std::string>{name + "/", name + "/m/", name + "/m/run.log"}));
        std::vector<std::string> blue;
        for (const StatusReport& r : lines)
            if (r.Color == clBlue)
                blue.push_back(r.Text);
        EXPECT_EQ(blue, std::vector<std::string>{"The data folder " + data.string() +
                                                 "/ is not packed: it holds the program's "
                                                 "settings and attachments"});
    }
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
    // Slots 1 to 6 stay empty: a gap must neither end the walk nor produce a status line.
    line.Folders[7] = b.string();
    Settings.FileFilters[0] = {1, "Logs", "*.log"};
    // Inactive, so n.txt is not packed although this mask fits it.
    Settings.FileFilters[1] = {0, "Text", "*.txt"};
    Settings.FileFilters[3] = {1, "Ini", "*.ini"};
    const auto names = Build(line);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"a/", "a/x.log", "a/p.ini", "b/", "b/y.log"}));
    const std::string ezip = (data / "Cust - L.ezip").string();
    // Folder a is walked once for "*.log" and once for "*.ini" but is announced a single time; b
    // is announced although the second filter finds nothing in it.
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
        // The subfolder gets its own entry in both cases; the flag decides whether b.log inside it
        // is packed.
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
    // A ZIP archive without entries consists of its 22-byte end record alone, and the container
    // has the same size.
    EXPECT_EQ(fs::file_size(data / "Cust - L.ezip"), 22u);
    EXPECT_EQ(BlackLines().size(), 1u);
}

TEST(AttachmentFileName, NamesFromTheSettingsBecomeOnePlainNameInTheDataFolder) {
    // Built by count, because a "\0" inside a literal would end the text when it is converted to
    // std::string.
    const std::string nul(1, '\0');
    // Separators and control characters are replaced one for one by "_": "c\td\r\n\x7f" becomes
    // "c_d___". Dots, spaces, brackets and umlauts stay, since ".." leads nowhere once no
    // separator follows it. Empty names are accepted and leave " - .ezip".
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
    // " - Line.ezip" takes 12 bytes, so 243 of the 300 customer bytes are left: the long part is
    // shortened, while the short line name and the extension survive.
    EXPECT_EQ(name.substr(name.size() - 12), " - Line.ezip");

    const std::string both = AttachmentFileName(longName, std::string(300, 'l'));
    EXPECT_EQ(both.size(), 255u);
    // With both parts too long, each has to give way; the text around the separator shows that
    // some of both is left.
    EXPECT_NE(both.find("ccc - lll"), std::string::npos);

    // Two-byte characters are never cut in half.
    std::string umlauts;
    for (int i = 0; i < 200; ++i)
        umlauts += "ü";
    // The input is 400 bytes long. " - L.ezip" takes 9 of the 255, which leaves at most 246 bytes,
    // or 123 whole characters, for the customer.
    const std::string cut = AttachmentFileName(umlauts, "L");
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 9), " - L.ezip");
    const std::string customer = cut.substr(0, cut.size() - 9);
    // An even length together with the prefix check below means that the cut fell between two
    // characters.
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
    // victimdir lies beside the data folder, exactly where "../victimdir/victim.txt" would lead
    // from there.
    WriteFile(dir.Path() / "victimdir" / "victim.txt", "precious");
    WriteFile(dir.Path() / "m" / "logs" / "run.log", "run");
    // The NUL matters as much as the "..": a system call that takes a C string would stop at it
    // and lose the " - CTP1.ezip" that follows, leaving the path of the existing file.
    Settings.CustomerName = std::string("../victimdir/victim.txt") + '\0';
    Settings.SingleMachine.Name = "CTP1";
    Settings.SingleMachine.Folders[0] = (dir.Path() / "m" / "logs").string();
    Settings.RecipientActive = {true, false, false};
    Settings.RecipientEmail = {"r@example.com", "", ""};
    EXPECT_EQ(thread->SendAllData(), 0);
    EXPECT_EQ(ReadFile(dir.Path() / "victimdir" / "victim.txt"), "precious");
    const fs::path attachment = data / ".._victimdir_victim.txt_ - CTP1.ezip";
    EXPECT_TRUE(fs::exists(attachment));
    // The recipient's mail comes first, then the status server's.
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0], "r@example.com " + attachment.string());
}

// A file that cannot be read (here: one that opens and fails every read, as a
// log its writer holds locked does) is left out with a red line naming it and
// the reason; the rest of its folder and the following folders are packed,
// the mail goes out, and the transmission counts as failed.
TEST_F(AttachmentBuilder, AnUnreadableFileIsLeftOutAndEverythingElseGoesOut) {
    // A reference into Settings, because SendAllData takes its machine from there; a local
    // configuration would reach Build alone.
    TCTPLineCFG& line = Settings.SingleMachine;
    line.Name = "L";
    const fs::path f1 = dir.Path() / "m" / "f1";
    const fs::path f2 = dir.Path() / "m" / "f2";
    WriteFile(f1 / "a.txt", "a");
    WriteFile(f1 / "c.txt", "c");
    // Linux lets a process open its own memory file, but a read from offset 0 fails because
    // nothing is mapped there. That gives a read error without depending on file permissions,
    // which root would bypass.
    fs::create_symlink("/proc/self/mem", f1 / "b_locked.txt");
    WriteFile(f2 / "d.txt", "d");
    line.Folders[0] = f1.string();
    line.Folders[1] = f2.string();
    Settings.ClientType = SingleMachineClient;

    EXPECT_EQ(thread->SendAllData(), -1);
    const std::string ezip = (data / "Cust - L.ezip").string();
    // The reset left no recipient active, so the status server's mail is the only one expected.
    ASSERT_EQ(mails.size(), 1u); // the status server's
    EXPECT_EQ(mails[0], std::string(StatusServerAddress) + " " + ezip);
    std::vector<std::string> red;
    for (const StatusReport& r : lines)
        if (r.Color == clRed)
            red.push_back(r.Text);
    // One line for the file and one closing line for the attachment as a whole.
    ASSERT_EQ(red.size(), 2u);
    EXPECT_EQ(red[0].rfind("Cannot read file \"" + (f1 / "b_locked.txt").string() + "\": ", 0),
              0u)
        << red[0];
    EXPECT_NE(red[0].find(" - not packed"), std::string::npos) << red[0];
    EXPECT_EQ(red[1], "The attachment " + ezip + " lacks what could not be packed");

    // The second run looks into the container. CreateAttachment reports AttachmentIncomplete where
    // SendAllData gave -1.
    lines.clear();
    mails.clear();
    const auto names = Build(line, AttachmentIncomplete);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"f1/", "f1/a.txt", "f1/c.txt", "f2/", "f2/d.txt"}));
}

// An invalid mask leaves its filter out, with a red line; the other filters
// still pack.
TEST_F(AttachmentBuilder, AnInvalidFilterIsLeftOutAndTheOthersPack) {
    const fs::path logs = dir.Path() / "m" / "logs";
    WriteFile(logs / "a.log", "a");
    WriteFile(logs / "b.ini", "b");
    TCTPLineCFG line;
    line.Name = "L";
    line.Folders[0] = logs.string();
    // The bracket is never closed, which makes the mask invalid. a.log would be the file it was
    // meant for, and it must not slip in by way of the other filter.
    Settings.FileFilters[0] = {1, "Broken", "*.[lo"};
    Settings.FileFilters[1] = {1, "Ini", "*.ini"};
    const auto names = Build(line, AttachmentIncomplete);
    EXPECT_EQ(names, (std::vector<std::string>{"logs/", "logs/b.ini"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[1].Color, clRed);
    EXPECT_EQ(lines[1].Text.rfind("File filter \"Broken\" not used: ", 0), 0u) << lines[1].Text;
    EXPECT_NE(lines[1].Text.find("\"*.[lo\""), std::string::npos) << lines[1].Text;
}

} // namespace
