#pragma once

// The small file system of the full-disk tests (the small_disk fixture of
// tests/CMakeLists.txt mounts it on the Linux side), and what the tests do
// with it: fill it, and name the system's own reason for a full disk.

#include "TempDir.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace test {

// The disk's folder as this program sees it: under Wine on drive Z:. Throws
// when the folder is not on a small disk (its set-up step failed): the tests
// must never fill the ordinary disk.
inline std::filesystem::path SmallDisk() {
    std::string folder = EMAILCLIENT_SMALL_DISK;
#ifdef _WIN32
    folder = "Z:" + folder;
#endif
    const std::filesystem::path disk = U8Path(folder).make_preferred();
    // Wine gives the size of drive Z:, not of the mount: the set-up step marks
    // the disk it mounted instead (the mark goes with the disk).
    if (!std::filesystem::exists(disk / "small-disk.mounted"))
        throw std::runtime_error(folder + " is not the small disk of the tests (see the output "
                                          "of small_disk_mount)");
    return disk;
}

// The system's text for a write that found the disk full, as the platform
// layer puts it into its messages (no closing full stop).
inline std::string DiskFullText() {
#ifdef _WIN32
    std::string text = std::system_category().message(ERROR_DISK_FULL);
#else
    std::string text = std::strerror(ENOSPC);
#endif
    while (!text.empty() && (text.back() == '.' || text.back() == '\r' || text.back() == '\n' ||
                             text.back() == ' '))
        text.pop_back();
    return text;
}

// Fills the disk with files of one page each in folder, then removes enough
// of them to leave leaveFree bytes (a multiple of 4096: the disk counts whole
// pages). Remove the folder to give the room back.
inline void FillDisk(const std::filesystem::path& folder, std::uintmax_t leaveFree) {
    std::filesystem::create_directories(folder);
    const std::string page(4096, 'F');
    int count = 0;
    for (;; ++count) {
        const std::filesystem::path file = folder / std::to_string(count);
        bool whole = false;
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            whole = static_cast<bool>(out.write(page.data(), static_cast<std::streamsize>(page.size())));
            out.close();
            whole = whole && !out.fail();
        }
        if (!whole) {
            std::filesystem::remove(file);
            break;
        }
        if (count == 1024)
            throw std::runtime_error("4 MiB written and the disk is not full: not the small disk");
    }
    for (std::uintmax_t freed = 0; freed < leaveFree && count > 0; freed += page.size())
        std::filesystem::remove(folder / std::to_string(--count));
}

} // namespace test
