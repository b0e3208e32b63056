#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TMailMessageSource;

// A plain SMTP client conversation, written out command by command so that
// what goes over the wire is exactly what the transports intend: EHLO with a
// HELO fallback, STARTTLS, AUTH LOGIN answered from the EHLO reply, and
// "MAIL FROM:<address>" without the blank some servers refuse.

struct TSmtpTimeouts {
    // A dead or hostile server must not stall the caller for ever: each bound
    // holds whatever the server does, a trickle of lines or of TCP window.
    Poco::Timespan Connect = Poco::Timespan(30, 0);
    // One reply as a whole, from the command to its last line; also the
    // longest wait for the server to take a piece of the message.
    Poco::Timespan Reply = Poco::Timespan(120, 0);
    // The whole conversation, connecting included, ...
    Poco::Timespan Session = Poco::Timespan(600, 0);
    // ... plus one second for every this many bytes of the message, so that a
    // large attachment over a slow line still fits (200 kbit/s).
    std::uint64_t SlowestUploadBytesPerSecond = 25000;
};

// Every failure of the conversation; what() is the text for the user, with the
// server's own reply where there is one.
class TSmtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TSmtpSession {
public:
    // Connects and reads the greeting. Throws TSmtpError.
    TSmtpSession(const std::string& host, unsigned port, const TSmtpTimeouts& timeouts);
    TSmtpSession(const TSmtpSession&) = delete;
    TSmtpSession& operator=(const TSmtpSession&) = delete;
    // Closes the connection; QUIT is the caller's (see Quit).
    ~TSmtpSession();

    // EHLO, and HELO when the server refuses EHLO; remembers the extensions.
    void Hello(const std::string& localName);
    bool Offers(const std::string& extension) const;
    bool OffersAuth(const std::string& mechanism) const;

    // STARTTLS, the handshake with the server's certificate checked against the
    // context's trust store and the host name, then EHLO again.
    void StartTls(Poco::Net::Context::Ptr context, const std::string& localName);
    bool Secure() const { return secure_; }

    void AuthLogin(const std::string& user, const std::string& password);
    // The limit the server announced with SIZE (RFC 1870); 0 when it announced
    // none or no fixed one.
    std::uint64_t SizeLimit() const { return sizeLimit_; }
    // MAIL FROM, with "SIZE=" when the server offers SIZE. A message larger
    // than the server's limit is refused here, before anything of it is sent.
    void MailFrom(const std::string& address, std::uint64_t messageSize);
    void RcptTo(const std::string& address);
    // DATA with the message from source (CR LF line ends), dot-stuffed here
    // piece by piece. When the source fails, the connection is dropped without
    // the final dot, so the server discards the part it got.
    void Data(TMailMessageSource& source);

    // QUIT when the connection is still usable, then close. Never throws.
    void Quit() noexcept;

    // The name to greet with: the local host name when it is a plain domain
    // name, otherwise the address literal of the local end.
    std::string LocalName() const;

private:
    struct Reply {
        int Code = 0;
        std::vector<std::string> Lines; // the text of each line, after the code
        std::string Text;               // all lines, joined by blanks
    };

    using Clock = std::chrono::steady_clock;

    void Send(std::string_view data);
    // limit: the bound for this one reply (the Reply time-out by default).
    Reply Read(const Poco::Timespan* limit = nullptr);
    std::string ReadLine(Clock::time_point replyDeadline, const Poco::Timespan& replyLimit,
                         bool replyStarted);
    // The time left before deadline or the session's end, whichever is first;
    // throws naming the bound that has passed.
    Poco::Timespan Remaining(Clock::time_point deadline, const Poco::Timespan& limit,
                             bool replyStarted);
    [[noreturn]] void TooLarge(std::uint64_t size, const Reply* reply);
    Reply Command(const std::string& line);
    // code below 10 accepts a whole class: 2 takes every 2xx reply.
    Reply Expect(const std::string& line, int code, const std::string& what);
    [[noreturn]] void Refused(const std::string& what, const Reply& reply);
    // Fails when this thread's work was asked to stop (StopCheck.h).
    void StopIfAsked();
    // Ends the conversation: the connection is no longer usable.
    [[noreturn]] void Fail(const std::string& text);

    std::string host_;
    unsigned port_;
    TSmtpTimeouts timeouts_;
    Poco::Net::StreamSocket socket_;
    std::string buffer_;
    bool usable_ = false;
    bool secure_ = false;
    std::set<std::string> extensions_; // upper case keywords
    std::set<std::string> authMechanisms_;
    std::uint64_t sizeLimit_ = 0;
    std::string sender_; // of MAIL FROM, for the refusals that name it later
    Clock::time_point sessionDeadline_;
    Poco::Timespan sessionLimit_; // grows by the allowance for the message
};

// Dot-stuffing for the DATA phase, however the message is cut into pieces.
class TDotStuffer {
public:
    // Appends piece, stuffed, to out.
    void Add(std::string_view piece, std::string& out);
    // Appends the end of the data (a line break first when the message lacks
    // its last one) to out.
    void Finish(std::string& out);

private:
    bool lineStart_ = true;
};

// "69.1 MB", "512.0 kB", "300 bytes": a size as the user reads it.
std::string SizeText(std::uint64_t bytes);

// The TLS settings of a client: the system's trust store, plus the CA
// certificates in extraCAFile when it is not empty. TLS 1.2 or newer.
Poco::Net::Context::Ptr MakeClientTlsContext(const std::string& extraCAFile = {});
