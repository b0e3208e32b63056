/*
 * Checks the handing of one attachment to a mail program at two levels: TSystemMail over a layer
 * of counting callbacks, and TSystemMail with its default layer against real child processes named
 * by EMAILCLIENT_SENDMAIL. The result is a text in both, and an empty one means delivered. Each
 * test starts with a fresh folder and attachment. The process tests steer the child through
 * environment variables set before the send, and their Send helper compares open descriptors and
 * child processes before and after. The last test calls the composer directly and starts no
 * program.
 */
#include "TestPeers.h"

#include "transports/StopCheck.h"
#include "transports/SystemMailTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A Simple MAPI stand-in that counts what the transport asks of it.
struct FakeMapi {
    // The fields down to Reason are the answers a test chooses; those after them record what the
    // layer was asked.
    bool Installed = true;
    bool HasLibrary = true;
    int EntryFoundOnLookup = 1; // the lookup that finds the entry (1 = the first)
    std::uint32_t Code = 0;
    std::string Reason;

    // Atomic because the test with eight threads may enter the callbacks from several threads at
    // once.
    std::atomic<int> InstalledCalls{0}, LoadCalls{0}, FindCalls{0}, SendCalls{0};
    std::uint32_t Flags = 0;
    std::string Subject, Note, Name, Address, Path;
    std::uint32_t RecipClass = 0, RecipCount = 0, FileCount = 0;
    bool FileNameEmpty = false, OriginatorEmpty = false;
    // Only the addresses of these two count: they serve as handles, and the callbacks check that
    // the same handle comes back.
    int Library = 0, Entry = 0;

    // The callbacks hold this, so the FakeMapi must outlive the TSystemMail built from its layer;
    // the tests therefore declare it first. They read the fields at call time, so a test can
    // change an answer between two sends.
    TSimpleMapiLayer Layer() {
        return TSimpleMapiLayer{[this] {
                                    ++InstalledCalls;
                                    return Installed;
                                },
                                [this]() -> void* {
                                    ++LoadCalls;
                                    // Keeps a load under way long enough for other threads to
                                    // arrive, so that a second load would show in LoadCalls.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                    return HasLibrary ? &Library : nullptr;
                                },
                                [this](void* library) -> void* {
                                    EXPECT_EQ(library, &Library);
                                    // With EntryFoundOnLookup = 2 the first lookup counts to 1 and
                                    // gives null, the second counts to 2 and gives the entry.
                                    return ++FindCalls >= EntryFoundOnLookup ? &Entry : nullptr;
                                },
                                [this](void* entry, platform::MapiMessage& m, std::uint32_t flags) {
                                    EXPECT_EQ(entry, &Entry);
                                    ++SendCalls;
                                    Flags = flags;
                                    // The texts are copied, so the tests can compare them after
                                    // the send without relying on the record's pointers.
                                    Subject = m.lpszSubject;
                                    Note = m.lpszNoteText;
                                    RecipCount = m.nRecipCount;
                                    FileCount = m.nFileCount;
                                    // The first recipient and the first file are read without a
                                    // look at the counts, so this layer suits only sends that
                                    // carry both.
                                    Name = m.lpRecips[0].lpszName;
                                    Address = m.lpRecips[0].lpszAddress;
                                    RecipClass = m.lpRecips[0].ulRecipClass;
                                    Path = m.lpFiles[0].lpszPathName;
                                    // Noted as a flag, because a null pointer cannot be assigned
                                    // to a std::string.
                                    FileNameEmpty = m.lpFiles[0].lpszFileName == nullptr;
                                    OriginatorEmpty = m.lpOriginator == nullptr;
                                    return Code;
                                },
                                [this] { return Reason; },
                                {}};
    }
};

// GoogleTest builds a new fixture object for each test, so no test sees another's files; Folder
// removes the attachment when the object goes.
class SystemMailTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The blanks in the name matter: the path must stay in one piece on its way to the mail
        // program.
        Attachment = Folder.File("Customer - Line 1.ezip");
        WriteWholeFile(Attachment, "container");
    }
    TTempFolder Folder;
    std::string Attachment;
};

