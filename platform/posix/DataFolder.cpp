#include "platform/DataFolder.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform {

namespace {

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    // A service started without a login environment still has its account.
    if (const passwd* account = getpwuid(getuid());
        account && account->pw_dir && account->pw_dir[0] == '/')
        return account->pw_dir;
    return {};
}

} // namespace

std::string UserDataFolder() {
    // A relative value is invalid and must be ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        const std::string home = HomeFolder();
        if (home.empty())
            return {};
        base = home + "/.config";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/emailClient/";
}

bool ProgramFolderWritable(const std::string& folder) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        return false;
    const std::string path = real.string() + "/";
    if (path.rfind("/usr/", 0) == 0)
        return false;
    // The write bits mean nothing to root, and ACLs or a read-only mount
    // override them: only creating a file tells.
    std::string probe = path + ".emailClient-probe-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

} // namespace platform
