#pragma once

#include "settings/Settings.h"
#include "transports/SmtpSession.h"

#include <string>

// The sender of every mail of the machine account: a no-reply mailbox, so that
// nobody answers a status mail.
inline constexpr char MachineAccountSender[] = "no-reply@status.example.com";

struct TMachineAccountOptions {
    TSmtpTimeouts Timeouts;
    // CA certificates trusted besides the system's trust store; empty in the
    // program, where only the system store counts.
    std::string ExtraCAFile;
    // The sender address instead of MachineAccountSender (a submission
    // server may accept only senders its login owns). One address.
    std::string Sender;
};

// Sends through the machine account's SMTP server Account (the caller passes
// the machine account settings of its snapshot; nothing here reads the global
// settings, so it runs on any thread). Empty result on success, otherwise the
// reason. Never throws.
std::string SendByMachineAccount(const std::string& AttachmentPath, const std::string& Subject,
                                 const std::string& BodyText, const std::string& Recipient,
                                 const std::string& SenderName, const TMachineAccountCFG& Account);

// The same with the account and options given. "TLS": "auto" (also empty)
// upgrades with STARTTLS whenever the server offers it, "off" never does,
// "required" fails when the server does not offer it.
std::string SendByMachineAccountWith(const TMachineAccountCFG& Account,
                                     const TMachineAccountOptions& Options,
                                     const std::string& AttachmentPath, const std::string& Subject,
                                     const std::string& BodyText, const std::string& Recipient,
                                     const std::string& SenderName);
