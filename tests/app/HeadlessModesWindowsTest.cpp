// The command-line modes of the console program, emailClient.com, as a Windows
// user runs them (under Wine in the test stage): what stands in place of the
// lock file, outputs of the container commands that are no regular file, and
// where the relay mailer is looked for.
#include "platform/Process.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <windows.h>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;

std::string Native(const char* path) {
    return test::U8String(fs::absolute(test::U8Path(path)).make_preferred());
}

const std::string kProgram = Native(EMAILCLIENT_PROGRAM);

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

platform::ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
    platform::ProcessRequest request;
    request.Program = program;
    request.Arguments = arguments;
    // A run that hangs fails the test instead of holding the suite.
    request.IdleLimitMilliseconds = 60 * 1000;
    platform::ProcessResult run = platform::RunProcess(request);
    EXPECT_TRUE(run.Exited) << run.StartError << run.Output;
    return run;
}

// A single machine whose folder holds a log, for the status server only, sent
// by method (0 machine account, 2 relay) to a port where nobody listens.
std::string WriteSettings(const test::TempDir& dir, int method) {
    dir.Write("machine/run.log", "exposure\r\n");
    dir.Write("data/emailClient.ini",
              "[GENERAL]\r\nCustomer Name=C\r\nSending Method=" + std::to_string(method) +
                  "\r\n[RECIPIENTS]\r\nAddress00 Active=0\r\n"
                  "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=" +
                  dir.Path("machine") +
                  "\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=9\r\nTLS=off\r\n"
                  "[SMTP RELAY SERVER]\r\nServer Name=127.0.0.1:9\r\n"
                  "Alias Sender Address=relay@customer.example\r\n");
    return dir.Path("data") + "\\";
}

// Wine 8 cannot make the links of Windows (CreateSymbolicLinkW does nothing
// there and says it succeeded) and follows a link of the Linux side unseen, or
// shows one to a folder as a folder with a reparse point: the links in place
// of the lock file and of an output are tested natively; here a folder stands
// in the way.

// Whatever stands in place of the lock file is refused, and the run does not
// go on without its lock.
TEST(DataFolderLockWindows, AFolderInPlaceOfTheLockIsRefused) {
    test::TempDir dir;
    const std::string data = WriteSettings(dir, 0);
    const std::string lock = data + "emailClient.lock";
    ASSERT_TRUE(fs::create_directory(lock));
    for (const char* mode : {"--transmit-now", "--transmit-due"}) {
        SCOPED_TRACE(mode);
        const platform::ProcessResult run = RunProgram(kProgram, {"--data-dir", data, mode});
        EXPECT_EQ(run.ExitCode, 1) << run.Output;
        EXPECT_TRUE(Has(run.Output, "the lock file " + lock + " is not a regular file"))
            << run.Output;
        EXPECT_FALSE(Has(run.Output, "Creating Attachment")) << run.Output;
    }
    EXPECT_TRUE(fs::is_directory(lock));
}

void Put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// A ZIP archive of one stored file, laid out as PKWARE's APPNOTE describes
// the format (no tool on this side of the test makes one).
std::string StoredZip(const std::string& name, const std::string& content) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    const auto size = static_cast<std::uint32_t>(content.size());
    std::string zip = "PK\x03\x04";
    Put16(zip, 20);         // version needed
    Put16(zip, 0);          // flags
    Put16(zip, 0);          // stored
    Put16(zip, 0);          // time
    Put16(zip, 0x21);       // date: 1980-01-01
    Put32(zip, crc);
    Put32(zip, size);
    Put32(zip, size);
    Put16(zip, static_cast<unsigned>(name.size()));
    Put16(zip, 0);          // extra field
    zip += name + content;
    const auto directory = static_cast<std::uint32_t>(zip.size());
    zip += "PK\x01\x02";
    Put16(zip, 20);         // made by
    Put16(zip, 20);         // needed
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, 0x21);
    Put32(zip, crc);
    Put32(zip, size);
    Put32(zip, size);
    Put16(zip, static_cast<unsigned>(name.size()));
    Put16(zip, 0);          // extra field
    Put16(zip, 0);          // comment
    Put16(zip, 0);          // disk
    Put16(zip, 0);          // internal attributes
    Put32(zip, 0);          // external attributes
    Put32(zip, 0);          // offset of the local header
    zip += name;
    const auto directorySize = static_cast<std::uint32_t>(zip.size()) - directory;
    zip += "PK\x05\x06";
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, 1);
    Put16(zip, 1);
    Put32(zip, directorySize);
    Put32(zip, directory);
    Put16(zip, 0);
    return zip;
}

