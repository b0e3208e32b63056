#pragma once

#include <functional>
#include <string>

// What every transport does for one mail: attachment path, subject, body text
// and recipient in; the result is empty when the mail was handed over, and a
// human-readable reason otherwise. A transport's own arguments (sender name,
// relay server, ...) are bound by whoever picks the transport, so dispatch and
// tests can hold any transport in this one type.
using TTransport =
    std::function<std::string(const std::string& AttachmentPath, const std::string& Subject,
                              const std::string& BodyText, const std::string& Recipient)>;
