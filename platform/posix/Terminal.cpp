#include "platform/Terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// The terminal's state before echo was switched off, for a signal that ends the
// program while it is off: the shell must not be left without echo.
termios savedTerminal;

extern "C" void RestoreTerminalAndDie(int sig) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

bool ReadHiddenLine(const std::string& prompt, std::string& line) {
    line.clear();
    // Echo goes off before the prompt appears: switching it off drops
    // whatever was typed ahead, and nothing may be typed while it is still on.
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    struct sigaction oldInt {
    }, oldTerm{}, oldHup{};
    if (terminal) {
        struct sigaction restore {};
        restore.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&restore.sa_mask);
        sigaction(SIGINT, &restore, &oldInt);
        sigaction(SIGTERM, &restore, &oldTerm);
        sigaction(SIGHUP, &restore, &oldHup);
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);

    bool gotLineBreak = false;
    for (;;) {
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (c == '\n') {
            gotLineBreak = true;
            break;
        }
        line += c;
    }

    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGHUP, &oldHup, nullptr);
        std::fputs("\n", stderr); // the line break the user typed was not echoed
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return gotLineBreak || !line.empty();
}

} // namespace platform
