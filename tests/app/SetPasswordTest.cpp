// The --set-password command and the echo-less terminal input behind it.
#include "app/SetPassword.h"

#include "platform/Terminal.h"
#include "settings/Scrambler.h"
#include "settings/ScramblerKeys.h"
#include "settings/Settings.h"
#include "setup/PasswordHash.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the set-password command in-process with scripted entries and checks its result, its
// messages and the settings file it leaves, then tries the hidden line reader on a pseudo-terminal
// and on a pipe. The fixture hands RunSetPassword a lambda in place of the keyboard and a
// temporary stream for messages. Settings is a global shared with the code under test, so the
// tests clear it before reading a file back. The command is given the .ini path, while the stored
// text is looked for in the .eIni beside it.
class SetPasswordCommand : public testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        ini = dir.Path("emailClient.ini");
        messages = std::tmpfile();
        ASSERT_NE(messages, nullptr);
    }
    void TearDown() override { std::fclose(messages); }

    // Runs the command with the given lines typed at the prompts. A low
    // iteration count keeps the tests quick where the count does not matter.
    int Run(const std::string& which, std::deque<std::string> typed,
            std::uint32_t iterations = 1000) {
        prompts.clear();
        auto reader = [&](const std::string& prompt, std::string& line) {
            prompts.push_back(prompt);
            // An empty queue plays the end of input: with {"second"} the first prompt gets the
            // word and the next one gets false. The prompt is recorded before this check, so
            // unanswered prompts count too.
            if (typed.empty())
                return false;
            line = typed.front();
            typed.pop_front();
            return true;
        };
        return RunSetPassword(ini, which, reader, messages, iterations);
    }

    std::string Messages() {
        std::string text;
        // Returns the messages of all runs since SetUp. Reading through to EOF leaves the stream
        // at its end, where C permits the next run to switch back to writing, so later messages
        // are appended.
        std::rewind(messages);
        for (int c; (c = std::fgetc(messages)) != EOF;)
            text += static_cast<char>(c);
        return text;
    }

    // The settings as the next start reads them.
    TSettings Reloaded() {
        // Back to defaults first; otherwise a key missing from the file could keep the value the
        // command left in memory.
        Settings = TSettings{};
        LoadSettings(ini);
        return Settings;
    }

    test::TempDir dir;
    std::string ini;
    std::FILE* messages = nullptr;
    std::vector<std::string> prompts;
};

TEST_F(SetPasswordCommand, StoresASaltedHashThatOnlyThePasswordMatches) {
    // This run uses the real default count, because the stored text is checked for 200000 below;
    // the second run takes the quick 1000.
    ASSERT_EQ(Run("recipient-unlock", {"Unlock me", "Unlock me"}, DefaultPasswordIterations), 0)
        << Messages();
    EXPECT_EQ(prompts.size(), 2u);
    TSettings s = Reloaded();
    EXPECT_TRUE(PasswordMatches("Unlock me", s.RecipientUnlockHash));
    EXPECT_EQ(s.PartnerAddressHash, "");
    const std::string unlockHash = s.RecipientUnlockHash;

    ASSERT_EQ(Run("partner-address", {"Xq7-secret", "Xq7-secret"}), 0) << Messages();
    s = Reloaded();
    EXPECT_TRUE(PasswordMatches("Xq7-secret", s.PartnerAddressHash));
    EXPECT_EQ(s.RecipientUnlockHash, unlockHash) << "the other one is kept";

    // Neither password is anywhere in the file, scrambled or not.
    const std::string bytes = dir.Read("emailClient.eIni");
    // DescrambleString takes no key argument, so the key has to be set before it is called.
    ScramblerSetKey(ConfigFileKey);
    std::string text;
    DescrambleString(JoinTextLines(bytes), text);
    EXPECT_NE(text.find("[PASSWORDS]\r\nRecipient Unlock=pbkdf2-sha256:200000:"), std::string::npos)
        << text;
    // The raw bytes alone would not reveal a password that had been scrambled along with the rest,
    // hence the search in the descrambled text as well.
    for (const std::string& haystack : {bytes, text})
        for (const char* secret : {"Unlock me", "Xq7-secret"})
            EXPECT_EQ(haystack.find(secret), std::string::npos);
}

