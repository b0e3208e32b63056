/*
 * Serves HTTP, or HTTPS when given an SSL_CTX, with one poller thread and a pool of workers. The
 * poller accepts connections, gathers a request without blocking and queues it as a Job that owns
 * the connection. A worker parses the head, runs the handler and writes the answer on the now
 * blocking socket, then closes the connection or gives it back through Returned and a byte in the
 * wake-up pipe. One thread owns a connection at a time, so its fields need no lock; Mutex guards
 * the two lists it passes through.
 */
#include "receiver/web/HttpConnections.h"

#include "receiver/web/Forms.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/NullStream.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Poco::Net::HTTPResponse;
using Clock = std::chrono::steady_clock;

namespace {

// One client socket with the progress of its current request. It is held by unique_ptr and moves
// between the poller and a worker; dropping the pointer is how a connection gets closed.
struct Connection {
    int Fd = -1;
    SSL* Tls = nullptr;
    Poco::Net::SocketAddress Peer;
    // Bytes read and not yet part of an answered request (a pipelined next
    // request stays here).
    std::string Buffer;
    Clock::time_point IdleSince;
    // When the current request must be whole or, for a kept connection still idle, when a new one
    // must have begun.
    Clock::time_point Deadline;
    bool Idle = true;       // no byte of a request since it opened or was kept
    bool Kept = false;      // it answered a request before
    bool WantWrite = false; // TLS must write before it can read on
    std::size_t HeadBytes = 0; // of the current request's head, once whole
    // The declared Content-Length; it means something only while HeadBytes is not 0.
    std::uint64_t BodyBytes = 0;
    bool Draining = false;
    std::uint64_t Drain = 0; // body bytes still to drop
    int Requests = 0;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        // The TLS goodbye is written to the descriptor, so it comes before the close. OpenSSL's
        // error queue belongs to the thread, not the connection, and is cleared so that nothing
        // left here colours another connection's result.
        if (Tls) {
            ERR_clear_error();
            SSL_shutdown(Tls);
            SSL_free(Tls);
            ERR_clear_error();
        }
        if (Fd >= 0)
            ::close(Fd);
    }
};

void SetBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// The limit holds for each send call, not for the answer as a whole. 1500 ms becomes 1 s and
// 500000 µs.
void SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// > 0: bytes read; 0: the peer closed; -1: nothing now; -2: broken.
long ReadSome(Connection& c, char* buffer, std::size_t size) {
    if (!c.Tls) {
        const ssize_t n = ::recv(c.Fd, buffer, size, 0);
        if (n >= 0)
            return n;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
    }
    // SSL_get_error also looks at the thread's error queue, so an old entry there could turn a
    // mere "try again" into a failure. SSL_read carries out the handshake as well, since Accept
    // only puts the connection in the accepting state.
    ERR_clear_error();
    const int n = SSL_read(c.Tls, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0)
        return n;
    const int error = SSL_get_error(c.Tls, n);
    ERR_clear_error();
    // Poll reads this flag to wait for POLLOUT instead of POLLIN; TLS may have to send, during the
    // handshake for instance, before more can be read.
    c.WantWrite = error == SSL_ERROR_WANT_WRITE;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return -1;
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -2;
}

