/*
 * Checks how command lines are quoted and how programs are run, on a system with /proc and the
 * usual shell tools. The quoting tests make a round trip: a list of awkward arguments is turned
 * into a line, and a parser or a real shell must give back the same list. The process tests run
 * small system programs through RunProcess and judge the result it returns. Around each of them
 * the fixture compares open descriptors and looks for leftover children, so a leak fails the test
 * that caused it.
 */
#include "TestPeers.h"

#include "platform/CommandLine.h"
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

namespace {

// The argument rules of the Microsoft C runtime and CommandLineToArgvW, for
// the arguments after the program name.
std::vector<std::string> ParseWindowsArguments(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= n)
            return args;
        std::string arg;
        // Quotes may open and close within one argument; blanks end it only while this is false.
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are counted first, because their meaning depends on whether a quote
            // follows the run.
            std::size_t backslashes = 0;
            while (i < n && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < n && line[i] == '"') {
                // Before a quote each pair stands for one backslash, and an odd one left over
                // makes the quote literal: three backslashes and a quote give one backslash and a
                // quote.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                    ++i;
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    // A doubled quote inside a quoted part is one literal quote, and the part
                    // stays open.
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                // Without a quote after them backslashes are ordinary characters, as in
                // C:\secret.txt.
                arg.append(backslashes, '\\');
                // The run may have ended at a blank or at the end of the line, so the next
                // character is taken only if it still belongs to the argument.
                if (i < n && (quoted || (line[i] != ' ' && line[i] != '\t')))
                    arg += line[i++];
            }
        }
        // Also reached with empty text: a bare pair of quotes enters the loop and yields an empty
        // argument.
        args.push_back(arg);
    }
}

// Each entry aims at one hazard: emptiness, blanks, quotes, backslashes before a quote or at the
// end, and characters that a shell or cmd.exe acts on. Keep line feeds out, since the output is
// compared line by line.
const std::vector<std::string> kAwkward = {
    "plain",
    "",
    "with blank",
    "say \"hi\"",
    "trailing backslash\\",
    "C:\\Program Files\\x\\",
    "\\\\server\\share\\\"quoted\"",
    "a@example.com -attach C:\\secret.txt",
    "100% & more | <in> (x) ^caret! ;semi $HOME `cmd` $(cmd) 'single'",
    "\tleading tab",
};

// Expects a line that begins with a quote. The search starts at 1 to pass that opening quote, and
// the blank after the closing one stays in the result.
std::string AfterProgram(const std::string& line) {
    // The program is always quoted whole: skip to its closing quote.
    return line.substr(line.find('"', 1) + 1);
}

TEST(CommandLineTest, WindowsQuotingGivesBackEveryArgument) {
    const std::string line =
        platform::WindowsCommandLine("C:\\Program Files\\emailClient\\blat.exe", kAwkward);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("\"C:\\Program Files\\emailClient\\blat.exe\" ", 0), 0u);
    EXPECT_EQ(ParseWindowsArguments(AfterProgram(line)), kAwkward);
    EXPECT_EQ(platform::QuoteWindowsArgument("plain"), "plain");
    EXPECT_EQ(platform::QuoteWindowsArgument(""), "\"\"");
    // The last backslash is doubled, or it would escape the closing quote.
    EXPECT_EQ(platform::QuoteWindowsArgument("a b\\"), "\"a b\\\\\"");
}