// Each code gets its own FakeMapi and TSystemMail, so nothing remembered from one case can decide
// the next.
TEST_F(SystemMailTest, FillsTheRecordsAndMapsEveryCode) {
    // Code 0 must give the empty text. Code 11 has a sentence of its own, while 4 gets the general
    // form with its number in it.
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0, ""},
        {1, "The user canceled one of the dialog boxes!"},
        {2, "One or more unspecified errors occurred!"},
        {11, "The specified attachment was not found!"},
        {14, "A recipient did not appear in the address list!"},
        {21, "A recipient matched more than one of the recipient descriptor structures and "
             "MAPI_DIALOG was not set!"},
        // Codes without a text of their own are failures too.
        {4, "Simple MAPI error 4!"},
        {6, "Simple MAPI error 6!"},
        {23, "Simple MAPI error 23!"},
        {26, "Simple MAPI error 26!"},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        FakeMapi mapi;
        mapi.Code = code;
        TSystemMail mail(mapi.Layer());
        EXPECT_EQ(
            mail.Send(Attachment, "Line 1", "Info\r\nblock", "a@example.com", "a@example.com"),
            text);
        // The record is checked for the failing codes too, since it is filled before the code is
        // known.
        EXPECT_EQ(mapi.Flags, 3u);
        EXPECT_EQ(mapi.Subject, "Line 1");
        EXPECT_EQ(mapi.Note, "Info\r\nblock");
        EXPECT_EQ(mapi.RecipCount, 1u);
        EXPECT_EQ(mapi.RecipClass, platform::MAPI_TO);
        EXPECT_EQ(mapi.Name, "a@example.com");
        // The one address passed in arrives twice: plain as the name, and with the prefix
        // \"SMTP:\" as the address.
        EXPECT_EQ(mapi.Address, "SMTP:a@example.com");
        EXPECT_EQ(mapi.FileCount, 1u);
        EXPECT_EQ(mapi.Path, Attachment);
        EXPECT_TRUE(mapi.FileNameEmpty);
        EXPECT_TRUE(mapi.OriginatorEmpty);
    }
}

// The mail program's own reason follows the code's text; a delivery stays
// silent whatever the program said.
TEST_F(SystemMailTest, TheMailProgramsReasonFollowsTheText) {
    FakeMapi mapi;
    mapi.Reason = "sendmail: fatal: message file too big";
    mapi.Code = 2;
    TSystemMail mail(mapi.Layer());
    EXPECT_EQ(mail.Send(Attachment, "s", "b", "a@example.com", "a@example.com"),
              "One or more unspecified errors occurred! (sendmail: fatal: message file too big)");
    // Reason is still set here, so this send shows that code 0 alone decides on the empty result.
    mapi.Code = 0;
    EXPECT_EQ(mail.Send(Attachment, "s", "b", "a@example.com", "a@example.com"), "");
}

// Code stays 0, so a send that reached the layer would come back as delivered. The text and the
// zero count together show that the file is looked for first.
TEST_F(SystemMailTest, MissingAttachmentIsNotHandedOver) {
    FakeMapi mapi;
    TSystemMail mail(mapi.Layer());
    const std::string missing = Folder.File("missing.ezip");
    EXPECT_EQ(mail.Send(missing, "Line 1", "Body", "a@example.com", "a@example.com"),
              "File \"" + missing + "\" not found!");
    EXPECT_EQ(mapi.SendCalls, 0);
}

// The answer \"not installed\" is remembered by the TSystemMail object: three sends ask once, and
// none goes on to load the library.
TEST_F(SystemMailTest, NotInstalledIsDecidedOnce) {
    FakeMapi mapi;
    mapi.Installed = false;
    TSystemMail mail(mapi.Layer());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mail.Send(Attachment, "Line 1", "Body", "a@example.com", "a@example.com"),
                  "No mail program was found.");
    EXPECT_EQ(mapi.InstalledCalls, 1);
    EXPECT_EQ(mapi.LoadCalls, 0);
    EXPECT_EQ(mapi.SendCalls, 0);
}

