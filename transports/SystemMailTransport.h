#pragma once

#include "platform/SimpleMapi.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The operations the system mail transport needs from Simple MAPI; the
// platform's by default, stand-ins in the tests.
struct TSimpleMapiLayer {
    std::function<bool()> Installed;
    std::function<void*()> Load;
    std::function<void*(void* library)> Find;
    std::function<std::uint32_t(void* entry, platform::MapiMessage& message, std::uint32_t flags)>
        Call;
    // The mail program's own reason for the failure of the last Call on this
    // thread, empty when it gave none. May be empty.
    std::function<std::string()> Reason;
    // Where the mail program was looked for; may be empty.
    std::function<std::string()> Location;
};

TSimpleMapiLayer PlatformSimpleMapiLayer();

// Builds the mail the sendmail interface reads ("sendmail -t" takes the
// recipients from its headers) from a Simple MAPI message: "To" recipients
// only, one attachment at most, streamed from its file. The codes are those
// Simple MAPI gives for the same faults. Never throws.
std::uint32_t ComposeSystemMail(const platform::MapiMessage& message,
                                std::unique_ptr<platform::MailBytes>& mail);

// The text for a MAPISendMail code: empty for 0, the known texts for the known
// codes, and "Simple MAPI error <code>!" for every other code, so that no
// failure passes as a delivery.
std::string SimpleMapiResultText(std::uint32_t code);

// The result when there is no mail program to hand the mail to.
std::string NoMailProgramText(const std::string& location);

// Hands mails to the user's mail program. A failure's text is the one for its
// code, followed by the mail program's own reason in parentheses when it gave
// one. Whether Simple MAPI is installed is
// decided on the first send and never again; the library is loaded at most
// once, under a lock; its entry point is looked up on every send until found.
class TSystemMail {
public:
    explicit TSystemMail(TSimpleMapiLayer layer = PlatformSimpleMapiLayer());

    std::string Send(const std::string& AttachmentPath, const std::string& Subject,
                     const std::string& BodyText, const std::string& RecipientName,
                     const std::string& RecipientAddress);

private:
    void* Entry();

    TSimpleMapiLayer layer_;
    std::mutex mutex_;
    bool decided_ = false;
    void* library_ = nullptr;
    void* entry_ = nullptr;
};

// Through the one process-wide TSystemMail. Never throws.
std::string SendBySystemMail(const std::string& AttachmentPath, const std::string& Subject,
                             const std::string& BodyText, const std::string& RecipientName,
                             const std::string& RecipientAddress);
