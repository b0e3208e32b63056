#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// The page's connections. Poco's HTTPServer binds a thread to a connection
// from its first byte and times out each read on its own, so a handful of
// clients sending nothing, or a header line now and then, hold every thread.
// Here one thread reads the requests of all open connections without
// blocking, TLS handshake included, and hands a request to the workers only
// once its head and body are all there. A request that is not whole within
// its time-out is answered 408 and closed; when too many connections are
// open, the one idle longest makes way for a new one.

struct ConnectionLimits {
    int Workers = 8;
    // For a request's head and body, counted from the connection's opening
    // (TLS handshake included) or, on a kept connection, from its first byte.
    std::chrono::milliseconds RequestTimeout{15000};
    // A kept connection's wait for its next request.
    std::chrono::milliseconds KeepAliveIdle{5000};
    std::size_t MaxConnections = 512;
    std::size_t MaxHeadBytes = 32 * 1024;
    // A body up to this size is kept for the handler.
    std::size_t MaxBodyBytes = 16 * 1024;
    // A larger body up to this size is read and dropped, so that the client
    // reads the refusal instead of a reset connection; above it the
    // connection is closed after the answer.
    std::size_t MaxDrainedBytes = 1024 * 1024;
    int MaxRequestsPerConnection = 100;
};

using RequestHandler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;
// The HTML of a refusal made before a request reached the handler.
using RefusalPage = std::function<std::string(const std::string& title, const std::string& reason)>;

class HttpConnections {
public:
    // tls: the server context for HTTPS, nullptr for plain HTTP. The
    // listener must stay open while this runs.
    HttpConnections(Poco::Net::ServerSocket& listener, SSL_CTX* tls, ConnectionLimits limits, RequestHandler handler,
                    RefusalPage refusal);
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;
    void Start();
    // Waits for the requests being answered; closes every connection.
    void Stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};
