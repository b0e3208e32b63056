#pragma once

#include "receiver/watch/Watch.h"

#include <cstdint>
#include <string>
#include <vector>

// statusReceiver's page: an HTTP server (HTTPS when a certificate and key
// are given) on Poco::Net, for the service team only. Every page but
// /metrics needs a login; /metrics needs its own bearer token and is off
// without one.

struct WebSettings {
    std::string Listen = "127.0.0.1:8080"; // HOST:PORT; port 0 picks a free one
    std::string StoreRoot;
    std::string Database;
    std::string TlsCertificate; // PEM files; both or neither
    std::string TlsKey;
    // Set the cookie's Secure flag without TLS here: a reverse proxy speaks
    // HTTPS to the browsers.
    bool SecureCookie = false;
    // Peers whose X-Forwarded-For names the real client (the reverse proxy),
    // for the slowing of logins per address.
    std::vector<std::string> TrustedProxies;
    std::string MetricsToken; // empty: /metrics answers 404
    WatchDefaults Defaults;
    int Threads = 8;
    // A request's head and body must all arrive within this time.
    std::int64_t RequestTimeoutSeconds = 15;
    // Open connections at most; beyond it the one idle longest is closed.
    std::size_t MaxConnections = 512;
    // The overview's machine list is built at most this often.
    std::int64_t OverviewMaxAgeSeconds = 10;
};

// Serves until SIGINT or SIGTERM; prints "statusReceiver: serving on URL"
// once it listens. Returns the exit code.
int ServeWeb(const WebSettings& settings);
