// The real program, ended by the session while its transmission hangs on a
// mail server that never answers.
#include "TempDir.h"
#include "TrayClientProcess.h"

#include "platform/Clock.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Takes connections into its backlog and never says a word.
class TSilentListener {
public:
    TSilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on the loopback address");
        port_ = ntohs(address.sin_port);
    }
    ~TSilentListener() {
        if (client_ >= 0)
            close(client_);
        close(fd_);
    }
    int Port() const { return port_; }
    // True once a client connected within timeoutMs.
    bool AwaitClient(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        client_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }

private:
    int fd_ = -1;
    int client_ = -1;
    int port_ = 0;
};

TEST(TrayClientProcess, TheSessionEndDuringABlockedTransmissionEndsTheProcess) {
    test::TempDir dir;
    const std::string data = dir.Path("data") + "/";
    std::filesystem::create_directories(data);
    TSilentListener server;

    // A day and more since the last transmission: it starts at once.
    LoadSettings(data + "emailClient.ini");
    Settings.LastDataSend = platform::Now() - 2;
    Settings.SendingMethod = MachineAccount;
    Settings.ClientType = SingleMachineClient;
    Settings.MachineAccountCFG = {"127.0.0.1", server.Port(), "", "", "off"};
    SaveSettings();

    pid_t pid = -1;
    ASSERT_EQ(apptest::SpawnTrayClient(data, dir.Path("stderr.txt"), &pid), 0);

    const bool connected = server.AwaitClient(60000);
    if (connected) {
        std::filesystem::remove(data + "emailClient.eIni");
        kill(pid, SIGTERM);
    }
    // The bound is the program's; this is only a safety net for the test.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 600 && ended == 0; ++i) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(connected) << "the transmission never reached the server";
    ASSERT_NE(ended, 0) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(dir.Exists("data/emailClient.eIni")) << "the settings were saved";
    // The stop reaches the connection to the silent server: the thread ends
    // in time and says why in the log.
    EXPECT_EQ(dir.Read("stderr.txt").find("the transmission thread did not end in time"),
              std::string::npos)
        << dir.Read("stderr.txt");
    EXPECT_NE(dir.Read("data/emailClient.log").find("The transmission was stopped"),
              std::string::npos)
        << dir.Read("data/emailClient.log");
    EXPECT_NE(dir.Read("data/emailClient.log").find("Creating Attachment for "), std::string::npos);
}

} // namespace
