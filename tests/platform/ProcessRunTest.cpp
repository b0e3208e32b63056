// Outside programs as the relay transport starts them, on the OS under test:
// a program of this build (ProcessProbe.cpp) stands in for the mailer.
#include "platform/Process.h"

#include "TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string Probe() {
    return test::U8String(
        std::filesystem::absolute(test::U8Path(EMAILCLIENT_PROCESS_PROBE)).make_preferred());
}

// Lines without the CR that a Windows program's text output puts before LF.
std::vector<std::string> OutputLines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

TEST(RunProcess, ArgumentsArriveUnchangedInTheWorkingDirectory) {
    const std::vector<std::string> awkward = {
        "plain",          "two words",   "",        "\"quoted\"",           "trailing backslash\\",
        "back\\\\slashes", "tab\there",  "%PATH%",  "a & b | c < d > e ^ f",
    };
    test::TempDir folder;
    int pumped = 0;
    platform::ProcessRequest request;
    request.Program = Probe();
    request.Arguments = {"args"};
    request.Arguments.insert(request.Arguments.end(), awkward.begin(), awkward.end());
    request.ServePendingEvents = [&] { ++pumped; };
    platform::ProcessResult result = platform::RunProcess(request);
    ASSERT_TRUE(result.Started) << result.StartError;
    ASSERT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(OutputLines(result.Output), awkward);
    EXPECT_GE(pumped, 1);

    request.Arguments = {"cwd"};
    request.WorkingDirectory = folder.Path();
    result = platform::RunProcess(request);
    ASSERT_TRUE(result.Exited);
    const std::vector<std::string> lines = OutputLines(result.Output);
    ASSERT_EQ(lines.size(), 1u) << result.Output;
    EXPECT_EQ(std::filesystem::canonical(test::U8Path(lines[0])),
              std::filesystem::canonical(test::U8Path(folder.Path())));
}

TEST(RunProcess, InputIsFedAndOutputKeepsItsLastPart) {
    std::string input;
    for (int i = 0; input.size() < 1024 * 1024; ++i)
        input += "line " + std::to_string(i) + "\n";
    platform::ProcessRequest request;
    request.Program = Probe();
    request.Arguments = {"cat"};
    request.Input = input;
    const platform::ProcessResult result = platform::RunProcess(request);
    ASSERT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Output, input.substr(input.size() - 64 * 1024));
}

TEST(RunProcess, ExitCodesAndFailuresAreReported) {
    platform::ProcessRequest request;
    request.Program = Probe();
    // A program that ignores a large input must not take the caller down.
    request.Input = std::string(4 * 1024 * 1024, 'x');
    for (const int code : {0, 1, 2, 3, 255}) {
        request.Arguments = {"exit", std::to_string(code), "refusing"};
        const platform::ProcessResult result = platform::RunProcess(request);
        EXPECT_TRUE(result.Exited) << code;
        EXPECT_EQ(result.ExitCode, code);
        EXPECT_EQ(OutputLines(result.Output), std::vector<std::string>{"refusing"}) << code;
    }

    test::TempDir folder;
    request.Program = folder.Path(platform::ExecutableFileName("no-such-program"));
    const platform::ProcessResult result = platform::RunProcess(request);
    EXPECT_FALSE(result.Started);
    EXPECT_FALSE(result.StartError.empty());
}

// Shutting down: the wait ends at once and the program is left running; the
// helper threads that feed and read it must not hold the caller.
TEST(RunProcess, StopWaitingLeavesTheProgramRunning) {
    platform::ProcessRequest request;
    request.Program = Probe();
    request.Arguments = {"sleep", "1500"};
    request.Input = std::string(1024 * 1024, 'x'); // never read: the writer blocks
    request.StopWaiting = [] { return true; };
    const platform::ProcessResult result = platform::RunProcess(request);
    EXPECT_TRUE(result.Started) << result.StartError;
    EXPECT_FALSE(result.Exited);
}

} // namespace
