// The data folder rule and the data folder's lock. POSIX-only: the cases
// drop root in a child process (root writes anywhere) and use fork and exec.
#include "TempDir.h"

#include "platform/DataFolder.h"
#include "platform/FileLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX has the program declare this itself. The last lock case passes it to posix_spawnp as the
// environment of the sleep it starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope.
class TEnv {
public:
    // A null value removes the variable for the scope instead of setting it.
    TEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~TEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the cases here pass string
    // literals.
    const char* name_;
    std::string old_;
    // Tells a variable that was set to an empty text from one that was not set; old_ is empty in
    // both cases.
    bool had_ = false;
};

// Runs body in a child that is not root (the write bits bind it), and returns
// its exit code; body's result becomes the code.
int AsUnprivileged(const std::function<int()>& body) {
    // The child works on a copy of the memory: body can read what it captured, but a variable it
    // sets or an expectation that fails in it never reaches the parent. Only the exit code does.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change its
        // group. A run that is not root to begin with skips both calls.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        // _exit runs no destructors of the parent's objects, so the child does not delete the
        // TempDir the parent still uses.
        _exit(body());
    }
    int status = 0;
    // A failed fork or wait, or a child ended by a signal, gives -1, which no exit code (0 to 255)
    // can equal.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A folder tree the unprivileged child can reach.
void OpenToAll(const fs::path& folder) {
    // The mode becomes 0777. A child that dropped root is neither the owner nor in the group, so
    // the bits for others decide what it may do.
    fs::permissions(folder, fs::perms::all);
}

TEST(DataFolder, TheCommandLineFolderWinsAndMustExist) {
    test::TempDir dir;
    fs::create_directories(dir.Path("given"));
    const auto chosen = platform::ChooseDataFolder(dir.Path("given"), dir.Path());
    EXPECT_EQ(chosen.Source, platform::DataFolderSource::CommandLine);
    EXPECT_EQ(chosen.Folder, dir.Path("given") + "/");
    EXPECT_NE(platform::DescribeDataFolder(chosen).find("--data-dir"), std::string::npos);

    // A missing folder on the command line is an error: it is not created, and the choice does not
    // fall back to the program folder, although that one exists.
    const auto missing = platform::ChooseDataFolder(dir.Path("absent"), dir.Path());
    EXPECT_TRUE(missing.Folder.empty());
    EXPECT_NE(missing.Error.find("does not exist"), std::string::npos) << missing.Error;
}

TEST(DataFolder, AWritableProgramFolderKeepsTheDataAndNoProbeFileRemains) {
    test::TempDir dir;
    // The user folder is pointed into the same empty directory, so one made by mistake would show
    // up in the is_empty check below.
    const TEnv xdg("XDG_CONFIG_HOME", dir.Path("xdg").c_str());
    const auto chosen = platform::ChooseDataFolder("", dir.Path("."));
    EXPECT_EQ(chosen.Source, platform::DataFolderSource::ProgramFolder);
    EXPECT_EQ(chosen.Folder, dir.Path());
    EXPECT_TRUE(fs::is_empty(dir.Path())) << "the probe file is gone, no user folder was made";
}

