// A small program for the process tests, built for the OS under test:
//   probe args ...     prints every argument on a line of its own
//   probe cwd          prints the working directory
//   probe cat          copies its input to its output
//   probe exit N TEXT  prints TEXT to standard error and exits with N
//   probe sleep MS     sleeps, then exits with 0
//   probe streams      "out" and "more" to standard output, "err" between them
//                      to standard error
//   probe count        prints how many bytes its input held
//   probe drain FILE   reads its input to the end, then creates FILE
//   probe hang FILE    prints 1 to 5 a tenth of a second apart, falls silent
//                      for 3 s, then creates FILE; while silent it adds a
//                      byte to FILE.beat every 50 ms, a sign that it lives
//                      which the program's own pipes do not see
//   probe leave MS     prints "left", starts "probe sleep MS" with its own
//                      output streams and exits at once: the sleeper holds
//                      them open after the program has ended
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <spawn.h>
#endif

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::ios::sync_with_stdio(false);
    if (mode == "args") {
        for (int i = 2; i < argc; ++i)
            std::cout << argv[i] << '\n';
        return 0;
    }
    if (mode == "cwd") {
        const std::u8string cwd = std::filesystem::current_path().u8string();
        std::cout << std::string(cwd.begin(), cwd.end()) << '\n';
        return 0;
    }
    if (mode == "cat") {
#ifdef _WIN32
        // Bytes as they come, without the text mode's CR LF translation.
        _setmode(_fileno(stdin), _O_BINARY);
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
            std::fwrite(buffer, 1, n, stdout);
        return 0;
    }
    if (mode == "exit" && argc > 3) {
        std::cerr << argv[3] << '\n';
        return std::atoi(argv[2]);
    }
    if (mode == "sleep" && argc > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "streams") {
#ifdef _WIN32
        // One write per line: the text mode writes a line's CR apart.
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
#endif
        const auto line = [](std::FILE* stream, const char* text) {
            std::fwrite(text, 1, std::strlen(text), stream);
            std::fflush(stream);
        };
        line(stdout, "out\n");
        line(stderr, "err\n");
        line(stdout, "more\n");
        return 0;
    }
    if (mode == "count" || mode == "drain") {
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        char buffer[4096];
        std::size_t n;
        unsigned long long total = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
            total += n;
        if (mode == "count")
            std::cout << total << '\n';
        else if (argc > 2)
            std::ofstream(argv[2]) << "acted\n";
        return 0;
    }
    if (mode == "hang" && argc > 2) {
        for (int i = 1; i <= 5; ++i) {
            std::cout << i << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int i = 0; i < 60; ++i) {
            std::ofstream(std::string(argv[2]) + ".beat", std::ios::app) << '.';
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ofstream(argv[2]) << "still running\n";
        return 0;
    }
    if (mode == "leave" && argc > 2) {
        std::cout << "left" << std::endl;
#ifdef _WIN32
        std::string command = std::string("\"") + argv[0] + "\" sleep " + argv[2];
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
            return 3;
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
#else
        pid_t child = 0;
        char sleep[] = "sleep";
        char* childArgs[] = {argv[0], sleep, argv[2], nullptr};
        if (posix_spawn(&child, argv[0], nullptr, nullptr, childArgs, nullptr) != 0)
            return 3;
#endif
        return 0;
    }
    std::cerr << "usage: probe args|cwd|cat|exit N TEXT|sleep MS|streams|count|drain FILE|"
                 "hang FILE|leave MS\n";
    return 2;
}
