// POSIX only: the attachment builder under failing writes, made by the write
// fault shim preloaded into a transmission of its own (attachment_child).
#include "../archive/ArchiveTestSupport.h"
#include "archive/EzipContainer.h"
#include "settings/Settings.h"
#include "transmission/SendAllDataThread.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace archive_test;

struct Fault {
    const char* name;
    const char* suffix; // the file whose writes fail
    long long limit;    // -1: no limit
    long long chunk;    // -1: whole writes
    bool closeFails;
    const char* reason; // in the red line; nullptr: the build succeeds
};

struct ChildRun {
    std::string output;
    std::vector<std::string> red;  // texts of the red lines
    std::vector<std::string> mail; // "recipient size"
    std::string result;
};

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

ChildRun RunChild(const Fault& fault, const fs::path& data, const fs::path& machine) {
    std::ostringstream env;
    // An instrumented child takes the shim in front of its sanitizer runtime.
    env << "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0\" LD_PRELOAD="
        << Quote(EMAILCLIENT_FAULT_SHIM) << " EMAILCLIENT_FAULT_SUFFIX=" << Quote(fault.suffix)
        << " EMAILCLIENT_FAULT_LIMIT=" << fault.limit << " EMAILCLIENT_FAULT_CHUNK=" << fault.chunk
        << " EMAILCLIENT_FAULT_CLOSE=" << (fault.closeFails ? "EIO" : "no");
    ChildRun run;
    const int code = Run("cd " + Quote(data.string()) + " && " + env.str() + " " +
                             Quote(EMAILCLIENT_ATTACHMENT_CHILD) + " " +
                             Quote(data.string() + "/") + " " + Quote(machine.string()),
                         &run.output);
    EXPECT_EQ(code, 0) << run.output;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0000ff ", 0) == 0)
            run.red.push_back(line.substr(7));
        else if (line.rfind("mail ", 0) == 0)
            run.mail.push_back(line.substr(5));
        else if (line.rfind("result ", 0) == 0)
            run.result = line.substr(7);
    }
    return run;
}

// What a full disk, a disk that takes a few bytes per write, and a delayed
// write error at the close do to the build: an archive that cannot be
// completed, or a container that cannot be written, never goes out, the red
// line names the file and the system's reason, and neither file is left
// behind (not even yesterday's).
TEST(AttachmentUnderWriteFaults, ABrokenArchiveIsNeitherSentNorLeftBehind) {
    const Fault faults[] = {
        {"full disk after the empty archive", ".zip", 22, -1, false, "No space left on device"},
        {"full disk inside the first entries", ".zip", 4096, -1, false, "No space left on device"},
        {"short writes, then a full disk", ".zip", 200, 7, false, "No space left on device"},
        {"delayed write error at the close", ".zip", -1, -1, true, "Input/output error"},
        {"full disk while encoding", ".ezip", 50000, -1, false, "No space left on device"},
        {"short writes alone", ".zip", -1, 7, false, nullptr},
        {"short writes of the container", ".ezip", -1, 5, false, nullptr},
    };
    TempDir dir;
    const fs::path machine = dir.Path() / "machine";
    WriteFile(machine / "logs" / "run.log", LogText(20000, 1));
    WriteFile(machine / "logs" / "trace.log", LogText(3000, 2));
    WriteFile(machine / "dump.bin", RandomBytes(200000, 3));

    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const fs::path data = dir.Path() / fault.name;
        const fs::path zip = data / "Cust - Line.zip";
        const fs::path ezip = data / "Cust - Line.ezip";
        WriteFile(ezip, "yesterday's attachment");
        const ChildRun run = RunChild(fault, data, machine);
        if (!fault.reason) {
            EXPECT_EQ(run.result, "0") << run.output;
            EXPECT_TRUE(run.red.empty()) << run.output;
            ASSERT_EQ(run.mail.size(), 2u) << run.output;
            const fs::path decoded = dir.Path() / "decoded.zip";
            ASSERT_EQ(DecodeEzipFile(ezip.string(), decoded.string()), 0);
            std::string output;
            EXPECT_EQ(UnzipTest(decoded, &output), 0) << output;
            EXPECT_EQ(ReadArchive(decoded).size(), 5u); // machine/, logs/, three files
            continue;
        }
        EXPECT_EQ(run.result, "-1") << run.output;
        EXPECT_TRUE(run.mail.empty()) << run.output;
        const fs::path failing = std::string(fault.suffix) == ".zip" ? zip : ezip;
        ASSERT_FALSE(run.red.empty()) << run.output;
        EXPECT_NE(run.red[0].find("\"" + failing.string() + "\""), std::string::npos) << run.output;
        EXPECT_NE(run.red[0].find(fault.reason), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("An Error occured while creating attachment " + ezip.string()),
                  std::string::npos)
            << run.output;
        EXPECT_FALSE(fs::exists(zip));
        EXPECT_FALSE(fs::exists(ezip));
        EXPECT_FALSE(fs::exists(data / "emailToken.txt"));
    }
}

} // namespace