// The container commands replace only a regular file: a folder in the
// output's place is refused, with --force too, and stays as it was; what they
// write arrives whole, and a regular file is replaced only with --force.
TEST(ContainerCommandsWindows, AnOutputThatIsNotARegularFileIsNeverReplaced) {
    test::TempDir dir;
    const std::string zipBytes = StoredZip("a.log", std::string(5000, 'x') + "end");
    const std::string zip = dir.Write("a.zip", zipBytes);
    platform::ProcessResult run = RunProgram(kProgram, {"--encode", zip});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    const std::string ezip = dir.Path("a.ezip");
    run = RunProgram(kProgram, {"--decode", ezip, dir.Path("back.zip")});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(dir.Read("back.zip"), zipBytes);
    // A regular file is replaced only when asked to.
    run = RunProgram(kProgram, {"--decode", ezip, dir.Path("back.zip")});
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_TRUE(Has(run.Output, "already exists; use --force")) << run.Output;

    fs::create_directory(dir.Path("folder.out"));
    const std::vector<std::pair<std::string, const char*>> outputs = {
        {"folder.out", "is a folder"},
    };
    for (const auto& [name, says] : outputs) {
        for (const char* force : {"", "--force"}) {
            for (const bool decode : {true, false}) {
                SCOPED_TRACE(name + (decode ? " decode " : " encode ") + force);
                std::vector<std::string> arguments = {decode ? "--decode" : "--encode",
                                                      decode ? ezip : zip, dir.Path(name)};
                if (*force)
                    arguments.push_back(force);
                run = RunProgram(kProgram, arguments);
                EXPECT_EQ(run.ExitCode, 1) << run.Output;
                EXPECT_TRUE(Has(run.Output, std::string("exists and ") + says)) << run.Output;
            }
        }
    }
    EXPECT_TRUE(fs::is_directory(dir.Path("folder.out")));
    for (const auto& entry : fs::directory_iterator(test::U8Path(dir.Path())))
        EXPECT_EQ(test::U8String(entry.path()).find(".part-"), std::string::npos)
            << "temporary file left: " << entry.path();
}

// A program copied to DIR\app\ never runs a mailer planted in
// DIR\lib\emailclient\ (a folder any user may create beside an installation
// in C:\emailClient): only the program's own folder counts.
TEST(RelayMailerWindows, OnlyTheProgramsOwnFolderIsLookedIn) {
    test::TempDir dir;
    const std::string data = WriteSettings(dir, 2);
    fs::create_directories(test::U8Path(dir.Path("app")));
    const std::string program = dir.Path("app\\emailClient.com");
    fs::copy_file(test::U8Path(kProgram), test::U8Path(program));
    const std::string mailer = Native(EMAILCLIENT_STAND_IN_MAILER);
    fs::create_directories(test::U8Path(dir.Path("lib\\emailclient")));
    fs::copy_file(test::U8Path(mailer), test::U8Path(dir.Path("lib\\emailclient\\blat.exe")));

    platform::ProcessResult run = RunProgram(program, {"--data-dir", data, "--transmit-now"});
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_TRUE(Has(run.Output, "BLAT.EXE not found!")) << run.Output;
    EXPECT_FALSE(dir.Exists("data\\mailer.pid")) << "the planted mailer ran";

    // Beside the program the mailer is found and run (here it delivers at once).
    fs::copy_file(test::U8Path(mailer), test::U8Path(dir.Path("app\\blat.exe")));
    ASSERT_TRUE(SetEnvironmentVariableA("EMAILCLIENT_STAND_IN_MS", "0"));
    run = RunProgram(program, {"--data-dir", data, "--transmit-now"});
    SetEnvironmentVariableA("EMAILCLIENT_STAND_IN_MS", nullptr);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(dir.Exists("data\\mailer.pid"));
}

} // namespace
