#include "transports/SmtpSession.h"

#include "transports/LoginRefusal.h"
#include "transports/MailMessage.h"
#include "transports/StopCheck.h"

#include "platform/Text.h"
#include "platform/TrustedRoots.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/Net.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketDefs.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

constexpr std::size_t kLongestReplyLine = 8192;
constexpr std::size_t kMostReplyLines = 1000;
// How long one wait on the socket lasts at most, so that a request to stop is
// seen while the server is silent or takes no data.
const Poco::Timespan kStopLook(0, 100000);

Poco::Timespan Slice(const Poco::Timespan& left) {
    return left < kStopLook ? left : kStopLook;
}

std::string Upper(std::string text) {
    return platform::AsciiUpperCopy(std::move(text));
}

std::string Seconds(const Poco::Timespan& span) {
    const double seconds = static_cast<double>(span.totalMilliseconds()) / 1000.0;
    std::ostringstream out;
    out << seconds;
    return out.str();
}

bool IsPlainDomain(const std::string& name) {
    return !name.empty() && name.size() <= 253 &&
           std::all_of(name.begin(), name.end(),
                       [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                                  c == '.';
                       }) &&
           name.front() != '.' && name.front() != '-' && name.back() != '.' && name.back() != '-';
}

std::vector<Poco::Net::IPAddress> AddressesOf(const std::string& host) {
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host, literal))
        return {literal};
    const Poco::Net::HostEntry entry = Poco::Net::DNS::hostByName(host);
    return entry.addresses();
}

// The reason OpenSSL gave for refusing the server's certificate, so the user
// reads "certificate has expired" rather than a bare handshake failure.
thread_local std::string CertificateProblem;

int NoteCertificateProblem(int ok, X509_STORE_CTX* store) {
    if (!ok && CertificateProblem.empty())
        CertificateProblem = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return ok;
}

} // namespace

TSmtpSession::TSmtpSession(const std::string& host, unsigned port, const TSmtpTimeouts& timeouts)
    : host_(host), port_(port), timeouts_(timeouts),
      sessionDeadline_(Clock::now() +
                       std::chrono::microseconds(timeouts.Session.totalMicroseconds())),
      sessionLimit_(timeouts.Session) {
    // A static Poco leaves starting Windows' socket library to the program;
    // elsewhere the call does nothing.
    static std::once_flag network;
    std::call_once(network, [] { Poco::Net::initializeNetwork(); });
    const std::string where = host + ":" + std::to_string(port);
    if (host.empty())
        throw TSmtpError("No mail server is set.");
    if (port == 0 || port > 65535)
        throw TSmtpError("The port of the mail server " + where + " is invalid.");
    std::vector<Poco::Net::IPAddress> addresses;
    try {
        addresses = AddressesOf(host);
    } catch (const Poco::Exception& e) {
        throw TSmtpError("The mail server \"" + host + "\" cannot be found: " + e.displayText());
    }
    if (addresses.empty())
        throw TSmtpError("The mail server \"" + host + "\" has no address.");
    std::string lastError;
    bool connected = false;
    for (const Poco::Net::IPAddress& address : addresses) {
        try {
            Poco::Net::StreamSocket socket;
            socket.connect(Poco::Net::SocketAddress(address, static_cast<Poco::UInt16>(port)),
                           timeouts_.Connect);
            socket_ = socket;
            connected = true;
            break;
        } catch (const Poco::TimeoutException&) {
            lastError = "no answer within " + Seconds(timeouts_.Connect) + " seconds";
        } catch (const Poco::Exception& e) {
            lastError = e.displayText();
        }
    }
    if (!connected)
        throw TSmtpError("Cannot connect to the mail server " + where + ": " + lastError + ".");
    try {
        socket_.setNoDelay(true);
    } catch (const Poco::Exception& e) {
        throw TSmtpError("Cannot connect to the mail server " + where + ": " + e.displayText());
    }
    usable_ = true;
    const Reply greeting = Read();
    if (greeting.Code != 220)
        Refused("The mail server " + where + " refused the connection", greeting);
}

TSmtpSession::~TSmtpSession() {
    try {
        socket_.close();
    } catch (...) {
    }
}

