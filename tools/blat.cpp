// blat: the command-line mailer of the relay transport.
//
//   blat <body file> -to <addresses> -f <sender> -server <host[:port]>
//        [-subject <text>] [-attach <file>]
//
// Sends the body file's text, and the attachment when given, over plain SMTP
// to the relay server. Every option takes exactly the one argument after it.
// Exit code 0 when the server took the mail; otherwise a message on standard
// error and a non-zero exit code (1 for a wrong call, 2 for a failed send).

#include "platform/Console.h"
#include "platform/MailDate.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "transports/MailMessage.h"
#include "transports/SmtpSession.h"

#include <Poco/Exception.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// The exit codes carried by TFailure: the first also makes main print the usage.
constexpr int kWrongCall = 1;
constexpr int kSendFailed = 2;

// Thrown by the functions below and caught in main, which turns it into the message and the exit
// code.
struct TFailure {
    int Code;
    std::string Message;
};

const char* const kUsage = "usage: blat <body file> -to <addresses> -f <sender> "
                           "-server <host[:port]> [-subject <text>] [-attach <file>]";

std::string Lower(std::string text) {
    return platform::AsciiLowerCopy(std::move(text));
}

// Returns the options under their lower-case names, so \"-To\" and \"-to\" are the same option and
// giving both is an error.
std::map<std::string, std::string> ReadOptions(const std::vector<std::string>& arguments) {
    static const char* const known[] = {"-to", "-f", "-server", "-subject", "-attach"};
    std::map<std::string, std::string> options;
    for (std::size_t i = 1; i < arguments.size(); i += 2) {
        const std::string name = Lower(arguments[i]);
        if (std::find(std::begin(known), std::end(known), name) == std::end(known))
            throw TFailure{kWrongCall, "unknown option \"" + arguments[i] + "\""};
        if (i + 1 >= arguments.size())
            throw TFailure{kWrongCall, "the option " + name + " needs a value"};
        // emplace keeps the first value and reports the second, so a repeated option is refused
        // instead of silently replacing it.
        if (!options.emplace(name, arguments[i + 1]).second)
            throw TFailure{kWrongCall, "the option " + name + " is given twice"};
    }
    // Send relies on this check when it reads these three with at().
    for (const char* required : {"-to", "-f", "-server"})
        if (!options.count(required))
            throw TFailure{kWrongCall, std::string("the option ") + required + " is missing"};
    return options;
}

// "host", "host:port" or "[IPv6 address]:port".
void ReadServer(const std::string& text, std::string& host, unsigned& port) {
    port = 25;
    host = text;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            throw TFailure{kWrongCall, "the server \"" + text + "\" is no host name"};
        // In \"[::1]:2525\" the bracket closes at 4, so the host is the 3 characters from 1,
        // \"::1\", and the port text starts at 6.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                throw TFailure{kWrongCall, "the server \"" + text + "\" is no host name"};
            portText = text.substr(close + 2);
        }
    } else if (const std::size_t colon = text.rfind(':');
               colon != std::string::npos && text.find(':') == colon) {
        // Reached only when the text has exactly one colon. An IPv6 address without brackets has
        // more and stays whole as the host, with port 25.
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos)
        throw TFailure{kWrongCall, "the server \"" + text + "\" is no host name"};
    // The second test catches \"host:\", whose empty port text would otherwise pass as the default
    // port.
    if (!portText.empty() || text.back() == ':') {
        // At most five digits reach stoul, so it cannot overflow. Any other text becomes 0 and is
        // refused along with a real 0; 70000 fails the upper limit.
        const bool digits = !portText.empty() && portText.size() <= 5 &&
                            portText.find_first_not_of("0123456789") == std::string::npos;
        const unsigned long value = digits ? std::stoul(portText) : 0;
        if (value == 0 || value > 65535)
            throw TFailure{kWrongCall, "the port in \"" + text + "\" is invalid"};
        port = static_cast<unsigned>(value);
    }
}

// Binary mode leaves the line ends as they are in the file. An unreadable file counts as a failed
// send, not as a wrong call.
std::string ReadBody(const std::string& path) {
    std::ifstream in(platform::FsPath(path), std::ios::binary);
    if (!in)
        throw TFailure{kSendFailed, "cannot read the body file \"" + path + "\""};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Arguments, body and attachment are all dealt with before the session is made, so a fault in them
// never leaves a mail half sent.
void Send(const std::vector<std::string>& arguments) {
    // A leading dash means that an option stands where the body file belongs.
    if (arguments.empty() || arguments[0].empty() || arguments[0][0] == '-')
        throw TFailure{kWrongCall, "the body file must come first"};
    const std::map<std::string, std::string> options = ReadOptions(arguments);

    TMailMessage message;
    std::string error;
    std::vector<TMailAddress> senders;
    // The list parser is used for the sender too, so the count must be checked here; error can be
    // empty when the list is valid but holds several addresses.
    if (!ParseAddressList(options.at("-f"), senders, error) || senders.size() != 1)
        throw TFailure{kWrongCall, "the sender \"" + options.at("-f") + "\" is no single address" +
                                       (error.empty() ? "" : ": " + error)};
    message.From = senders.front();
    if (!ParseAddressList(options.at("-to"), message.To, error))
        throw TFailure{kWrongCall, error};
    std::string host;
    unsigned port = 25;
    ReadServer(options.at("-server"), host, port);
    if (options.count("-subject"))
        message.Subject = options.at("-subject");
    if (options.count("-attach")) {
        message.AttachmentPath = options.at("-attach");
        // With an error code the check does not throw: a path that cannot be examined is reported
        // as not found.
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(platform::FsPath(message.AttachmentPath), ignored))
            throw TFailure{kSendFailed,
                           "the attachment \"" + message.AttachmentPath + "\" was not found"};
    }
    message.BodyText = ReadBody(arguments[0]);
    message.Date = platform::MailDateNow();
    // The message streams from the attachment file into the connection.
    TMailMessageSource source;
    // Opened ahead of the session because MailFrom needs the size of the whole message before any
    // of it is sent.
    if (!source.Open(message, error))
        throw TFailure{kSendFailed, error};

    TSmtpSession session(host, port, TSmtpTimeouts{});
    try {
        session.Hello(session.LocalName());
        session.MailFrom(message.From->Address, source.Size());
        // An exception for one recipient skips the rest and Data, so the message then goes to
        // nobody.
        for (const TMailAddress& to : message.To)
            session.RcptTo(to.Address);
        session.Data(source);
    } catch (...) {
        // Ends the session on the failing path as well; the bare throw keeps the exception's type,
        // by which main picks its handler.
        session.Quit();
        throw;
    }
    session.Quit();
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
    try {
        Send(arguments);
        std::cout << "The mail was sent.\n";
        return 0;
    } catch (const TFailure& failure) {
        // The reason goes last: callers show the last line.
        if (failure.Code == kWrongCall)
            std::cerr << kUsage << '\n';
        std::cerr << "blat: " << failure.Message << '\n';
        return failure.Code;
    } catch (const TSmtpError& e) {
        std::cerr << "blat: " << e.what() << '\n';
        return kSendFailed;
    } catch (const Poco::Exception& e) {
        // Must stand before the std::exception handler, which is its base and would catch it
        // first; displayText also carries the detail that what() leaves out.
        std::cerr << "blat: " << e.displayText() << '\n';
        return kSendFailed;
    } catch (const std::exception& e) {
        std::cerr << "blat: " << e.what() << '\n';
        return kSendFailed;
    }
}
