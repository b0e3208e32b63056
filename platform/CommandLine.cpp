#include "platform/CommandLine.h"

#include <string_view>

namespace platform {

std::string QuoteWindowsArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
        return argument;
    // Backslashes are literal unless a double quote follows them; then they
    // escape each other, and one more escapes the quote.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    // The closing quote must not be escaped by trailing backslashes.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string WindowsCommandLine(const std::string& program,
                               const std::vector<std::string>& arguments) {
    // The program name is parsed without backslash escapes, and a path cannot
    // hold a double quote: quoting it whole is enough.
    std::string line = "\"" + program + "\"";
    for (const std::string& argument : arguments)
        line += " " + QuoteWindowsArgument(argument);
    return line;
}

std::string BatchCommandLine(const std::string& program,
                             const std::vector<std::string>& arguments) {
    std::string line = "\"";
    for (char c : program) {
        if (c == '%')
            line += '%';
        line += c;
    }
    line += "\"";
    for (const std::string& argument : arguments) {
        line += ' ';
        for (char c : QuoteWindowsArgument(argument)) {
            if (c == '%')
                line += '%';
            else if (std::string_view("^&|<>()\"!").find(c) != std::string_view::npos)
                line += '^';
            line += c;
        }
    }
    return line;
}

std::string ShellCommandLine(const std::string& program,
                             const std::vector<std::string>& arguments) {
    auto word = [](const std::string& text) {
        const bool plain =
            !text.empty() &&
            text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789_@%+=:,./-") == std::string::npos;
        if (plain)
            return text;
        std::string out = "'";
        for (char c : text) {
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        return out + "'";
    };
    std::string line = word(program);
    for (const std::string& argument : arguments)
        line += " " + word(argument);
    return line;
}

} // namespace platform