Poco::Timespan TSmtpSession::Remaining(Clock::time_point deadline, const Poco::Timespan& limit,
                                       bool replyStarted) {
    const Clock::time_point now = Clock::now();
    if (now >= sessionDeadline_) {
        Fail("The conversation with the mail server took longer than " + Seconds(sessionLimit_) +
             " seconds (the limit for one session).");
    }
    if (now >= deadline) {
        Fail(std::string("The mail server did not ") +
             (replyStarted ? "complete its reply" : "answer") + " within " + Seconds(limit) +
             " seconds (the limit for one reply).");
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        std::min(deadline, sessionDeadline_) - now);
    // A zero time-out would mean none at all.
    return Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(left.count(), 1000));
}

namespace {

// The socket does not block while it lives. A write that waits inside the
// kernel and then gives up at a send time-out hides how much of the piece
// went out (the socket layer's own loop drops the count), and the piece would
// go out again from its start: the server would get bytes twice. A
// non-blocking write takes what fits and says how much that was.
class TNonBlockingWrites {
public:
    explicit TNonBlockingWrites(Poco::Net::StreamSocket& socket) : socket_(socket) {
        socket_.setBlocking(false);
    }
    ~TNonBlockingWrites() {
        try {
            socket_.setBlocking(true);
        } catch (...) {
            // The next read then fails and says so.
        }
    }
    TNonBlockingWrites(const TNonBlockingWrites&) = delete;
    TNonBlockingWrites& operator=(const TNonBlockingWrites&) = delete;

private:
    Poco::Net::StreamSocket& socket_;
};

} // namespace

