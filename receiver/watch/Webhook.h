#pragma once

#include <cstdint>
#include <string>

// The watch's webhook: the digest as a JSON POST to a URL the team
// configured (a chat or an alerting service). https, or plain http to this
// host only (a local relay); the server's certificate is checked; redirects
// are not followed; only a 2xx answer counts as delivered.

struct WebhookSettings {
    std::string Url;             // empty: no webhook
    std::string CaFile;          // trust these CAs instead of the system's
    std::int64_t TimeoutSeconds = 30;
};

// Whether the URL may be used; why not in *why. The URL itself is never put
// into a message: webhook URLs often carry their secret in the path.
bool UsableWebhookUrl(const std::string& url, std::string* why);

// The host (and port) of the URL, for messages.
std::string WebhookHost(const std::string& url);

// Posts the body (JSON) and checks the answer. False with the reason in
// *error (never containing the URL's path or query).
bool PostWebhook(const WebhookSettings& settings, const std::string& json, std::string* error);
