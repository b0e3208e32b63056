#pragma once

#include "settings/Settings.h"

#include <functional>
#include <string>

// The three transports with their own arguments. The core only dispatches; the
// mail library supplies the real ones, tests their fakes. Everything a
// transport needs from the settings comes in its arguments, taken from the
// caller's snapshot: the transports read no settings themselves, and run on
// whichever thread calls them.
struct TTransportSet {
    std::function<std::string(const std::string& AttachmentPath, const std::string& Subject,
                              const std::string& BodyText, const std::string& Recipient,
                              const std::string& SenderName, const TMachineAccountCFG& Account)>
        MachineAccount;
    std::function<std::string(const std::string& AttachmentPath, const std::string& Subject,
                              const std::string& BodyText, const std::string& RecipientName,
                              const std::string& RecipientAddress)>
        SystemMail;
    std::function<std::string(const std::string& AttachmentPath, const std::string& Subject,
                              const std::string& BodyText, const std::string& Recipient,
                              const std::string& AliasSender, const std::string& ServerName)>
        Relay;
};

// Sends one mail to address through the transport that settings.SendingMethod
// selects, with that transport's values from settings (a snapshot, never the
// global Settings off the main thread); the result is empty on success, else
// the reason.
std::string SendBySelectedTransport(const TTransportSet& transports, const TSettings& settings,
                                    const std::string& AttachmentPath, const std::string& Subject,
                                    const std::string& BodyText, const std::string& address);