// Unlike a missing installation, a failed lookup is not final. The first send looks and finds
// nothing, the second looks again and delivers, and the third uses the entry already found: two
// lookups, one load, two sends.
TEST_F(SystemMailTest, EntryIsLookedUpUntilFound) {
    FakeMapi mapi;
    mapi.EntryFoundOnLookup = 2;
    TSystemMail mail(mapi.Layer());
    EXPECT_EQ(mail.Send(Attachment, "s", "b", "a@example.com", "a@example.com"),
              "No mail program was found.");
    EXPECT_EQ(mail.Send(Attachment, "s", "b", "a@example.com", "a@example.com"), "");
    EXPECT_EQ(mail.Send(Attachment, "s", "b", "a@example.com", "a@example.com"), "");
    EXPECT_EQ(mapi.FindCalls, 2);
    EXPECT_EQ(mapi.LoadCalls, 1);
    EXPECT_EQ(mapi.SendCalls, 2);
}

// All eight threads share one TSystemMail whose library is not loaded yet, so its first use is
// what they compete for. Each must deliver, and the question and the load must still happen once.
TEST_F(SystemMailTest, LibraryIsLoadedOnceWhenThreadsSendTogether) {
    FakeMapi mapi;
    TSystemMail mail(mapi.Layer());
    std::vector<std::thread> threads;
    std::atomic<int> delivered{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (mail.Send(Attachment, "s", "b", "a@example.com", "a@example.com").empty())
                ++delivered;
        });
    // The threads use the locals by reference, so they must be joined before the counters are
    // compared and the locals end.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(delivered, 8);
    EXPECT_EQ(mapi.InstalledCalls, 1);
    EXPECT_EQ(mapi.LoadCalls, 1);
}

TEST(SimpleMapiRegistryTest, OnlyExactlyOneMeansInstalled) {
    using platform::MapiRegistryValueMeansInstalled;
    // The length is given because the conversion from a plain literal would stop at the zero byte;
    // the value must count as \"1\" with its terminator and without it.
    EXPECT_TRUE(MapiRegistryValueMeansInstalled(std::string_view("1\0", 2)));
    EXPECT_TRUE(MapiRegistryValueMeansInstalled("1"));
    // The value is compared as text, not as a number: \"01\" and \"1 \" are refused although both
    // would read as one.
    for (const std::string_view value :
         {std::string_view(""), std::string_view("0"), std::string_view("01"),
          std::string_view("1 "), std::string_view("10"), std::string_view("\0", 1)})
        EXPECT_FALSE(MapiRegistryValueMeansInstalled(value)) << value;
}