TEST_F(SetPasswordCommand, RefusalsChangeNothing) {
    ASSERT_EQ(Run("recipient-unlock", {"first", "first"}), 0);
    const std::string before = Reloaded().RecipientUnlockHash;
    const struct {
        const char* what;
        const char* which;
        std::deque<std::string> typed;
        int result;
        const char* message;
    } cases[] = {
        {"entries differ", "recipient-unlock", {"second", "Second"}, 1, "differ"},
        {"input ends", "recipient-unlock", {"second"}, 1, "no password read"},
        {"unknown name", "recipient", {"second", "second"}, 2, "unknown password 'recipient'"},
    };
    // A password is already stored, so a refusal that wrote something would show up as a changed
    // hash. The unknown name comes with two equal entries, which leaves the name as the sole
    // reason for result 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::fflush(messages);
        EXPECT_EQ(Run(c.which, c.typed), c.result);
        EXPECT_NE(Messages().find(c.message), std::string::npos) << Messages();
        EXPECT_EQ(Reloaded().RecipientUnlockHash, before);
    }
}

TEST_F(SetPasswordCommand, NothingTypedTwiceRemovesThePassword) {
    ASSERT_EQ(Run("partner-address", {"pw", "pw"}), 0);
    ASSERT_FALSE(Reloaded().PartnerAddressHash.empty());
    ASSERT_EQ(Run("partner-address", {"", ""}), 0);
    EXPECT_EQ(Reloaded().PartnerAddressHash, "");
    EXPECT_NE(Messages().find("removed"), std::string::npos);
}

// The typing takes its time; a transmission that another run saved meanwhile
// stays, with every other key, and only the password's key is written.
TEST_F(SetPasswordCommand, WhatAnotherRunSavedWhileThePasswordWasTypedIsKept) {
    dir.Write("emailClient.ini", "[GENERAL]\r\nCustomer Name=Before\r\n");
    LoadSettings(ini);
    const std::string stored = dir.Read("emailClient.eIni");
    // The other run's settings, ready in a folder of their own.
    const std::string other = dir.Path("other/emailClient.ini");
    // "garbled" and "kept" are deliberately not a usable date and hash: they survive if the
    // command leaves other keys' text alone, but could be lost if it wrote parsed settings back.
    dir.Write("other/emailClient.ini",
              "[GENERAL]\r\nCustomer Name=Meanwhile\r\nLast Data Send=garbled\r\n"
              "[PASSWORDS]\r\nPartner Address=kept\r\n");
    LoadSettings(other);
    // Loading the other folder filled Settings with "Meanwhile"; clearing it means that name can
    // reach the result through the copied file alone.
    Settings = TSettings{};
    ASSERT_EQ(dir.Read("emailClient.eIni"), stored);

    std::deque<std::string> typed = {"pw", "pw"};
    auto reader = [&](const std::string&, std::string& line) {
        // Two entries are left just at the first prompt, so the file is swapped once, after the
        // command has started and before it has a password to store.
        if (typed.size() == 2)
            std::filesystem::copy_file(dir.Path("other/emailClient.eIni"),
                                       dir.Path("emailClient.eIni"),
                                       std::filesystem::copy_options::overwrite_existing);
        line = typed.front();
        typed.pop_front();
        return true;
    };
    ASSERT_EQ(RunSetPassword(ini, "recipient-unlock", reader, messages, 1000), 0) << Messages();

    std::string text;
    ScramblerSetKey(ConfigFileKey);
    DescrambleString(JoinTextLines(dir.Read("emailClient.eIni")), text);
    // Equal positions mean the expected block starts at the first "Customer Name", so no older
    // "Before" entry precedes it. The new key follows Partner Address, with the 1000 iterations
    // passed above.
    EXPECT_EQ(text.find("Customer Name=Meanwhile\r\nLast Data Send=garbled\r\n[PASSWORDS]\r\n"
                        "Partner Address=kept\r\nRecipient Unlock=pbkdf2-sha256:1000:"),
              text.find("Customer Name"))
        << text;
    EXPECT_TRUE(PasswordMatches("pw", Reloaded().RecipientUnlockHash));
}

