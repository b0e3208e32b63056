/*
 * Checks a webhook URL and delivers a JSON body to it with one blocking libcurl request. Both the
 * check and the host label for messages rest on the same URL splitter, so they agree on what the
 * host is. A post runs the check first and opens no connection when it fails. Transport errors and
 * unwelcome HTTP statuses come back as separate messages.
 */
#include "receiver/watch/Webhook.h"

#include <curl/curl.h>

#include <memory>

namespace {

// Held as a function-local static in PostWebhook: set up once, on the first post, and cleaned up
// at program exit.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

struct UrlParts {
    std::string Scheme, Host, Port;
};

// Uses libcurl's own parser, so the host judged here is read by the same rules as the transfer's.
// A URL without a scheme fails.
bool Split(const std::string& url, UrlParts& parts) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    auto part = [&](CURLUPart which, std::string& into) {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK)
            return false;
        into = text;
        curl_free(text);
        return true;
    };
    // The result is ignored because a URL need not name a port; Port then stays empty.
    part(CURLUPART_PORT, parts.Port);
    return part(CURLUPART_SCHEME, parts.Scheme) && part(CURLUPART_HOST, parts.Host);
}

bool Loopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// The answer's body is of no interest; only a little of it is read.
std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

} // namespace

bool UsableWebhookUrl(const std::string& url, std::string* why) {
    UrlParts parts;
    if (!Split(url, parts)) {
        if (why)
            *why = "the webhook URL cannot be read";
        return false;
    }
    if (parts.Scheme == "https" || (parts.Scheme == "http" && Loopback(parts.Host)))
        return true;
    if (why)
        *why = parts.Scheme == "http" ? "the webhook URL must be https:// (plain http:// only to this host)"
                                      : "the webhook URL must be https://";
    return false;
}

std::string WebhookHost(const std::string& url) {
    UrlParts parts;
    if (!Split(url, parts))
        return "?";
    return parts.Host + (parts.Port.empty() ? "" : ":" + parts.Port);
}

bool PostWebhook(const WebhookSettings& settings, const std::string& json, std::string* error) {
    static CurlGlobal global;
    std::string why;
    if (!UsableWebhookUrl(settings.Url, &why)) {
        if (error)
            *error = why;
        return false;
    }
    const std::string where = "the webhook at " + WebhookHost(settings.Url);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, settings.Url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.CaFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, settings.CaFile.c_str());
    // A relay on this host is reached directly, never through a proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer without copying, so json must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    // The second limit covers the whole transfer, connecting included. With 0, libcurl uses its
    // default connect timeout and sets no overall limit.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.TimeoutSeconds));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(settings.TimeoutSeconds));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "statusReceiver watch");
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        if (error)
            *error = where + " could not be reached: " + curl_easy_strerror(code);
        return false;
    }
    // An HTTP error such as 404 still ends in CURLE_OK, so the status needs its own check.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300)
        return true;
    if (error)
        *error = where + " answered " + std::to_string(status) +
                 (status >= 300 && status < 400 ? " (a redirect, which is not followed)" : "");
    return false;
}