// The Linux layer through a real sendmail program: msmtp, configured for the
// loopback server.
class SendmailTest : public SystemMailTest {
protected:
    // The variable names a program, not a command line, so a wrapper script adds the -C option and
    // hands its own arguments on unchanged through \"$@\". The server must already run, as its
    // port is written into the configuration.
    void UseSendmail(const TSmtpTestServer& server) {
        const std::string config = Folder.File("msmtprc");
        WriteWholeFile(config, "defaults\nauth off\ntls off\ntimeout 20\n"
                               "account default\nhost 127.0.0.1\nport " +
                                   std::to_string(server.Port()) + "\nfrom pc@customer.example\n");
        chmod(config.c_str(), 0600);
        const std::string wrapper = Folder.File("sendmail");
        WriteWholeFile(wrapper, "#!/bin/sh\nexec /usr/bin/msmtp -C '" + config + "' \"$@\"\n");
        chmod(wrapper.c_str(), 0700);
        setenv("EMAILCLIENT_SENDMAIL", wrapper.c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole test program; a value left set would send later
        // tests to a file that is gone with its folder.
        unsetenv("EMAILCLIENT_SENDMAIL");
        unsetenv("EMAILCLIENT_SENDMAIL_IDLE_MS");
    }

    // A sendmail of our own making: a shell script.
    void UseScript(const std::string& script) {
        // The same name as the wrapper of UseSendmail, so a test can use only one of the two at a
        // time.
        const std::string path = Folder.File("sendmail");
        WriteWholeFile(path, "#!/bin/sh\n" + script);
        chmod(path.c_str(), 0700);
        setenv("EMAILCLIENT_SENDMAIL", path.c_str(), 1);
    }

    // The counts are compared while mail still exists, so a descriptor or child that the object
    // merely kept would be reported as left behind too.
    std::string Send(const std::string& attachment, const std::string& address) {
        const int descriptors = OpenDescriptorCount();
        const std::vector<pid_t> children = ChildProcesses();
        TSystemMail mail;
        const std::string result =
            mail.Send(attachment, "Line 1", "Info\r\nblock", address, address);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_EQ(ChildProcesses(), children);
        return result;
    }
};

// Permissions do not hold root back, and the tests may run as root: a send of
// an attachment whose mode is mode runs in a child that has given up root.
// The child's result text, or why there is none.
std::string SendUnprivileged(const std::string& attachment, mode_t mode) {
    const std::filesystem::path folder = std::filesystem::path(attachment).parent_path();
    // The child's new user must be able to enter the folder.
    chmod(folder.c_str(), 0755);
    // The mail program and its configuration become the child's own.
    if (geteuid() == 0)
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path() != attachment && chown(entry.path().c_str(), 65534, 65534) != 0)
                return "cannot hand " + entry.path().string() + " over";
    // The attachment was left out of the change of owner above. With mode 0 it is closed to the
    // unprivileged child, whether root owns it or the user running the tests.
    chmod(attachment.c_str(), mode);
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // The group goes first: once setuid has given up root, setgid would no longer be allowed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        TSystemMail mail;
        const std::string result =
            mail.Send(attachment, "Line 1", "Info", "status@example.com", "status@example.com");
        const bool written =
            write(out[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
        // _exit and not exit or return: the child is a copy of the test program and must not run
        // its remaining tests, exit handlers or buffered output a second time.
        _exit(written ? 0 : 4);
    }
    // The parent's own write end must be closed, or the read below would never see the end of the
    // data.
    close(out[1]);
    std::string result;
    char buffer[256];
    // Reading to the end before waiting means that a child with a long text cannot block on a full
    // pipe.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // After a failed fork no write end is left, so the read ends at once, and the test for child <
    // 0 comes before waitpid, which would take -1 as \"any child\".
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "the child failed (3: cannot give up root)";
    return result;
}

TEST_F(SendmailTest, DeliversThroughTheSendmailProgram) {
    TSmtpTestServer server;
    UseSendmail(server);
    std::string bytes;
    // 7 has no common factor with 256, so each run of 256 steps holds every byte value once, zero,
    // CR and LF among them: 0, 7, 14 and so on, with i = 37 giving 3.
    for (int i = 0; i < 5000; ++i)
        bytes += static_cast<char>(i * 7 % 256);
    WriteWholeFile(Attachment, bytes);
    TTempFolder temp;
    // Points temporary files at an empty folder, where a leftover would be seen. The server is
    // made before this, so its own folder lies elsewhere.
    setenv("TMPDIR", temp.Path().c_str(), 1);
    EXPECT_EQ(Send(Attachment, "status@example.com"), "");
    // TearDown does not clear this variable, and the folder it names ends with this test.
    unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));

    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].All("rcpt"), std::vector<std::string>{"status@example.com"});
    // The sender comes from the \"from\" line of the msmtp configuration; Send is given no sender.
    EXPECT_EQ(mails[0].Get("mail-from"), "pc@customer.example");
    EXPECT_EQ(mails[0].All("to-address"), std::vector<std::string>{"status@example.com"});
    EXPECT_EQ(mails[0].Get("subject"), "Line 1");
    EXPECT_EQ(mails[0].Get("mime-version"), "1.0");
    EXPECT_EQ(mails[0].Get("date-valid"), "1");
    // The body went in without a final line break and arrives with one.
    EXPECT_EQ(mails[0].Get("part-text"), "Info\r\nblock\r\n");
    EXPECT_EQ(mails[0].All("part-filename")[1], "Customer - Line 1.ezip");
    EXPECT_EQ(ReadWholeFile(mails[0].Get("part-file")), bytes);
}

