// Outside programs as the relay transport starts them, on the OS under test:
// a program of this build (ProcessProbe.cpp) stands in for the mailer.
#include "platform/Process.h"

#include "TempDir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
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

// A transmission that is stopped: the program is ended with the wait, at once,
// even while it neither reads its input nor writes.
TEST(RunProcess, AnEndRequestEndsTheProgramAtOnce) {
    platform::ProcessRequest request;
    request.Program = Probe();
    request.Arguments = {"sleep", "60000"};
    request.Input = std::string(1024 * 1024, 'x'); // never read: the writer blocks
    const auto started = std::chrono::steady_clock::now();
    request.EndRequested = [started] {
        return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300);
    };
    const platform::ProcessResult result = platform::RunProcess(request);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(result.Started) << result.StartError;
    EXPECT_TRUE(result.Stopped);
    EXPECT_FALSE(result.Exited);
    EXPECT_LT(seconds, 10.0) << "the program was waited for, not ended";
}

// A program that leaves something running with its output streams: its own
// end is the end of the wait, not the end of what it started.
TEST(RunProcess, AProgramThatLeavesAChildHoldingItsStreamsIsDoneWhenItEnds) {
    platform::ProcessRequest request;
    request.Program = Probe();
    request.Arguments = {"leave", "20000"};
    const auto started = std::chrono::steady_clock::now();
    const platform::ProcessResult result = platform::RunProcess(request);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(result.Exited) << result.StartError;
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(OutputLines(result.Output), std::vector<std::string>{"left"});
    EXPECT_LT(seconds, 12.0) << "the wait lasted as long as the program's child";
}

TEST(RunProcess, StandardErrorIsKeptApartToo) {
    platform::ProcessRequest request;
    request.Program = Probe();
    request.Arguments = {"streams"};
    const platform::ProcessResult result = platform::RunProcess(request);
    ASSERT_TRUE(result.Exited) << result.StartError;
    EXPECT_EQ(OutputLines(result.ErrorOutput), std::vector<std::string>{"err"});
    std::vector<std::string> all = OutputLines(result.Output);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"err", "more", "out"}));
}

// Input from a source arrives whole and in order, however it is cut.
TEST(RunProcess, InputComesPieceByPieceFromItsSource) {
    std::size_t expected = 0;
    int calls = 0;
    platform::ProcessRequest request;
    request.Program = Probe();
    request.Arguments = {"count"};
    request.NextInput = [&](std::string& piece) {
        if (calls == 200)
            return platform::InputStep::End;
        piece.assign(static_cast<std::size_t>(calls * 997 % 70000),
                     static_cast<char>(calls % 3 == 0 ? '\n' : 'a' + calls % 26));
        expected += piece.size();
        ++calls;
        return platform::InputStep::More;
    };
    const platform::ProcessResult result = platform::RunProcess(request);
    ASSERT_TRUE(result.Exited) << result.StartError;
    EXPECT_EQ(result.ExitCode, 0);
    ASSERT_EQ(OutputLines(result.Output).size(), 1u) << result.Output;
    EXPECT_EQ(std::stoull(result.Output), expected);
    EXPECT_FALSE(result.InputAborted);
}

// A failed source ends the program before it sees the end of its input, so it
// never acts on a part of it.
TEST(RunProcess, AnAbortedInputEndsTheProgramUnfinished) {
    test::TempDir folder;
    const std::string marker = folder.Path("acted");
    int calls = 0;
    platform::ProcessRequest request;
    request.Program = Probe();
    request.Arguments = {"drain", marker};
    request.NextInput = [&](std::string& piece) {
        if (++calls > 3)
            return platform::InputStep::Abort;
        piece = "part of the input\n";
        return platform::InputStep::More;
    };
    const platform::ProcessResult result = platform::RunProcess(request);
    EXPECT_TRUE(result.InputAborted);
    EXPECT_FALSE(result.Exited);
    EXPECT_FALSE(folder.Exists("acted"));
}

// A hung program is ended, not left behind: it would have left its marker.
TEST(RunProcess, AProgramWithoutSignOfLifeIsEnded) {
    test::TempDir folder;
    platform::ProcessRequest request;
    request.Program = Probe();
    request.Arguments = {"hang", folder.Path("still-running")};
    request.IdleLimitMilliseconds = 1000;
    const platform::ProcessResult result = platform::RunProcess(request);
    EXPECT_TRUE(result.TimedOut);
    EXPECT_FALSE(result.Exited);
    EXPECT_EQ(OutputLines(result.Output), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    // The probe beats every 50 ms while it lives: the beat stops once it is
    // ended. Waited for up to 5 s, longer than the probe would live.
    const auto beats = [&] {
        std::error_code ignored;
        return std::filesystem::file_size(folder.Path("still-running.beat"), ignored);
    };
    bool stopped = false;
    auto last = beats();
    for (int i = 0; i < 10 && !stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto now = beats();
        stopped = now == last;
        last = now;
    }
    EXPECT_TRUE(stopped) << "the probe still beats";
    EXPECT_FALSE(folder.Exists("still-running"));
}

} // namespace