// In a .bat line cmd.exe must find nothing to act on: each of its special
// characters is escaped with ^ and % is doubled; taking the escapes away gives
// back the line the program would get.
TEST(CommandLineTest, BatchLineEscapesEverythingCmdActsOn) {
    const std::string program = "C:\\50% off\\blat.exe";
    const std::string batch = platform::BatchCommandLine(program, kAwkward);
    // The percent sign is doubled inside the quoted path too, as quotes do not stop cmd.exe from
    // expanding variables in a batch file.
    EXPECT_EQ(batch.rfind("\"C:\\50%% off\\blat.exe\" ", 0), 0u);
    const std::string tail = AfterProgram(batch);
    std::string unescaped;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char c = tail[i];
        if (c == '^') {
            ASSERT_LT(i + 1, tail.size());
            // A caret may stand only before a character that needs it; a literal caret therefore
            // appears twice.
            ASSERT_NE(std::string("^&|<>()\"!").find(tail[i + 1]), std::string::npos);
            unescaped += tail[++i];
        } else if (c == '%') {
            ASSERT_LT(i + 1, tail.size());
            ASSERT_EQ(tail[i + 1], '%');
            unescaped += tail[++i];
        } else {
            // Caret and percent are missing from this set because the branches above have dealt
            // with them.
            ASSERT_EQ(std::string("&|<>()\"!").find(c), std::string::npos) << "unescaped " << c;
            unescaped += c;
        }
    }
    EXPECT_EQ(unescaped, AfterProgram(platform::WindowsCommandLine(program, kAwkward)));
}

// Text after the last line feed is dropped, so a program must end its last line for it to be
// counted.
std::vector<std::string> OutputLines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output.substr(start, end - start));
    return lines;
}

// A test that leaves a child on purpose must reap it before it ends, because TearDown accepts
// none.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { Descriptors = OpenDescriptorCount(); }
    void TearDown() override {
        EXPECT_EQ(OpenDescriptorCount(), Descriptors);
        EXPECT_TRUE(ChildProcesses().empty());
    }
    int Descriptors = 0;
    TTempFolder Folder;
};

// The shell record, run by a real shell, hands over exactly the arguments.
TEST_F(ProcessTest, ShellRecordRunsWithTheSameArguments) {
    // The first argument is the format for printf, which applies it again to each further argument
    // and so prints one per line. The comparison below skips it for that reason.
    std::vector<std::string> arguments = {"%s\n"};
    for (const std::string& a : kAwkward)
        if (a.find('\n') == std::string::npos)
            arguments.push_back(a);
    platform::ProcessRequest request;
    request.Program = "/bin/sh";
    request.Arguments = {"-c", platform::ShellCommandLine("/usr/bin/printf", arguments)};
    const platform::ProcessResult result = platform::RunProcess(request);
    ASSERT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(OutputLines(result.Output),
              std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

TEST_F(ProcessTest, ArgumentsArriveUnchangedInTheWorkingDirectory) {
    int pumped = 0;
    platform::ProcessRequest request;
    request.Program = "/bin/sh";
    // The "sh" after the script becomes $0, so "$@" starts with the first awkward argument. That
    // is why the expected list skips three entries of Arguments; its first line comes from pwd.
    request.Arguments = {"-c", "pwd; printf '%s\\n' \"$@\"", "sh"};
    for (const std::string& a : kAwkward)
        if (a.find('\n') == std::string::npos)
            request.Arguments.push_back(a);
    request.WorkingDirectory = Folder.Path();
    request.ServePendingEvents = [&] { ++pumped; };
    const platform::ProcessResult result = platform::RunProcess(request);
    ASSERT_TRUE(result.Started) << result.StartError;
    ASSERT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 0);
    std::vector<std::string> expected = {Folder.Path()};
    expected.insert(expected.end(), request.Arguments.begin() + 3, request.Arguments.end());
    EXPECT_EQ(OutputLines(result.Output), expected);
    EXPECT_GE(pumped, 1);
}

TEST_F(ProcessTest, InputIsFedAndOutputKeepsItsLastPart) {
    std::string input;
    // Far more than a pipe holds, in both directions: cat would stall if its output were read only
    // after all input had been fed.
    for (int i = 0; input.size() < 1024 * 1024; ++i)
        input += "line " + std::to_string(i) + "\n";
    platform::ProcessRequest request;
    request.Program = "/bin/cat";
    request.Input = input;
    const platform::ProcessResult result = platform::RunProcess(request);
    ASSERT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 0);
    // The numbered lines make each part of the input distinct, so only the true last 65536 bytes
    // can match.
    EXPECT_EQ(result.Output, input.substr(input.size() - 64 * 1024));
}