TEST_F(SendmailTest, FailuresOfTheMailProgramAreFailures) {
    TSmtpTestServer server({"--reject", "nobody@example.com"});
    UseSendmail(server);
    const std::string refused = Send(Attachment, "nobody@example.com");
    // rfind from position 0 tests for a prefix: the text and the program's name are fixed, the
    // rest is msmtp's own wording.
    EXPECT_EQ(refused.rfind("One or more unspecified errors occurred! (msmtp: ", 0), 0u) << refused;
    // Put into the header as it stands, this address would start a Bcc line of its own.
    EXPECT_EQ(Send(Attachment, "bad address\r\nBcc: x@example.com"),
              "A recipient did not appear in the address list!");
    EXPECT_EQ(SendUnprivileged(Attachment, 0), "The specified attachment could not be open!");
    EXPECT_TRUE(server.Mails().empty());

    // No mail program: named by the variable, and the system's own place.
    setenv("EMAILCLIENT_SENDMAIL", Folder.File("no-sendmail").c_str(), 1);
    EXPECT_EQ(Send(Attachment, "status@example.com"),
              "No mail program was found: looked for " + Folder.File("no-sendmail") +
                  " (named by EMAILCLIENT_SENDMAIL).");
    unsetenv("EMAILCLIENT_SENDMAIL");
    // Tried only where no such program is installed, since otherwise the send would hand a mail to
    // the machine's real mail system.
    if (access("/usr/sbin/sendmail", X_OK) != 0) {
        EXPECT_EQ(Send(Attachment, "status@example.com"),
                  "No mail program was found: looked for /usr/sbin/sendmail.");
    }
}

// The message reaches the program whole, and the program's last line on
// standard error is the reason given: not what it wrote to standard output,
// even after that line.
TEST_F(SendmailTest, TheProgramsLastErrorLineIsTheReason) {
    std::string bytes;
    // The 100000 bytes are more than a Linux pipe holds by default (65536), so the message cannot
    // be written in one go ahead of the reader.
    for (int i = 0; i < 100000; ++i)
        bytes += static_cast<char>(i * 31 % 251);
    WriteWholeFile(Attachment, bytes);
    const std::string copy = Folder.File("received.eml");
    // Two lines go to standard error and two to standard output, the last of them after a pause,
    // so neither the first complaint nor the latest output may be taken as the reason.
    UseScript("cat > '" + copy +
              "'\n"
              "echo 'postdrop: warning: a first complaint' >&2\n"
              "echo 'queued as nothing'\n"
              "echo 'sendmail: fatal: message file too big' >&2\n"
              "sleep 0.2\n"
              "echo 'mail not sent'\n"
              "exit 75\n");
    EXPECT_EQ(Send(Attachment, "status@example.com"),
              "One or more unspecified errors occurred! (sendmail: fatal: message file too big)");
    const std::string received = ReadWholeFile(copy);
    EXPECT_NE(received.find("To: status@example.com\r\n"), std::string::npos);
    // A multipart message ends with the closing boundary, so these four characters show that its
    // last piece arrived.
    EXPECT_EQ(received.substr(received.size() - 4), "--\r\n");
}

// A program that hangs, and what it started, is ended after the idle limit.
TEST_F(SendmailTest, AHangingProgramIsEnded) {
    setenv("EMAILCLIENT_SENDMAIL_IDLE_MS", "300", 1);
    const std::string helper = Folder.File("helper.pid");
    // The script takes the whole mail first, so it hangs in wait and not with the message half
    // read. The helper's id is written before that.
    UseScript("cat > /dev/null\nsleep 60 &\necho $! > '" + helper + "'\nwait\n");
    EXPECT_EQ(Send(Attachment, "status@example.com"),
              "One or more unspecified errors occurred! (" + Folder.File("sendmail") +
                  " showed no sign of progress for 0.3 seconds and was ended)");
    const pid_t sleeper = static_cast<pid_t>(std::stoi(ReadWholeFile(helper)));
    // Killed with its group; it may take its new parent a moment to reap it.
    bool gone = false;
    // At most 500 rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !gone; ++i) {
        const std::string stat = ProcessStat(sleeper);
        // A process that is dead but not yet reaped has the state Z, which follows the bracketed
        // program name in its stat line.
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the helper of the hung program still runs";
}


