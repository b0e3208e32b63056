/*
 * Starts a throwaway IMAP server process for a test and hands out what a client needs to reach it.
 * The constructor writes certificate, password files and configuration into the temporary folder,
 * forks the server and returns only once its port accepts connections. Deliver then puts mail
 * files straight into the Maildir on disk, while Url, Options and the path getters describe the
 * same mailbox to programs that log in. The destructor ends the process before the folder member
 * is destroyed. The calls that change ownership to other users need the rights of root.
 */
#pragma once

// A private Dovecot for the tests: its own configuration, certificate and
// passwd file in a temporary folder, IMAP over TLS on a loopback port,
// started by the test and stopped with it. One user, "status".

#include "TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace receivertest {

// Port 0, left by the zeroed address, makes the kernel choose an unused port at bind; getsockname
// reads the choice back. The socket is closed again, so the number is only a proposal for the
// server that binds it later.
inline int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// True when a TCP connection to the loopback port is accepted; no TLS is spoken and the connection
// is dropped at once.
inline bool Listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

class Dovecot {
public:
    Dovecot() : port_(FreePort()) {
        // The server's processes run as other users (nobody, dovecot, dovenull), who must be able
        // to pass through this folder, hence the mode 0755 below.
        const std::string t = dir_.Path();
        ::chmod(t.c_str(), 0755);
        for (const char* sub : {"run", "state", "home/status/Maildir/new", "home/status/Maildir/cur",
                                "home/status/Maildir/tmp"})
            std::filesystem::create_directories(t + "/" + sub);
        const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + t +
                                    "/key.pem' -out '" + t + "/cert.pem' -days 2 -subj /CN=localhost"
                                    " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
        if (std::system(openssl.c_str()) != 0)
            throw std::runtime_error("openssl could not make the test certificate");
        dir_.Write("passwd", "status:{PLAIN}" + Password() + "\n");
        dir_.Write("password", Password() + "\n");
        // Port 0 switches the unencrypted imap listener off, which leaves imaps on port_. %u is
        // the login name: "status" gets the home folder home/status, whose Maildir was created
        // above.
        dir_.Write("dovecot.conf",
                   "protocols = imap\nlisten = 127.0.0.1\nbase_dir = " + t + "/run\nstate_dir = " + t +
                       "/state\nlog_path = " + t + "/dovecot.log\nssl = required\nssl_cert = <" + t +
                       "/cert.pem\nssl_key = <" + t +
                       "/key.pem\nauth_mechanisms = plain\ndefault_internal_user = dovecot\n"
                       "default_internal_group = dovecot\ndefault_login_user = dovenull\n"
                       "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + t +
                       "/passwd\n}\nuserdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + t +
                       "/home/%u\n}\nmail_location = maildir:~/Maildir\n"
                       "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                       "  inet_listener imaps {\n    port = " + std::to_string(port_) +
                       "\n    ssl = yes\n  }\n}\n");
        Own();
        // All files must be in place by now, as the child reads them on starting. -F keeps the
        // server in the foreground, so pid_ stays the process that the destructor signals and
        // waits for.
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string config = t + "/dovecot.conf";
            ::execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls every 50 ms for at most 20 seconds; after that the server's own log goes into the
        // exception.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Listening(port_)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("Dovecot did not start: " + dir_.Read("dovecot.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Dovecot() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Waiting after the signal reaps the child and keeps the folder in place until the
            // server has ended.
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would signal and wait for the same process a second time.
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    static std::string Password() { return "imap pass 7"; }
    std::string Url(const std::string& folder = "INBOX") const {
        return "imaps://localhost:" + std::to_string(port_) + "/" + folder;
    }
    std::string CaFile() const { return dir_.Path("cert.pem"); }
    std::string KeyFile() const { return dir_.Path("key.pem"); }
    int Port() const { return port_; }
    std::string PasswordFile() const { return dir_.Path("password"); }
    std::string Maildir() const { return dir_.Path("home/status/Maildir"); }
    // Delivers a mail file as the local mail system would.
    void Deliver(const std::string& file) {
        // The mail keeps its file name; copy_file throws if new/ already holds one of that name.
        // The copy belongs to the test's user, so Own must follow before the server can handle it
        // as nobody.
        std::filesystem::copy_file(file, Maildir() + "/new/" + std::filesystem::path(file).filename().string());
        Own();
    }
    // Opens the mailbox in one IMAP session, as a mail system that delivers
    // through Dovecot or any earlier reader would have: Dovecot makes the
    // mailbox's UID list then. Two sessions that open a brand-new Maildir at
    // once may each make one, and Dovecot then changes the mailbox's
    // UIDVALIDITY under them (a run rightly fails on that).
    void OpenMailbox() const {
        const std::string command = "curl -s --cacert '" + CaFile() + "' --user 'status:" + Password() +
                                    "' -X 'STATUS INBOX (UIDVALIDITY)' '" + Url() + "' >/dev/null";
        // Success needs both a good exit code from curl and the UID list on disk, the proof that
        // the server really opened the mailbox.
        if (std::system(command.c_str()) != 0 || !std::filesystem::exists(Maildir() + "/dovecot-uidlist"))
            throw std::runtime_error("the test mailbox could not be opened: " + command);
    }
    // Begins without a blank, so the caller puts one before it.
    std::string Options() const {
        return "--imap " + Url() + " --user status --password-file '" + PasswordFile() + "' --ca-file '" +
               CaFile() + "'";
    }

private:
    // The configuration maps each mail user to nobody:nogroup, so the home tree must belong to
    // that account for mails to be moved.
    void Own() {
        std::system(("chown -R nobody:nogroup '" + dir_.Path("home") + "'").c_str());
    }
    test::TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

} // namespace receivertest