// On a blocking socket with a send time-out: false unless all was written.
bool WriteAll(Connection& c, const char* data, std::size_t size) {
    while (size > 0) {
        if (!c.Tls) {
            const ssize_t n = ::send(c.Fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            // A send that times out returns -1 with EAGAIN and ends here, so a client that stops
            // reading cannot hold a worker for good.
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        } else {
            ERR_clear_error();
            const int n = SSL_write(c.Tls, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

// A few bytes to a socket that is not blocking, when nothing more is owed to
// the client: whatever does not fit is dropped.
void WriteIfPossible(Connection& c, const std::string& text) {
    if (!c.Tls) {
        const ssize_t n = ::send(c.Fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
    } else if (SSL_is_init_finished(c.Tls)) {
        // Reached only once the handshake is finished; before that there are no keys to send the
        // text under.
        ERR_clear_error();
        SSL_write(c.Tls, text.data(), static_cast<int>(text.size()));
        ERR_clear_error();
    }
}

// Gathers an answer's output in 16 KB pieces and passes them to WriteAll. The first failed write
// is remembered, and what follows is dropped without touching the socket again.
class SocketBuffer : public std::streambuf {
public:
    explicit SocketBuffer(Connection& c) : c_(c) { setp(buffer_, buffer_ + sizeof buffer_); }
    bool Ok() const { return ok_; }

protected:
    int_type overflow(int_type ch) override {
        // Flush has just emptied the buffer, so there is room for the character that did not fit.
        if (!Flush())
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return Flush() ? 0 : -1; }

private:
    bool Flush() {
        const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        if (ok_ && n > 0 && !WriteAll(c_, pbase(), n))
            ok_ = false;
        // Emptied after a failure too: those bytes are lost either way, and part of them may
        // already have gone out.
        setp(buffer_, buffer_ + sizeof buffer_);
        return ok_;
    }
    Connection& c_;
    char buffer_[16 * 1024];
    bool ok_ = true;
};

// The answer a handler fills in. The head goes out once, with the first send, sendBuffer, redirect
// or requireAuthentication, and headers set later have no effect; Finish then pushes out what is
// still buffered and reports whether all of it was written.
class Response final : public Poco::Net::HTTPServerResponse {
public:
    explicit Response(Connection& c) : buffer_(c), stream_(&buffer_) { setVersion(HTTP_1_1); }
    void HeadOnly() { headOnly_ = true; }

    void sendContinue() override {}
    std::ostream& send() override {
        WriteHead();
        // For HEAD the handler may write its body as for GET; the null stream swallows it and only
        // the head reaches the client.
        return headOnly_ ? static_cast<std::ostream&>(null_) : stream_;
    }
    void sendFile(const std::string&, const std::string&) override {
        throw Poco::NotImplementedException("sendFile");
    }
    void sendBuffer(const void* data, std::size_t size) override {
        // Set for HEAD as well, so the head names the length a GET would have had.
        setContentLength64(static_cast<Poco::UInt64>(size));
        WriteHead();
        if (!headOnly_)
            stream_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    void redirect(const std::string& uri, HTTPStatus status) override {
        setStatus(status);
        set("Location", uri);
        sendBuffer("", 0);
    }
    void requireAuthentication(const std::string& realm) override {
        setStatus(HTTP_UNAUTHORIZED);
        set("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
        sendBuffer("", 0);
    }
    bool sent() const override { return sent_; }

    // True when the whole answer went out.
    bool Finish() {
        // A handler that sent nothing still yields a full answer, with the status it set and an
        // empty body.
        if (!sent_)
            sendBuffer("", 0);
        stream_.flush();
        return buffer_.Ok() && stream_.good();
    }

private:
    void WriteHead() {
        if (sent_)
            throw Poco::IllegalStateException("the answer has been sent");
        // Set before anything is written, so that an exception further on cannot lead Serve to
        // send a second head.
        sent_ = true;
        // Without a length the body ends with the connection.
        if (!hasContentLength())
            setKeepAlive(false);
        // HTTP/1.1 keeps connections open by default, so the header is needed only to announce a
        // close.
        if (getKeepAlive()) {
            if (getVersion() == HTTP_1_1)
                erase("Connection");
        } else {
            set("Connection", "close");
        }
        set("Date", Poco::DateTimeFormatter::format(Poco::Timestamp(), Poco::DateTimeFormat::HTTP_FORMAT));
        set("Server", "statusReceiver");
        // The reason phrase comes from the status alone: a handler's
        // setStatus() leaves whatever reason was there before.
        std::string head = getVersion() + " " + std::to_string(static_cast<int>(getStatus())) + " " +
                           getReasonForStatus(getStatus()) + "\r\n";
        for (const auto& [name, value] : *this)
            head += name + ": " + value + "\r\n";
        head += "\r\n";
        stream_.write(head.data(), static_cast<std::streamsize>(head.size()));
    }

    // Declared before stream_, so the buffer exists before the stream that points to it and is
    // destroyed after it.
    SocketBuffer buffer_;
    std::ostream stream_;
    Poco::NullOutputStream null_;
    bool sent_ = false;
    bool headOnly_ = false;
};

// The request as a handler sees it, with its body already in memory. It keeps references to the
// response and the parameters, which must outlive it; in Serve the response is an earlier local.
class Request final : public Poco::Net::HTTPServerRequest {
public:
    Request(Poco::Net::HTTPServerResponse& response, const Poco::Net::SocketAddress& client,
            const Poco::Net::SocketAddress& server, bool secure, const Poco::Net::HTTPServerParams& params,
            const std::string& body)
        : response_(response), client_(client), server_(server), secure_(secure), params_(params), body_(body) {}
    std::istream& stream() override { return body_; }
    const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
    const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return params_; }
    Poco::Net::HTTPServerResponse& response() const override { return response_; }
    bool secure() const override { return secure_; }

private:
    Poco::Net::HTTPServerResponse& response_;
    Poco::Net::SocketAddress client_;
    Poco::Net::SocketAddress server_;
    bool secure_;
    const Poco::Net::HTTPServerParams& params_;
    std::istringstream body_;
};

// What passes from the poller to a worker, the connection's ownership included. A refused request
// carries only Refuse and Reason, with Head and Body empty.
struct Job {
    std::unique_ptr<Connection> Conn;
    std::string Head;
    std::string Body;
    bool CloseAfter = false;
    HTTPResponse::HTTPStatus Refuse = HTTPResponse::HTTP_OK; // answered without the handler unless OK
    std::string Reason;
};

// Tests the shape, not the number: "HTTP/2.0" passes and Serve answers 505, while "HTTP/2" is too
// short and gets 400.
bool IsHttpVersion(const std::string& version) {
    return version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 && std::isdigit(static_cast<unsigned char>(version[5])) &&
           version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]));
}

// The query still percent-encoded, without a fragment: "/a?x=1#y" gives "x=1".
std::string RawQuery(const std::string& uri) {
    const std::size_t question = uri.find('?');
    if (question == std::string::npos)
        return "";
    const std::size_t hash = uri.find('#', question);
    return uri.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
}

} // namespace

struct HttpConnections::State {
    Poco::Net::ServerSocket& Listener;
    SSL_CTX* Tls;
    ConnectionLimits Limits;
    RequestHandler Handler;
    RefusalPage Refusal;
    Poco::Net::HTTPServerParams::Ptr Params = new Poco::Net::HTTPServerParams;
    Poco::Net::SocketAddress ServerAddress;

    int WakeRead = -1, WakeWrite = -1;
    std::atomic<bool> Stopping{false};
    std::thread Poller;
    std::vector<std::thread> Workers;

    std::mutex Mutex; // guards Jobs and Returned
    std::condition_variable JobReady;
    std::deque<Job> Jobs;
    std::vector<std::unique_ptr<Connection>> Returned;
    // Connections handed to the workers and not yet given back or closed. MakeRoom adds it to the
    // size of Open to compare with the limit.
    std::atomic<std::size_t> Busy{0};

    // The poller's own.
    std::vector<std::unique_ptr<Connection>> Open;

    State(Poco::Net::ServerSocket& listener, SSL_CTX* tls, ConnectionLimits limits, RequestHandler handler,
          RefusalPage refusal)
        : Listener(listener), Tls(tls), Limits(limits), Handler(std::move(handler)), Refusal(std::move(refusal)) {}

    void Wake() {
        // The pipe does not block. If it is full the write fails, which does no harm: the bytes in
        // it wake the poller just as well.
        const char byte = 1;
        const ssize_t n = ::write(WakeWrite, &byte, 1);
        (void)n;
    }

    void HandOver(Job job) {
        // Raised before a worker can see the job; otherwise a quick worker could lower the
        // unsigned count below zero.
        ++Busy;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Jobs.push_back(std::move(job));
        }
        JobReady.notify_one();
    }

    void Accept(Clock::time_point now) {
        const int listenFd = Listener.impl()->sockfd();
        // Takes at most 64 in one turn so that a burst does not keep the open connections waiting.
        // The others stay in the listener's queue, and the next poll reports them again.
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            auto c = std::make_unique<Connection>();
            // From here the Connection owns the descriptor, so each continue below closes it.
            c->Fd = fd;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            try {
                c->Peer = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&address), length);
            } catch (const Poco::Exception&) {
                continue; // not an IP peer
            }
            if (Tls) {
                c->Tls = SSL_new(Tls);
                if (!c->Tls || SSL_set_fd(c->Tls, fd) != 1) {
                    ERR_clear_error();
                    continue;
                }
                SSL_set_mode(c->Tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
                // No session tickets: nothing resumes, and a ticket written
                // after the handshake would race a client that closes at once.
                SSL_set_num_tickets(c->Tls, 0);
                SSL_set_accept_state(c->Tls);
            }
            c->IdleSince = now;
            c->Deadline = now + Limits.RequestTimeout;
            // Called before the new one is added. With a limit of 100, 90 open and 10 busy, one is
            // closed and the total is 100 again afterwards.
            MakeRoom(now);
            Open.push_back(std::move(c));
        }
    }

    // Closes one open connection when there are as many as allowed: the one
    // idle longest, else the one whose request began first. Idle is a kept
    // connection between requests, or a new one silent for a second (one
    // just accepted has had no time to send).
    void MakeRoom(Clock::time_point now) {
        // Connections held by workers cannot be closed from here. When all of them are busy
        // nothing gives way, and the total may pass the limit.
        if (Open.empty() || Open.size() + Busy < Limits.MaxConnections)
            return;
        auto victim = Open.end();
        for (auto it = Open.begin(); it != Open.end(); ++it) {
            const bool idle = (*it)->Idle && ((*it)->Kept || now - (*it)->IdleSince >= std::chrono::seconds(1));
            if (idle && (victim == Open.end() || (*it)->IdleSince < (*victim)->IdleSince))
                victim = it;
        }
        // No kept idle connection is left at this point, so each deadline lies one RequestTimeout
        // after the accept, the first byte or the return with bytes waiting. The earliest deadline
        // is thus the oldest start.
        if (victim == Open.end()) {
            for (auto it = Open.begin(); it != Open.end(); ++it)
                if (victim == Open.end() || (*it)->Deadline < (*victim)->Deadline)
                    victim = it;
        }
        Open.erase(victim);
    }

    // After Wait the caller puts the connection back in Open, after Close it lets it be destroyed,
    // and after Handed its pointer is empty because a job has taken it.
    enum class Next { Wait, Close, Handed };

    // Reads what is there and hands the request over once it is whole.
    Next Read(std::unique_ptr<Connection>& c, Clock::time_point now) {
        char buffer[16 * 1024];
        // Four rounds of 16 KB cap one connection's turn at 64 KB, so that a fast sender does not
        // hold up the others.
        for (int round = 0; round < 4; ++round) {
            const long n = ReadSome(*c, buffer, sizeof buffer);
            if (n == -1)
                break;
            if (n <= 0)
                return Next::Close;
            if (c->Idle) {
                c->Idle = false;
                // Only a kept connection gets a new deadline with its first byte. A new one keeps
                // the deadline set at the accept, so its silence and TLS handshake count towards
                // the time allowed.
                if (c->Kept)
                    c->Deadline = now + Limits.RequestTimeout;
            }
            c->Buffer.append(buffer, static_cast<std::size_t>(n));
            if (c->Buffer.size() > Limits.MaxHeadBytes + Limits.MaxBodyBytes)
                break;
        }
        return Examine(c);
    }

    // Goes through a worker because writing the page may block, which the poller must not do. The
    // connection is not kept: the rest of the refused request could not be told from a new one.
    Next Refuse(std::unique_ptr<Connection>& c, HTTPResponse::HTTPStatus status, std::string reason) {
        Job job;
        job.Refuse = status;
        job.Reason = std::move(reason);
        job.CloseAfter = true;
        job.Conn = std::move(c);
        HandOver(std::move(job));
        return Next::Handed;
    }

    // Looks at the buffer for a whole request and can be called again after each read. The head is
    // parsed once, when its end has arrived; later calls find HeadBytes set and go straight to the
    // body. Wait leaves the connection with the caller, every other result has moved it into a
    // job.
    Next Examine(std::unique_ptr<Connection>& c) {
        if (c->HeadBytes == 0) {
            std::size_t end = c->Buffer.find("\r\n\r\n");
            std::size_t endLength = 4;
            // Lines ending in a bare newline are accepted too, and the earlier of the two endings
            // wins. "\r\n\r\n" does not contain "\n\n", so one ending is never taken for the
            // other.
            const std::size_t bare = c->Buffer.find("\n\n");
            if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
                end = bare;
                endLength = 2;
            }
            if (end == std::string::npos) {
                if (c->Buffer.size() > Limits.MaxHeadBytes)
                    return Refuse(c, HTTPResponse::HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                                  "The request's head is larger than " + std::to_string(Limits.MaxHeadBytes / 1024) + " KB.");
                return Next::Wait;
            }
            if (end + endLength > Limits.MaxHeadBytes)
                return Refuse(c, HTTPResponse::HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                              "The request's head is larger than " + std::to_string(Limits.MaxHeadBytes / 1024) + " KB.");
            // This parse only finds where the request ends. Serve parses the head again for the
            // handler.
            Poco::Net::HTTPRequest probe;
            try {
                std::istringstream in(c->Buffer.substr(0, end + endLength));
                probe.read(in);
            } catch (const Poco::Exception&) {
                return Refuse(c, HTTPResponse::HTTP_BAD_REQUEST, "The request's head could not be read.");
            }
            // Chunked bodies are not decoded, so without a length the end of such a request could
            // not be found.
            if (probe.has("Transfer-Encoding"))
                return Refuse(c, HTTPResponse::HTTP_LENGTH_REQUIRED, "A request's body needs a Content-Length.");
            std::uint64_t length = 0;
            if (probe.has("Content-Length")) {
                const std::string text = Poco::trim(probe.get("Content-Length"));
                // Eighteen digits fit 64 bits, so stoull cannot throw. Signs and lists such as "5,
                // 5" are refused, since a wrong length would shift where the next request begins.
                if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
                    return Refuse(c, HTTPResponse::HTTP_BAD_REQUEST, "The request's Content-Length is no number.");
                length = std::stoull(text);
            }
            c->HeadBytes = end + endLength;
            c->BodyBytes = length;
            if (length > Limits.MaxDrainedBytes) {
                // Answered at once (the handler refuses it unread); the
                // connection is not kept.
                Job job;
                job.Head = c->Buffer.substr(0, c->HeadBytes);
                job.CloseAfter = true;
                job.Conn = std::move(c);
                HandOver(std::move(job));
                return Next::Handed;
            }
            // With MaxBodyBytes 1000 and MaxDrainedBytes 5000, a body of 800 is kept, one of 3000
            // is read and dropped here, and one of 6000 was answered above without being read.
            if (length > Limits.MaxBodyBytes) {
                c->Draining = true;
                c->Drain = length;
            }
        }
        if (c->Draining) {
            // Drops body bytes only. With 100 still to drop and 140 after the head, 100 go and the
            // last 40 stay as the start of the next request.
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(c->Drain, c->Buffer.size() - c->HeadBytes));
            c->Buffer.erase(c->HeadBytes, take);
            c->Drain -= take;
            if (c->Drain > 0)
                return Next::Wait;
            // The handler gets the head with its true Content-Length but an empty body. As the
            // body has been consumed, the connection can still be kept.
            Job job;
            job.Head = c->Buffer.substr(0, c->HeadBytes);
            c->Buffer.erase(0, c->HeadBytes);
            job.Conn = std::move(c);
            HandOver(std::move(job));
            return Next::Handed;
        }
        if (c->Buffer.size() < c->HeadBytes + c->BodyBytes)
            return Next::Wait;
        Job job;
        job.Head = c->Buffer.substr(0, c->HeadBytes);
        job.Body = c->Buffer.substr(c->HeadBytes, static_cast<std::size_t>(c->BodyBytes));
        // What remains belongs to a pipelined next request, which TakeReturned examines once this
        // one is answered.
        c->Buffer.erase(0, c->HeadBytes + static_cast<std::size_t>(c->BodyBytes));
        job.Conn = std::move(c);
        HandOver(std::move(job));
        return Next::Handed;
    }

    void TakeReturned(Clock::time_point now) {
        std::vector<std::unique_ptr<Connection>> returned;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            // The swap keeps the lock short; the work below, which may queue jobs under the same
            // mutex, runs after it is released.
            returned.swap(Returned);
        }
        for (auto& c : returned) {
            c->Kept = true;
            c->HeadBytes = 0;
            c->BodyBytes = 0;
            c->Draining = false;
            c->Drain = 0;
            c->IdleSince = now;
            c->Idle = c->Buffer.empty();
            c->Deadline = now + (c->Idle ? Limits.KeepAliveIdle : Limits.RequestTimeout);
            // Bytes already in the buffer cause no event on the socket, so a pipelined request
            // that is whole must be found here or it would wait for more input.
            if (!c->Idle && Examine(c) != Next::Wait)
                continue;
            MakeRoom(now);
            Open.push_back(std::move(c));
        }
    }

    // One turn takes back answered connections, closes those past their time, waits, reads what is
    // ready and accepts last. Open is touched by this thread alone.
    void Poll() {
        const int listenFd = Listener.impl()->sockfd();
        std::vector<pollfd> fds;
        while (!Stopping) {
            Clock::time_point now = Clock::now();
            TakeReturned(now);
            // Past their time: a request not whole is answered 408; a kept
            // connection without a new request just closes.
            std::vector<std::unique_ptr<Connection>> open;
            open.reserve(Open.size());
            for (auto& c : Open) {
                if (c->Deadline > now) {
                    open.push_back(std::move(c));
                    continue;
                }
                if (!(c->Kept && c->Idle))
                    WriteIfPossible(*c, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            }
            Open.swap(open);
            open.clear(); // closes the ones past their time now, not after the wait

            fds.clear();
            // The order matters: 0 is the listener, 1 the pipe, and entry i + 2 belongs to
            // Open[i]. Open must therefore not change until the loop over the results is done.
            fds.push_back({listenFd, POLLIN, 0});
            fds.push_back({WakeRead, POLLIN, 0});
            Clock::time_point next = now + std::chrono::seconds(60);
            for (const auto& c : Open) {
                fds.push_back({c->Fd, static_cast<short>(c->WantWrite ? POLLOUT : POLLIN), 0});
                next = std::min(next, c->Deadline);
            }
            // The cast rounds down, so a deadline 0.4 ms away would give 0 and make the loop spin;
            // the added millisecond lets it pass first.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 60000)));
            if (ready < 0)
                continue; // EINTR
            if (fds[1].revents) {
                char drain[256];
                // Emptied fully, or the leftover bytes would end the next wait at once. The read
                // ends with an error when nothing is left because the pipe does not block.
                while (::read(WakeRead, drain, sizeof drain) > 0) {
                }
            }
            now = Clock::now();
            open.clear();
            for (std::size_t i = 0; i < Open.size(); ++i) {
                auto& c = Open[i];
                // Errors and hang-ups appear in revents without being asked for; Read then meets
                // them and returns Close.
                if (fds[i + 2].revents == 0) {
                    open.push_back(std::move(c));
                    continue;
                }
                const Next next = Read(c, now);
                if (next == Next::Wait)
                    open.push_back(std::move(c));
            }
            // Connections marked Close stay behind in the old list and are closed when it goes out
            // of scope at the end of this turn.
            Open.swap(open);
            if (fds[0].revents)
                Accept(now);
        }
        Open.clear();
    }

    void Work() {
        while (true) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(Mutex);
                JobReady.wait(lock, [&] { return Stopping || !Jobs.empty(); });
                // Tested on the queue, not on Stopping, so jobs already queued at a stop are still
                // answered before the worker ends.
                if (Jobs.empty())
                    return;
                job = std::move(Jobs.front());
                Jobs.pop_front();
            }
            std::unique_ptr<Connection> c = std::move(job.Conn);
            const bool keep = Serve(*c, job);
            if (keep && !Stopping) {
                // Must come before the connection is given back: the poller's reads would
                // otherwise block, and all other connections with them.
                SetBlocking(c->Fd, false);
                {
                    std::lock_guard<std::mutex> lock(Mutex);
                    Returned.push_back(std::move(c));
                }
                --Busy;
                // The poller may be asleep for up to a minute and does not watch this socket until
                // it takes the connection back.
                Wake();
            } else {
                // Closed before the count drops, so a connection still open is not missing from
                // the total MakeRoom looks at.
                c.reset();
                --Busy;
            }
        }
    }

    // Sends the page made by the Refusal callback and marks the connection to be closed. Nothing
    // may have been sent on this response before, or sendBuffer throws.
    void Refused(Response& response, HTTPResponse::HTTPStatus status, const std::string& reason) {
        response.setStatus(status);
        response.setKeepAlive(false);
        response.setContentType("text/html; charset=utf-8");
        response.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Cache-Control", "no-store");
        const std::string body = Refusal(HTTPResponse::getReasonForStatus(status), reason);
        response.sendBuffer(body.data(), body.size());
    }

    // Answers one request; true when the connection is kept for another.
    bool Serve(Connection& c, Job& job) {
        SetBlocking(c.Fd, true);
        SetSendTimeout(c.Fd, Limits.RequestTimeout);
        Response response(c);
        try {
            // The poller already found this request unusable, so no head is parsed and the handler
            // never runs.
            if (job.Refuse != HTTPResponse::HTTP_OK) {
                Refused(response, job.Refuse, job.Reason);
                response.Finish();
                return false;
            }
            Request request(response, c.Peer, ServerAddress, Tls != nullptr, *Params, job.Body);
            std::istringstream head(job.Head);
            request.read(head);
            // The answer speaks the request's version, never another token
            // the client sent.
            const std::string& version = request.getVersion();
            if (version != Poco::Net::HTTPMessage::HTTP_1_0 && version != Poco::Net::HTTPMessage::HTTP_1_1) {
                if (IsHttpVersion(version))
                    Refused(response, HTTPResponse::HTTP_VERSION_NOT_SUPPORTED, "This server speaks HTTP/1.0 and HTTP/1.1.");
                else
                    Refused(response, HTTPResponse::HTTP_BAD_REQUEST, "The request line names no HTTP version.");
                response.Finish();
                return false;
            }
            response.setVersion(version);
            if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD)
                response.HeadOnly();
            ++c.Requests;
            // HTTP/1.0 connections are closed even if the client asks to keep them. With a limit
            // of 100 the 100th answer closes, since 100 < 100 is false.
            const bool keep = version == Poco::Net::HTTPMessage::HTTP_1_1 && request.getKeepAlive() && !job.CloseAfter &&
                              c.Requests < Limits.MaxRequestsPerConnection;
            response.setKeepAlive(keep);
            // Text no page takes (NUL, control characters, broken UTF-8) is
            // refused here, before any handler looks a value up.
            std::string problem = webserver::FieldsProblem(RawQuery(request.getURI()));
            // The media type is 33 characters long, so the cut leaves out parameters such as ";
            // charset=utf-8"; the comparison ignores case.
            if (problem.empty() && request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST &&
                Poco::icompare(request.getContentType().substr(0, 33), "application/x-www-form-urlencoded") == 0)
                problem = webserver::FieldsProblem(job.Body);
            if (!problem.empty()) {
                Refused(response, HTTPResponse::HTTP_BAD_REQUEST, problem);
                response.Finish();
                return false;
            }
            Handler(request, response);
            // Asked again because the handler may have changed it, and WriteHead turns it off for
            // an answer without a length. A failed write also ends the connection.
            return response.Finish() && response.getKeepAlive();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "statusReceiver: a request from %s failed: %s\n", c.Peer.host().toString().c_str(),
                         e.what());
            // Once a head is out a second one would land in the middle of the first answer, so the
            // connection is just closed.
            if (!response.sent()) {
                try {
                    Refused(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "The server's log tells why.");
                    response.Finish();
                } catch (const std::exception&) {
                }
            }
            return false;
        }
    }
};

