#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// A plain SMTP client conversation, written out command by command so that
// what goes over the wire is exactly what the transports intend: EHLO with a
// HELO fallback, STARTTLS, AUTH LOGIN answered from the EHLO reply, and
// "MAIL FROM:<address>" without the blank some servers refuse.

struct TSmtpTimeouts {
    // A dead server must not stall the caller for ever.
    Poco::Timespan Connect = Poco::Timespan(30, 0);
    Poco::Timespan Reply = Poco::Timespan(120, 0);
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
    bool Secure() const { return _secure; }

    void AuthLogin(const std::string& user, const std::string& password);
    void MailFrom(const std::string& address);
    void RcptTo(const std::string& address);
    // DATA with the message (CR LF line ends), dot-stuffed here.
    void Data(const std::string& message);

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

    void Send(const std::string& line);
    Reply Read();
    std::string ReadLine();
    Reply Command(const std::string& line);
    // code below 10 accepts a whole class: 2 takes every 2xx reply.
    Reply Expect(const std::string& line, int code, const std::string& what);
    [[noreturn]] void Refused(const std::string& what, const Reply& reply);

    std::string _host;
    unsigned _port;
    TSmtpTimeouts _timeouts;
    Poco::Net::StreamSocket _socket;
    std::string _buffer;
    bool _usable = false;
    bool _secure = false;
    std::set<std::string> _extensions; // upper case keywords
    std::set<std::string> _authMechanisms;
};

// The TLS settings of a client: the system's trust store, plus the CA
// certificates in extraCAFile when it is not empty. TLS 1.2 or newer.
Poco::Net::Context::Ptr MakeClientTlsContext(const std::string& extraCAFile = {});