// A stop (the program is quitting) while the mail program hangs ends it at
// once, with what it started, and the sending fails: it was not finished.
TEST_F(SendmailTest, AStopRequestEndsTheProgramAndWhatItStarted) {
    const std::string own = Folder.File("sendmail.pid");
    const std::string helper = Folder.File("helper.pid");
    // Each id is written under another name and then moved, so a file that exists is complete. The
    // script's own id comes first: once the helper's file is there, both are.
    UseScript("echo $$ > '" + own + ".tmp'; mv '" + own + ".tmp' '" + own +
              "'\n"
              "sleep 60 &\necho $! > '" + helper + ".tmp'; mv '" + helper + ".tmp' '" + helper +
              "'\nwait\n");
    // Asked to stop once the program and its helper run.
    const TScopedStopCheck stop([&] { return std::filesystem::exists(helper); });
    const auto started = std::chrono::steady_clock::now();
    const std::string result = Send(Attachment, "status@example.com");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result, "One or more unspecified errors occurred! (" + Folder.File("sendmail") +
                          " was ended: the sending was stopped)");
    // Far below the 60 seconds the helper sleeps, so the program cannot have ended by itself.
    EXPECT_LT(seconds, 3.0);
    // An ASSERT, because the next line turns the file's content into a number.
    ASSERT_TRUE(std::filesystem::exists(own));
    EXPECT_TRUE(ProcessEnds(static_cast<pid_t>(std::stoi(ReadWholeFile(own)))));
    EXPECT_TRUE(ProcessEnds(static_cast<pid_t>(std::stoi(ReadWholeFile(helper)))))
        << "the helper of the stopped program still runs";
}

} // namespace

// What the sendmail interface cannot take is refused before the mail program
// runs, with the code Simple MAPI gives for the same fault.
TEST_F(SystemMailTest, TheComposerRefusesWhatSendmailCannotTake) {
    // Arrays and not literals, because the record's fields point to writable characters.
    char name[] = "Ann";
    char address[] = "SMTP:ann@example.com";
    char badAddress[] = "no address";
    std::string path = Attachment;
    std::string missing = Folder.File("missing.ezip");
    // An empty name gives the folder's own path with a slash at the end: it exists but is no file.
    std::string folder = Folder.File("");
    struct Case {
        const char* what;
        std::uint32_t recipClass;
        char* address;
        std::uint32_t fileCount;
        std::string* file;
        std::uint32_t code;
    } cases[] = {
        {"one To, one file", platform::MAPI_TO, address, 1, &path, platform::SUCCESS_SUCCESS},
        {"no file", platform::MAPI_TO, address, 0, nullptr, platform::SUCCESS_SUCCESS},
        {"a copy", 2, address, 1, &path, platform::MAPI_E_BAD_RECIPTYPE},
        {"no usable address", platform::MAPI_TO, badAddress, 1, &path,
         platform::MAPI_E_UNKNOWN_RECIPIENT},
        {"two files", platform::MAPI_TO, address, 2, &path, platform::MAPI_E_TOO_MANY_FILES},
        {"missing file", platform::MAPI_TO, address, 1, &missing,
         platform::MAPI_E_ATTACHMENT_NOT_FOUND},
        {"a folder", platform::MAPI_TO, address, 1, &folder,
         platform::MAPI_E_ATTACHMENT_OPEN_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::MapiRecipDesc recipient;
        recipient.ulRecipClass = c.recipClass;
        recipient.lpszName = name;
        recipient.lpszAddress = c.address;
        std::vector<char> filePath;
        platform::MapiFileDesc files[2];
        if (c.file) {
            filePath.assign(c.file->begin(), c.file->end());
            filePath.push_back('\0');
            // Both entries name the same file, so in the case with two files only their number can
            // be the fault.
            files[0].lpszPathName = files[1].lpszPathName = filePath.data();
        }
        char subject[] = "Line 1";
        platform::MapiMessage message;
        message.lpszSubject = subject;
        message.nRecipCount = 1;
        message.lpRecips = &recipient;
        message.nFileCount = c.fileCount;
        message.lpFiles = c.fileCount ? files : nullptr;
        std::unique_ptr<platform::MailBytes> mail;
        EXPECT_EQ(ComposeSystemMail(message, mail), c.code);
        // A mail object is handed out on success and in no other case.
        EXPECT_EQ(mail != nullptr, c.code == platform::SUCCESS_SUCCESS);
        if (!mail)
            continue;
        std::string bytes, piece, error;
        // Next returns false at the end and on a failure alike; only the empty error text shows
        // that the message is whole.
        while (mail->Next(piece, error))
            bytes += piece;
        EXPECT_EQ(error, "");
        EXPECT_NE(bytes.find("ann@example.com"), std::string::npos);
        // The prefix belongs to the Simple MAPI record and must not reach the mail itself.
        EXPECT_EQ(bytes.find("SMTP:"), std::string::npos);
        EXPECT_NE(bytes.find("Subject: Line 1"), std::string::npos);
    }
}