TEST(DataFolder, AReadOnlyProgramFolderSendsTheDataToTheUsersFolderCreatedOnFirstUse) {
    test::TempDir dir;
    OpenToAll(dir.Path());
    fs::create_directories(dir.Path("program"));
    fs::create_directories(dir.Path("home"));
    OpenToAll(dir.Path("home"));
    // Mode 0555: everyone may list and enter the folder, but nobody except root may create a file
    // in it.
    fs::permissions(dir.Path("program"), fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);

    // With XDG_CONFIG_HOME, and without it (HOME/.config), both created with
    // their parents.
    struct Case {
        const char* xdg;
        const char* expected;
    } cases[] = {{"/home/cfg", "/home/cfg/emailClient/"},
                 {nullptr, "/home/.config/emailClient/"},
                 {"relative/ignored", "/home/.config/emailClient/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        // The + 1 skips the leading slash, as dir.Path() already ends with one: "/home/cfg"
        // becomes home/cfg below the temporary folder. The unset and the relative case leave xdg
        // empty, and the child then sets the relative text as it stands.
        const std::string xdg = c.xdg && c.xdg[0] == '/' ? dir.Path() + (c.xdg + 1) : "";
        const std::string expected = dir.Path() + (c.expected + 1);
        // HOME and XDG_CONFIG_HOME change in the child only, so nothing has to be restored here.
        // The checks return codes because an expectation failing in the child would go unnoticed.
        const int code = AsUnprivileged([&] {
            setenv("HOME", dir.Path("home").c_str(), 1);
            if (!c.xdg)
                unsetenv("XDG_CONFIG_HOME");
            else
                setenv("XDG_CONFIG_HOME", xdg.empty() ? c.xdg : xdg.c_str(), 1);
            if (platform::ProgramFolderWritable(dir.Path("program")))
                return 1;
            const auto chosen = platform::ChooseDataFolder("", dir.Path("program"));
            if (chosen.Source != platform::DataFolderSource::UserFolder)
                return 2;
            if (chosen.Folder != expected)
                return 3;
            return fs::is_directory(expected) ? 0 : 4;
        });
        EXPECT_EQ(code, 0) << "1: probe said writable, 2: wrong source, 3: wrong folder, "
                              "4: not created, 99: cannot drop root";
        // The second and third case expect the same folder. Without this removal the third would
        // find the one made by the second and prove nothing about creation.
        fs::remove_all(dir.Path("home/cfg"));
        fs::remove_all(dir.Path("home/.config"));
    }
    EXPECT_TRUE(fs::is_empty(dir.Path("program")));
}

TEST(DataFolder, AUserFolderThatCannotBeMadeIsReportedNotUsed) {
    test::TempDir dir;
    // No folder can be made below a regular file, not even by root, so the case holds for
    // whichever user runs it.
    dir.Write("blocked", "a file where the folder should go");
    const TEnv xdg("XDG_CONFIG_HOME", dir.Path("blocked").c_str());
    // /usr counts as not writable whoever runs the program.
    const auto chosen = platform::ChooseDataFolder("", "/usr/bin/");
    EXPECT_EQ(chosen.Source, platform::DataFolderSource::UserFolder);
    EXPECT_TRUE(chosen.Folder.empty());
    EXPECT_NE(chosen.Error.find(dir.Path("blocked")), std::string::npos) << chosen.Error;
}

TEST(DataFolder, PackageFoldersAreNeverTheDataFolderEvenForRoot) {
    EXPECT_FALSE(platform::ProgramFolderWritable("/usr/bin/"));
    EXPECT_FALSE(platform::ProgramFolderWritable("/usr/local/bin"));
    test::TempDir dir;
    const TEnv xdg("XDG_CONFIG_HOME", dir.Path("cfg").c_str());
    // The false asks for the choice without creating the folder; the path is still filled in.
    const auto hint = platform::ChooseDataFolder("", "/usr/bin/", false);
    EXPECT_EQ(hint.Folder, dir.Path("cfg") + "/emailClient/");
    EXPECT_FALSE(fs::exists(dir.Path("cfg"))) << "asking without create makes nothing";
}

TEST(FileLock, OneHolderAtATimeAndTheOthersReadItsNote) {
    test::TempDir dir;
    const std::string path = dir.Path("emailClient.lock");
    platform::FileLock first;
    platform::FileLock second;
    ASSERT_EQ(first.TryAcquire(path, "tray\nthe tray client (process 1)"),
              platform::FileLock::Result::Acquired);
    // Both objects live in one process, so a lock that belongs to the process as a whole, like a
    // POSIX record lock, would let the second one in. The note is read after this attempt to show
    // that a refused holder does not overwrite it.
    EXPECT_EQ(second.TryAcquire(path, "other"), platform::FileLock::Result::Busy);
    EXPECT_EQ(platform::ReadLockNote(path), "tray\nthe tray client (process 1)");
    first.Release();
    EXPECT_EQ(platform::ReadLockNote(path), "") << "a released lock leaves no note";
    EXPECT_EQ(second.TryAcquire(path, "other"), platform::FileLock::Result::Acquired);
    EXPECT_EQ(platform::ReadLockNote(path), "other");
}

TEST(FileLock, AFolderWithoutWriteAccessCannotHoldTheLock) {
    test::TempDir dir;
    OpenToAll(dir.Path());
    fs::create_directories(dir.Path("readonly"));
    fs::permissions(dir.Path("readonly"), fs::perms::owner_read | fs::perms::owner_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    const int code = AsUnprivileged([&] {
        platform::FileLock lock;
        const auto result = lock.TryAcquire(dir.Path("readonly/emailClient.lock"), "x");
        // The first letter is left out so that "Permission" and "permission" both match.
        return result == platform::FileLock::Result::Failed &&
                       lock.Error().find("ermission") != std::string::npos
                   ? 0
                   : 1;
    });
    EXPECT_EQ(code, 0) << "99: cannot drop root";
}

TEST(FileLock, TheLockEndsWithItsHolderEvenWhenAProgramItStartedLivesOn) {
    test::TempDir dir;
    const std::string path = dir.Path("emailClient.lock");

    // A holder that starts a long-running program (as the relay mailer is)
    // and is then killed without a chance to clean up.
    int ready[2];
    // The pipe carries the process id of the sleeper and also tells the parent that the lock has
    // been taken.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        platform::FileLock lock;
        pid_t sleeper = -1;
        const char* argv[] = {"sleep", "30", nullptr};
        // A failure is sent as -1, so the parent stops at its ASSERT_GT instead of testing a lock
        // that nobody holds.
        if (lock.TryAcquire(path, "child") != platform::FileLock::Result::Acquired ||
            posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) !=
                0)
            sleeper = -1;
        if (write(ready[1], &sleeper, sizeof sleeper) != sizeof sleeper)
            _exit(1);
        // Keeps the lock object alive, and the lock with it, until the parent kills this process.
        pause();
        _exit(0);
    }
    pid_t sleeper = -1;
    // Blocks until the child has written, so the Busy check below cannot run before the child
    // holds the lock.
    ASSERT_EQ(read(ready[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    close(ready[0]);
    close(ready[1]);
    ASSERT_GT(sleeper, 0);
    platform::FileLock lock;
    EXPECT_EQ(lock.TryAcquire(path, "me"), platform::FileLock::Result::Busy);
    // SIGKILL runs no destructor, so only the system's closing of the dead process's descriptors
    // can free the lock.
    kill(holder, SIGKILL);
    int status = 0;
    // kill returns before the process is gone; waiting makes sure its descriptors are closed
    // before the next attempt.
    waitpid(holder, &status, 0);
    EXPECT_EQ(lock.TryAcquire(path, "me"), platform::FileLock::Result::Acquired)
        << "the started program must not have inherited the lock";
    kill(sleeper, SIGKILL);
}

} // namespace
