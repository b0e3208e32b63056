/*
 * Gives each test a folder of its own below the system's temporary folder and removes it with its
 * content afterwards. The helpers write, read and date files through the standard library alone,
 * so they do not lean on the code under test.
 */
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>

// A scratch folder for the file system tests of every OS.
class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps test runs that overlap out of each other's folders.
        dir_ = std::filesystem::temp_directory_path() /
               ("filesystem-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code remove_all reports instead of throwing, so a leftover file does not
        // fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void Write(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the caller goes on.
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The file's modification time as a local calendar time.
    static void SetLocalWriteTime(const std::filesystem::path& path, int year, int month, int day,
                                  int hour, int minute, int second) {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        // A negative value lets mktime work out whether daylight saving time applies on that date.
        local.tm_isdst = -1;
        std::filesystem::last_write_time(
            path, std::chrono::file_clock::from_sys(
                      std::chrono::system_clock::from_time_t(std::mktime(&local))));
    }
    std::filesystem::path dir_;
};