HttpConnections::HttpConnections(Poco::Net::ServerSocket& listener, SSL_CTX* tls, ConnectionLimits limits,
                                 RequestHandler handler, RefusalPage refusal)
    : state_(std::make_unique<State>(listener, tls, limits, std::move(handler), std::move(refusal))) {
    state_->ServerAddress = listener.address();
    int pipe[2];
    // Neither end may block: Wake must not hold up a worker, and the poller reads the pipe until
    // it is empty.
    if (::pipe2(pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        throw Poco::IOException("cannot make the poller's wake-up pipe");
    state_->WakeRead = pipe[0];
    state_->WakeWrite = pipe[1];
}

HttpConnections::~HttpConnections() {
    // The threads must have ended before the pipe is closed, since workers write to it in Wake and
    // the poller waits on it.
    Stop();
    ::close(state_->WakeRead);
    ::close(state_->WakeWrite);
}

void HttpConnections::Start() {
    State& s = *state_;
    // Accept calls accept4 until it fails; on a blocking listener the poller would hang there once
    // no client is waiting.
    s.Listener.setBlocking(false);
    // At least one worker runs even when the setting is 0 or less. The threads keep a reference to
    // State, which stays at one address behind its unique_ptr.
    for (int i = 0; i < std::max(1, s.Limits.Workers); ++i)
        s.Workers.emplace_back([&s] { s.Work(); });
    s.Poller = std::thread([&s] { s.Poll(); });
}

void HttpConnections::Stop() {
    State& s = *state_;
    // The first call does the work; later ones, such as the destructor's after an explicit Stop,
    // return at once.
    if (s.Stopping.exchange(true))
        return;
    s.Wake();
    // The poller ends first because it is what queues jobs. After that the queue can only shrink,
    // and the workers can finish it.
    if (s.Poller.joinable())
        s.Poller.join();
    {
        // Taken so that no worker is between its check and its wait.
        std::lock_guard<std::mutex> lock(s.Mutex);
    }
    s.JobReady.notify_all();
    for (std::thread& t : s.Workers)
        t.join();
    std::lock_guard<std::mutex> lock(s.Mutex);
    s.Jobs.clear();
    // A worker that saw Stopping still false may have given a connection back after the poller's
    // last turn; it is closed here.
    s.Returned.clear();
}