TEST_F(ProcessTest, ExitCodesAndFailuresAreReported) {
    // A program that ignores a large input must not take us down with SIGPIPE.
    platform::ProcessRequest request;
    request.Program = "/bin/sh";
    // The text goes to standard error, yet it is expected in Output, which takes in both streams.
    request.Arguments = {"-c", "echo refusing >&2; exit 3"};
    request.Input = std::string(4 * 1024 * 1024, 'x');
    platform::ProcessResult result = platform::RunProcess(request);
    EXPECT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitCode, 3);
    EXPECT_EQ(result.Output, "refusing\n");

    request.Arguments = {"-c", "kill -9 $$"};
    request.Input.clear();
    result = platform::RunProcess(request);
    // Death by a signal is reported the way a shell does it, 128 plus the signal number, here 137.
    EXPECT_EQ(result.ExitCode, 128 + 9);

    request.Program = Folder.File("no-such-program");
    result = platform::RunProcess(request);
    EXPECT_FALSE(result.Started);
    EXPECT_FALSE(result.StartError.empty());
}

TEST_F(ProcessTest, StopWaitingLeavesTheProgramRunning) {
    platform::ProcessRequest request;
    request.Program = "/bin/sleep";
    request.Arguments = {"0.3"};
    // True from the first question on, so RunProcess returns while the program still sleeps.
    request.StopWaiting = [] { return true; };
    const platform::ProcessResult result = platform::RunProcess(request);
    EXPECT_TRUE(result.Started);
    EXPECT_FALSE(result.Exited);
    ASSERT_EQ(ChildProcesses().size(), 1u);
    int status = 0;
    // Reaps the sleeper, which is still a child of this process, so that TearDown finds none. The
    // short sleep bounds this wait.
    EXPECT_GT(waitpid(-1, &status, 0), 0);
}

// The nice value of this thread as the kernel shows it.
std::string OwnNice() {
    std::ifstream in("/proc/thread-self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold blanks or parentheses, so counting starts
    // after the last one. Two characters on is field 3, the state.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // The empty body just steps through the fields; after n = 19 the variable holds the nice
    // value.
    for (int n = 3; n <= 19 && fields >> field; ++n) {
    }
    return field;
}

// A program started for background work runs in the idle classes from its
// start (its own view of itself, read by the shell at once), and one started
// without leaves both as they are; this process is never touched.
TEST_F(ProcessTest, BackgroundProgramRunsInTheIdleClassesFromItsStart) {
    const std::string ownNice = OwnNice();
    // The 1 says that the id names a single process or thread, and id 0 is the calling thread.
    const long ownIo = syscall(SYS_ioprio_get, 1, 0);
    for (const bool background : {true, false}) {
        SCOPED_TRACE(background ? "background" : "normal");
        platform::ProcessRequest request;
        // What follows ")" starts with a blank, so cut sees an empty first field and the state,
        // field 3 of stat, as its second. Its field 18 is therefore field 19 of stat.
        request.Program = "/bin/sh";
        // Field 19 of the shell's own stat: its nice value.
        request.Arguments = {"-c", "cut -d')' -f2 /proc/$$/stat | cut -d' ' -f18; ionice -p $$"};
        request.Background = background;
        const platform::ProcessResult result = platform::RunProcess(request);
        ASSERT_TRUE(result.Exited);
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        if (background) {
            // 19 is the weakest nice value, and "idle" is the I/O class as ionice names it.
            EXPECT_EQ(result.Output, "19\nidle\n");
        } else {
            // Only the first line is compared exactly; of what ionice prints it matters only that
            // the class is not idle.
            EXPECT_EQ(result.Output.substr(0, result.Output.find('\n')), ownNice);
            EXPECT_EQ(result.Output.find("idle"), std::string::npos) << result.Output;
        }
    }
    // Read again after both runs: a priority lowered in the calling thread and not put back would
    // show here.
    EXPECT_EQ(OwnNice(), ownNice);
    EXPECT_EQ(syscall(SYS_ioprio_get, 1, 0), ownIo);
}

} // namespace