TEST_F(SetPasswordCommand, AFileThatCannotBeWrittenIsReported) {
    // The folder is not created, so saving must fail; the message is expected to name the path.
    ini = dir.Path("no such folder/emailClient.ini");
    EXPECT_EQ(Run("recipient-unlock", {"pw", "pw"}), 1);
    EXPECT_NE(Messages().find("no such folder"), std::string::npos) << Messages();
}

// What the user types at a real terminal is not shown, and the terminal echoes
// again afterwards.
TEST(HiddenLine, TerminalDoesNotEchoTheEntry) {
    int master = -1;
    // The child gets the terminal side as its standard input and output; the parent types and
    // watches through master.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string line;
        const bool ok = platform::ReadHiddenLine("Password: ", line);
        // Report through the terminal what was read.
        std::printf("[%s|%d]\n", line.c_str(), ok ? 1 : 0);
        std::fflush(stdout);
        // Leaves without running the test program's exit handlers in the forked copy; _exit does
        // not flush stdio either, hence the fflush before it.
        _exit(0);
    }
    // Reads what the terminal shows; false when the child has gone or stays
    // silent for long (then the test fails instead of hanging).
    std::string seen;
    auto readMore = [&] {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return false;
        char buffer[256];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<size_t>(n));
        return true;
    };
    // The prompt comes once echo is off.
    bool prompted = false;
    // The prompt may arrive in pieces, so the search covers all output so far. Typing earlier
    // could be echoed by a terminal whose echo is still on.
    while (!(prompted = seen.find("Password: ") != std::string::npos) && readMore()) {
    }
    if (prompted) {
        EXPECT_EQ(write(master, "top secret\n", 11), 11);
    }
    while (readMore()) {
    }
    // Until waitpid collects it, an ended child keeps its process id, so the signal cannot hit
    // another process; a hung child is ended and waitpid returns.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    // Asserted after the clean-up, so a failure leaves no child or descriptor behind.
    ASSERT_TRUE(prompted) << seen;
    EXPECT_NE(seen.find("[top secret|1]"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("top secret\r\n"), std::string::npos) << "echoed: " << seen;
    // The first sighting of the secret must be the one just after the report's "[", which rules
    // out any earlier echo.
    EXPECT_EQ(seen.find("top secret"), seen.find("[top secret|1]") + 1) << seen;
}

TEST(HiddenLine, FromAPipeTheLinesAreReadAsTheyCome) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_EQ(write(fds[1], "one\r\ntwo\nlast", 13), 13);
    // With the write end closed, the reader meets the end of input after "last" instead of
    // blocking.
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    std::string a, b, c, d;
    // Results are kept in variables until standard input is restored, so a failed check cannot
    // leave it redirected. "last" has no line end yet counts as a line; the fourth read finds
    // nothing and gives false.
    const bool ra = platform::ReadHiddenLine("", a);
    const bool rb = platform::ReadHiddenLine("", b);
    const bool rc = platform::ReadHiddenLine("", c);
    const bool rd = platform::ReadHiddenLine("", d);
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    EXPECT_TRUE(ra);
    EXPECT_EQ(a, "one");
    EXPECT_TRUE(rb);
    EXPECT_EQ(b, "two");
    EXPECT_TRUE(rc);
    EXPECT_EQ(c, "last");
    EXPECT_FALSE(rd);
}

} // namespace
