// A small program for the process tests, built for the OS under test:
//   probe args ...     prints every argument on a line of its own
//   probe cwd          prints the working directory
//   probe cat          copies its input to its output
//   probe exit N TEXT  prints TEXT to standard error and exits with N
//   probe sleep MS     sleeps, then exits with 0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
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
    std::cerr << "usage: probe args|cwd|cat|exit N TEXT|sleep MS\n";
    return 2;
}
