#pragma once

// Real peers for the tests that send mail: the loopback SMTP server of
// smtp_server.py, a test CA, and checks that a call left nothing behind.

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A folder under the system's temporary folder, removed with its contents.
class TTempFolder {
public:
    TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    ~TTempFolder();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One received message as the server's mail reader saw it.
struct TReceivedMail {
    std::multimap<std::string, std::string> Fields;
    std::string Raw;
    std::string Get(const std::string& key) const; // first value, "" when absent
    std::vector<std::string> All(const std::string& key) const;
};

// The options of several server variants, for one server process.
struct TServerVariants {
    std::vector<std::vector<std::string>> List;
};

class TSmtpTestServer {
public:
    // Starts smtp_server.py with the given variant options. The server gets
    // ready in the background: several can start side by side.
    explicit TSmtpTestServer(const std::vector<std::string>& options = {});
    // Several variants in one process, each on its own port; the methods
    // below name the variant by its index.
    explicit TSmtpTestServer(const TServerVariants& variants);
    TSmtpTestServer(const TSmtpTestServer&) = delete;
    TSmtpTestServer& operator=(const TSmtpTestServer&) = delete;
    ~TSmtpTestServer();

    int Port(std::size_t variant = 0) const; // waits until the server listens
    pid_t Pid() const { return pid_; }
    std::vector<TReceivedMail> Mails(std::size_t variant = 0) const;
    // The commands of the n-th connection (from 1), waiting until the server
    // saw it closed; "closed" is then the last line.
    std::vector<std::string> Session(int n, std::size_t variant = 0) const;
    // What the n-th connection's log holds now, without waiting.
    std::vector<std::string> SessionSoFar(int n, std::size_t variant = 0) const;
    int SessionCount(std::size_t variant = 0) const;

    static const char* User() { return "machine"; }
    static const char* Password() { return "s3cret pass"; }

private:
    std::string File(std::size_t variant, const std::string& name) const;

    // Under Wine the server runs on the Linux side, started by smtp_broker.py:
    // the connection to the broker keeps it alive.
    struct TBrokerLink;
    std::unique_ptr<TBrokerLink> broker_;
    TTempFolder folder_;
    std::string outFolder_; // where the server writes
    std::size_t variants_ = 1;
    pid_t pid_ = -1;
    int stdin_ = -1;
    mutable int stdout_ = -1;
    mutable std::vector<int> ports_;
};

// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it,
// made with openssl once per test program.
struct TTestCertificates {
    std::string CAFile;
    std::string CertFile;
    std::string KeyFile;
    std::string OtherNameCertFile; // same key, valid for "other.test" only
};
const TTestCertificates& TestCertificates();

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

// What a call may leave behind.
int OpenDescriptorCount();
std::vector<pid_t> ChildProcesses(); // live or unreaped children of this process
// A child of ChildProcesses(): whether it still runs, and ending it (true
// once it is gone and reaped).
bool ChildRunning(pid_t child);
bool EndChild(pid_t child);
// POSIX: the /proc stat line of a process, empty once it is gone (a process
// that ends while its line is read fails the read); and whether a process is
// gone or a zombie yet to be reaped, waiting up to three seconds for it.
std::string ProcessStat(pid_t pid);
bool ProcessEnds(pid_t pid);

// Runs a call record of the relay transport (LastBLAT_Email.bat) again, as a
// user would by hand in that folder: with the shell on POSIX, as a batch file
// through cmd.exe on Windows. The exit code, -1 when it did not run.
int RunCallRecord(const std::string& folder, const std::string& recordFile);

// A path of the Linux side (the server's folders, the build tree) as this
// program sees it: under Wine on drive Z:.
std::string PeerPath(const std::string& unixPath);

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
