// The attachment of a transmission on a disk that runs full: a real small
// file system (the small_disk fixture), written through the program's own
// file layer, with the machine's folder on the ordinary disk.
#include "settings/Settings.h"
#include "transmission/SendAllDataThread.h"

#include "SmallDisk.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

struct TransmissionRun {
    int result = 0;
    std::vector<std::string> red;
    std::vector<std::string> all;
    int mails = 0;
};

// One forced transmission of one machine whose data folder is data (with its
// closing separator); the machine account only counts the mails it is handed.
TransmissionRun Transmit(const std::string& data, const std::string& machine) {
    Settings = TSettings{};
    Settings.CustomerName = "Cust";
    Settings.ClientType = SingleMachineClient;
    Settings.SingleMachine.Name = "Line";
    Settings.SingleMachine.Active = true;
    Settings.SingleMachine.UseSubFolders = true;
    Settings.SingleMachine.Folders[0] = machine;
    Settings.RecipientActive = {true, false, false};
    Settings.RecipientEmail = {"r@example.com", "", ""};
    TransmissionRun run;
    TTransportSet transports;
    transports.MachineAccount = [&](auto&, auto&, auto&, auto&, auto&, auto&) {
        ++run.mails;
        return std::string();
    };
    // The delivery marker is written into the working folder.
    const fs::path before = fs::current_path();
    fs::current_path(test::U8Path(data));
    auto thread = std::make_shared<TSendAllDataThread>(transports, TMainThreadInvoker{}, data);
    thread->Now = [] { return 46000.5; };
    thread->SetStatusCallback([&](const StatusReport& r) {
        run.all.push_back(r.Text);
        if (r.Color == clRed)
            run.red.push_back(r.Text);
    });
    run.result = thread->SendAllData();
    fs::current_path(before);
    return run;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// An archive larger than the disk, a container that no longer fits beside
// its archive: neither goes out, the red line names the file and the disk's
// reason, and neither file is left behind (not even yesterday's). The same
// transmission of a machine that fits shows the disk itself works.
TEST(AttachmentOnAFullDisk, ABrokenArchiveIsNeitherSentNorLeftBehind) {
    struct Case {
        const char* name;
        std::size_t payload; // random bytes in the machine's folder
        const char* failing; // the file that cannot be written; nullptr: it fits
    };
    // The disk has 64 KiB; random bytes do not compress.
    const Case cases[] = {
        {"archive larger than the disk", 200000, ".zip"},
        {"container does not fit beside its archive", 40000, ".ezip"},
        {"both fit", 12000, nullptr},
    };
    test::TempDir machines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string machine = machines.Write(std::string(c.name) + "/logs/dump.bin",
                                                   RandomBytes(c.payload, 7));
        test::TempDir data(test::SmallDisk());
        const std::string ezip = data.Write("Cust - Line.ezip", "yesterday's attachment");
        const std::string zip = data.Path("Cust - Line.zip");
        const TransmissionRun run = Transmit(data.Path(), machines.Path(c.name));
        if (!c.failing) {
            EXPECT_EQ(run.result, 0) << Lines(run.all);
            EXPECT_TRUE(run.red.empty()) << Lines(run.all);
            EXPECT_EQ(run.mails, 2) << Lines(run.all); // the recipient and the status server
            EXPECT_GT(fs::file_size(test::U8Path(ezip)), c.payload);
            continue;
        }
        EXPECT_EQ(run.result, -1) << Lines(run.all);
        EXPECT_EQ(run.mails, 0) << Lines(run.all);
        ASSERT_FALSE(run.red.empty()) << Lines(run.all);
        const std::string failing = std::string(c.failing) == ".zip" ? zip : ezip;
        EXPECT_NE(run.red[0].find("\"" + failing + "\""), std::string::npos) << Lines(run.all);
        EXPECT_NE(run.red[0].find(test::DiskFullText()), std::string::npos)
            << Lines(run.all) << "expected: " << test::DiskFullText();
        EXPECT_NE(Lines(run.all).find("An Error occured while creating attachment " + ezip),
                  std::string::npos)
            << Lines(run.all);
        EXPECT_FALSE(data.Exists("Cust - Line.zip"));
        EXPECT_FALSE(data.Exists("Cust - Line.ezip"));
        EXPECT_FALSE(data.Exists("emailToken.txt"));
    }
}

} // namespace
