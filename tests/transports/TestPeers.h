#pragma once

// Real peers for the transport tests: the loopback SMTP server of
// smtp_server.py, a test CA, and checks that a call left nothing behind.

#include <map>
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
    const std::string& Path() const { return _path; }
    std::string File(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// One received message as the server's mail reader saw it.
struct TReceivedMail {
    std::multimap<std::string, std::string> Fields;
    std::string Raw;
    std::string Get(const std::string& key) const; // first value, "" when absent
    std::vector<std::string> All(const std::string& key) const;
};

class TSmtpTestServer {
public:
    // Starts smtp_server.py with the given variant options.
    explicit TSmtpTestServer(const std::vector<std::string>& options = {});
    TSmtpTestServer(const TSmtpTestServer&) = delete;
    TSmtpTestServer& operator=(const TSmtpTestServer&) = delete;
    ~TSmtpTestServer();

    int Port() const { return _port; }
    pid_t Pid() const { return _pid; }
    std::vector<TReceivedMail> Mails() const;
    // The commands of the n-th connection (from 1), waiting until the server
    // saw it closed; "closed" is then the last line.
    std::vector<std::string> Session(int n) const;
    int SessionCount() const;

    static const char* User() { return "machine"; }
    static const char* Password() { return "s3cret pass"; }

private:
    TTempFolder _folder;
    pid_t _pid = -1;
    int _stdin = -1;
    int _port = 0;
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

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