void TSmtpSession::Send(std::string_view data) {
    if (!usable_)
        throw TSmtpError("The connection to the mail server is closed.");
    TNonBlockingWrites nonBlocking(socket_);
    std::size_t sent = 0;
    while (sent < data.size()) {
        // The server must take each piece within the reply time-out. The
        // piece's start and length stay the same until it is taken: TLS
        // continues a write it could not finish only from the same buffer.
        const Clock::time_point deadline =
            Clock::now() + std::chrono::microseconds(timeouts_.Reply.totalMicroseconds());
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 16));
        int n = 0;
        for (;;) {
            StopIfAsked();
            bool wantRead = false;
            try {
                n = socket_.sendBytes(data.data() + sent, chunk);
                if (n > 0)
                    break;
                if (n == 0)
                    Fail("The mail server closed the connection.");
                // Negative only from TLS: it has to read or write first.
                wantRead = n == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ;
            } catch (const TSmtpError&) {
                throw;
            } catch (const Poco::TimeoutException&) {
                // TLS found the socket full: the same as "would block".
            } catch (const Poco::Exception& e) {
                if (e.code() != POCO_EWOULDBLOCK && e.code() != POCO_EAGAIN)
                    Fail("The connection to the mail server broke: " + e.displayText());
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline && now < sessionDeadline_) {
                Fail("The mail server took no data for " + Seconds(timeouts_.Reply) + " seconds.");
            }
            const Poco::Timespan wait = Slice(Remaining(deadline, timeouts_.Reply, false));
            try {
                socket_.poll(wait, wantRead ? Poco::Net::Socket::SELECT_READ
                                            : Poco::Net::Socket::SELECT_WRITE);
            } catch (const Poco::Exception& e) {
                Fail("The connection to the mail server broke: " + e.displayText());
            }
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::string TSmtpSession::ReadLine(Clock::time_point replyDeadline,
                                   const Poco::Timespan& replyLimit, bool replyStarted) {
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (buffer_.size() > kLongestReplyLine) {
            Fail("The mail server sent a reply line longer than " +
                 std::to_string(kLongestReplyLine) + " characters.");
        }
        char chunk[4096];
        int n = 0;
        try {
            StopIfAsked();
            socket_.setReceiveTimeout(
                Slice(Remaining(replyDeadline, replyLimit, replyStarted || !buffer_.empty())));
            n = socket_.receiveBytes(chunk, sizeof chunk);
        } catch (const TSmtpError&) {
            throw;
        } catch (const Poco::TimeoutException&) {
            continue; // Remaining says which bound has passed
        } catch (const Poco::Exception& e) {
            Fail("The connection to the mail server broke: " + e.displayText());
        }
        if (n <= 0) {
            Fail("The mail server closed the connection.");
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

TSmtpSession::Reply TSmtpSession::Read(const Poco::Timespan* limit) {
    const Poco::Timespan replyLimit = limit ? *limit : timeouts_.Reply;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::microseconds(replyLimit.totalMicroseconds());
    Reply reply;
    bool disagree = false;
    std::string whole;
    for (std::size_t count = 0;; ++count) {
        if (count >= kMostReplyLines) {
            Fail("The mail server sent a reply of more than " + std::to_string(kMostReplyLines) +
                 " lines.");
        }
        const std::string line = ReadLine(deadline, replyLimit, count > 0);
        const bool wellFormed = line.size() >= 3 &&
                                std::isdigit(static_cast<unsigned char>(line[0])) &&
                                std::isdigit(static_cast<unsigned char>(line[1])) &&
                                std::isdigit(static_cast<unsigned char>(line[2])) &&
                                (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        if (!wellFormed) {
            Fail("The mail server sent an invalid reply: " + line.substr(0, 200));
        }
        // The last line's code is the reply's; a server whose lines disagree
        // ("250-ok" then "550 rejected") has said nothing that can be trusted.
        const int code = std::stoi(line.substr(0, 3));
        if (count > 0 && code != reply.Code)
            disagree = true;
        reply.Code = code;
        whole += (count > 0 ? " / " : "") + line.substr(0, 200);
        const std::string text = line.size() > 4 ? line.substr(4) : std::string();
        reply.Lines.push_back(text);
        if (!reply.Text.empty())
            reply.Text += ' ';
        reply.Text += text;
        if (line.size() == 3 || line[3] == ' ') {
            if (disagree)
                Fail("The mail server sent a reply whose lines disagree: " + whole);
            return reply;
        }
    }
}

TSmtpSession::Reply TSmtpSession::Command(const std::string& line) {
    Send(line + "\r\n");
    return Read();
}

TSmtpSession::Reply TSmtpSession::Expect(const std::string& line, int code,
                                         const std::string& what) {
    const Reply reply = Command(line);
    const bool accepted = code < 10 ? reply.Code / 100 == code : reply.Code == code;
    if (!accepted)
        Refused(what, reply);
    return reply;
}

void TSmtpSession::StopIfAsked() {
    // Without the final dot the server discards what it got of the message.
    if (StopRequestedOnThisThread())
        Fail("The sending was stopped before the mail was complete.");
}

void TSmtpSession::Fail(const std::string& text) {
    usable_ = false;
    throw TSmtpError(text);
}

void TSmtpSession::Refused(const std::string& what, const Reply& reply) {
    throw TSmtpError(what + ": " + std::to_string(reply.Code) +
                     (reply.Text.empty() ? std::string() : " " + reply.Text));
}

void TSmtpSession::Hello(const std::string& localName) {
    extensions_.clear();
    authMechanisms_.clear();
    sizeLimit_ = 0;
    const Reply ehlo = Command("EHLO " + localName);
    if (ehlo.Code / 100 != 2) {
        Expect("HELO " + localName, 2, "The mail server refused the greeting");
        return;
    }
    for (std::size_t i = 1; i < ehlo.Lines.size(); ++i) {
        std::istringstream words(ehlo.Lines[i]);
        std::string keyword;
        words >> keyword;
        keyword = Upper(keyword);
        // Old servers announce "AUTH=LOGIN" beside or instead of "AUTH LOGIN".
        if (keyword.rfind("AUTH=", 0) == 0) {
            authMechanisms_.insert(keyword.substr(5));
            keyword = "AUTH";
        }
        extensions_.insert(keyword);
        if (keyword == "SIZE") {
            std::string limit;
            words >> limit;
            if (!limit.empty() && limit.size() <= 19 &&
                limit.find_first_not_of("0123456789") == std::string::npos)
                sizeLimit_ = std::stoull(limit);
        }
        if (keyword == "AUTH") {
            std::string mechanism;
            while (words >> mechanism)
                authMechanisms_.insert(Upper(mechanism));
        }
    }
}

bool TSmtpSession::Offers(const std::string& extension) const {
    return extensions_.count(Upper(extension)) > 0;
}

bool TSmtpSession::OffersAuth(const std::string& mechanism) const {
    return authMechanisms_.count(Upper(mechanism)) > 0;
}

void TSmtpSession::StartTls(Poco::Net::Context::Ptr context, const std::string& localName) {
    Expect("STARTTLS", 220, "The mail server refused STARTTLS");
    // Anything the server sent before the handshake came in the clear and
    // could have been planted; nothing may be read as if it came through TLS.
    if (!buffer_.empty()) {
        Fail("The mail server sent data before the TLS handshake.");
    }
    // OpenSSL checks the name during the handshake, on top of the chain.
    SSL_CTX_set_verify(context->sslContext(), SSL_VERIFY_PEER, NoteCertificateProblem);
    CertificateProblem.clear();
    X509_VERIFY_PARAM* check = SSL_CTX_get0_param(context->sslContext());
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host_, literal))
        X509_VERIFY_PARAM_set1_ip_asc(check, host_.c_str());
    else
        X509_VERIFY_PARAM_set1_host(check, host_.c_str(), 0);
    try {
        Poco::Net::SecureStreamSocket secure =
            Poco::Net::SecureStreamSocket::attach(socket_, host_, context);
        secure.completeHandshake();
        secure.verifyPeerCertificate(host_);
        socket_ = secure;
    } catch (const Poco::Exception& e) {
        usable_ = false;
        if (!CertificateProblem.empty())
            throw TSmtpError("The certificate of the mail server " + host_ +
                             " was not accepted: " + CertificateProblem + ".");
        throw TSmtpError("The TLS connection to the mail server " + host_ +
                         " failed: " + e.displayText());
    }
    secure_ = true;
    Hello(localName);
}

void TSmtpSession::AuthLogin(const std::string& user, const std::string& password) {
    // The prompts' wording differs between servers; only the codes count. A
    // refusal at any step is a refused login: trying again would only count
    // towards the account's lockout.
    const std::string refused(LoginRefusedText);
    Expect("AUTH LOGIN", 334, refused + " at AUTH LOGIN");
    Expect(Base64Encode(user), 334, refused + " at the user name");
    Expect(Base64Encode(password), 235, refused);
}

void TSmtpSession::TooLarge(std::uint64_t size, const Reply* reply) {
    std::string messageText = SizeText(size);
    std::string limitText = sizeLimit_ > 0 ? SizeText(sizeLimit_) : std::string();
    if (messageText == limitText) {
        messageText = std::to_string(size) + " bytes";
        limitText = std::to_string(sizeLimit_) + " bytes";
    }
    std::string text = "The message (" + messageText + ") is larger than the mail server accepts";
    if (!limitText.empty())
        text += " (" + limitText + ")";
    if (reply)
        Refused(text, *reply);
    throw TSmtpError(text + ".");
}

namespace {

// Many servers hold back their verdict on the sender until a recipient is
// named (Postfix does by default), or until the message is complete, and then
// give it as the reply to that command: "553 5.7.1 <a@b>: Sender address
// rejected: not owned by user". Such a refusal is the sender's. RFC 3463
// gives the sender's own codes X.1.7 and X.1.8; other servers only say it.
bool NamesTheSender(const std::string& text) {
    std::istringstream words(text);
    std::string first;
    words >> first;
    if (first.size() == 5 && (first[0] == '4' || first[0] == '5') &&
        (first.compare(1, 4, ".1.7") == 0 || first.compare(1, 4, ".1.8") == 0))
        return true;
    const std::string lower = platform::AsciiLowerCopy(text);
    return lower.find("sender") != std::string::npos &&
           lower.find("recipient") == std::string::npos;
}

} // namespace

void TSmtpSession::MailFrom(const std::string& address, std::uint64_t messageSize) {
    sender_ = address;
    std::string command = "MAIL FROM:<" + address + ">";
    if (Offers("SIZE")) {
        // Nothing of a message the server would refuse goes out.
        if (sizeLimit_ > 0 && messageSize > sizeLimit_)
            TooLarge(messageSize, nullptr);
        command += " SIZE=" + std::to_string(messageSize);
    }
    const Reply reply = Command(command);
    if (reply.Code == 552)
        TooLarge(messageSize, &reply);
    if (reply.Code / 100 != 2)
        Refused("The mail server refused the sender " + address, reply);
}

void TSmtpSession::RcptTo(const std::string& address) {
    const Reply reply = Command("RCPT TO:<" + address + ">");
    if (reply.Code / 100 == 2)
        return;
    if (NamesTheSender(reply.Text))
        Refused("The mail server refused the sender " + sender_, reply);
    Refused("The mail server refused the recipient " + address, reply);
}

void TSmtpSession::Data(TMailMessageSource& source) {
    const std::uint64_t size = source.Size();
    Expect("DATA", 354, "The mail server refused to take the message");
    const auto allowance = std::chrono::seconds(
        size / std::max<std::uint64_t>(timeouts_.SlowestUploadBytesPerSecond, 1));
    sessionDeadline_ += allowance;
    sessionLimit_ += Poco::Timespan(static_cast<long>(allowance.count()), 0);
    TDotStuffer stuffer;
    std::string piece;
    std::string stuffed;
    std::string error;
    while (source.Next(piece, error)) {
        stuffed.clear();
        stuffer.Add(piece, stuffed);
        Send(stuffed);
    }
    if (!error.empty()) {
        // No final dot: the server must not deliver the part it has.
        usable_ = false;
        try {
            socket_.close();
        } catch (...) {
        }
        throw TSmtpError(error);
    }
    stuffed.clear();
    stuffer.Finish(stuffed);
    Send(stuffed);
    const Reply reply = Read();
    if (reply.Code == 552)
        TooLarge(size, &reply);
    if (reply.Code / 100 != 2) {
        if (NamesTheSender(reply.Text))
            Refused("The mail server refused the sender " + sender_, reply);
        Refused("The mail server refused the message", reply);
    }
}

void TSmtpSession::Quit() noexcept {
    try {
        if (usable_) {
            // A polite goodbye, but no long wait for its answer.
            const Poco::Timespan limit = std::min(timeouts_.Reply, Poco::Timespan(10, 0));
            Send("QUIT\r\n");
            Read(&limit);
        }
    } catch (...) {
    }
    usable_ = false;
    try {
        socket_.close();
    } catch (...) {
    }
}

std::string TSmtpSession::LocalName() const {
    try {
        const std::string name = Poco::Net::DNS::hostName();
        if (IsPlainDomain(name))
            return name;
    } catch (const Poco::Exception&) {
    }
    try {
        const Poco::Net::IPAddress local = socket_.address().host();
        if (local.family() == Poco::Net::IPAddress::IPv6)
            return "[IPv6:" + local.toString() + "]";
        return "[" + local.toString() + "]";
    } catch (const Poco::Exception&) {
        return "[127.0.0.1]";
    }
}

Poco::Net::Context::Ptr MakeClientTlsContext(const std::string& extraCAFile) {
    static std::once_flag once;
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
    Poco::Net::Context::Params params;
    params.caLocation = extraCAFile;
    params.loadDefaultCAs = true;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.cipherList = "DEFAULT";
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // The system's roots where OpenSSL does not find them itself (Windows).
    X509_STORE* store = SSL_CTX_get_cert_store(context->sslContext());
    for (const std::string& der : platform::SystemRootCertificates()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        if (X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()))) {
            X509_STORE_add_cert(store, certificate); // refuses duplicates, harmlessly
            X509_free(certificate);
        }
    }
    return context;
}

void TDotStuffer::Add(std::string_view piece, std::string& out) {
    out.reserve(out.size() + piece.size() + piece.size() / 64 + 8);
    for (char c : piece) {
        if (lineStart_ && c == '.')
            out += '.';
        out += c;
        lineStart_ = c == '\n';
    }
}

void TDotStuffer::Finish(std::string& out) {
    if (!lineStart_)
        out += "\r\n";
    out += ".\r\n";
    lineStart_ = true;
}

std::string SizeText(std::uint64_t bytes) {
    if (bytes < 1000)
        return std::to_string(bytes) + " bytes";
    const char* unit = "kB";
    double value = static_cast<double>(bytes) / 1e3;
    if (bytes >= 1000000000) {
        unit = "GB";
        value = static_cast<double>(bytes) / 1e9;
    } else if (bytes >= 1000000) {
        unit = "MB";
        value = static_cast<double>(bytes) / 1e6;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}
