// The tray client as the real program, offscreen, on a data folder whose lock
// another copy holds: a tray client keeps it out, a command-line run is
// waited for. POSIX-only (posix_spawn).
#include "Eventually.h"
#include "TempDir.h"
#include "TrayClientProcess.h"

#include "app/DataFolderLock.h"
#include "platform/Clock.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A tray client of this build on the data folder, its standard error in a
// file; ended (and waited for) when the test is done with it.
class TTrayClient {
public:
    TTrayClient(const test::TempDir& dir, const std::string& data) : dir_(dir) {
        EXPECT_EQ(apptest::SpawnTrayClient(data, dir.Path("stderr.txt"), &pid_), 0);
    }
    ~TTrayClient() {
        if (pid_ <= 0 || Ended())
            return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::string Errors() const { return dir_.Read("stderr.txt"); }
    bool Ended() {
        int status = 0;
        return pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_;
    }

private:
    const test::TempDir& dir_;
    pid_t pid_ = -1;
};

using test::Eventually;

// Nothing due: a tray client that starts only shows its window's log.
std::string DataFolder(const test::TempDir& dir) {
    const std::string data = dir.Path("data") + "/";
    std::filesystem::create_directories(data);
    LoadSettings(data + "emailClient.ini");
    Settings.LastDataSend = platform::Now() - 0.5;
    SaveSettings();
    return data;
}

bool LogStarted(const test::TempDir& dir) {
    return Has(dir.Read("data/emailClient.log"), " STARTED ---------------");
}

TEST(TrayClientLock, ASecondTrayClientGivesWayToTheFirst) {
    test::TempDir dir;
    const std::string data = DataFolder(dir);
    platform::FileLock first;
    ASSERT_EQ(LockDataFolder(first, data, TLockRole::TrayClient, TLockWait::GiveUp, nullptr).Result,
              TLockOutcome::Held);

    TTrayClient second(dir, data);
    const std::string says = "emailClient is already running for the data folder " + data +
                             ": the tray client (process " + std::to_string(getpid()) + ")";
    EXPECT_TRUE(Eventually([&] { return Has(second.Errors(), says); })) << second.Errors();
    EXPECT_FALSE(LogStarted(dir)) << "the second tray client started work";
}

TEST(TrayClientLock, ATrayClientWaitsForACommandLineRunThenStarts) {
    test::TempDir dir;
    const std::string data = DataFolder(dir);
    auto run = std::make_unique<platform::FileLock>();
    ASSERT_EQ(LockDataFolder(*run, data, TLockRole::Headless, TLockWait::GiveUp, nullptr).Result,
              TLockOutcome::Held);

    TTrayClient tray(dir, data);
    EXPECT_TRUE(Eventually([&] {
        return Has(tray.Errors(), "Waiting for emailClient from the command line (process " +
                                      std::to_string(getpid()) + ")");
    })) << tray.Errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(tray.Ended()) << tray.Errors();
    EXPECT_FALSE(LogStarted(dir)) << "started while the folder was held";

    run.reset();
    EXPECT_TRUE(Eventually([&] { return LogStarted(dir); })) << tray.Errors();
    EXPECT_FALSE(tray.Ended()) << tray.Errors();
}

} // namespace
