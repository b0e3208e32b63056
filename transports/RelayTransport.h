#pragma once

#include <functional>
#include <string>

struct TRelayOptions {
    // The data folder: where the two files are written and the mailer runs;
    // empty: the executable's folder.
    std::string Folder;
    // Where the mailer stands; empty: the executable's folder.
    std::string MailerFolder;
    // Called while the mailer runs, so the window thread keeps serving its
    // events; may be empty.
    std::function<void()> ServePendingEvents;
    // True when the application is shutting down: the wait ends at once and the
    // mailer is left running. May be empty.
    std::function<bool()> ShuttingDown;
    // The mailer (which encodes the attachment) runs at background priority.
    bool Background = false;
};

// The mailer's file name in the folder: blat.exe on Windows, blat elsewhere.
std::string RelayMailerFileName();

// Sends through the relay server by running our mailer: writes EmailBody.txt
// and the record LastBLAT_Email.bat, starts the mailer hidden with the data
// folder as its working directory and every value as exactly one argument, and waits
// for it. Empty result on exit code 0, "BLAT.EXE not found!" when the mailer
// is missing or does not start, otherwise the mailer's own message. The two
// files are shared: a call waits (serving events) while another thread's call
// runs. Never throws.
std::string SendByRelayServer(const std::string& AttachmentPath, const std::string& Subject,
                              const std::string& BodyText, const std::string& Recipient,
                              const std::string& AliasSender, const std::string& ServerName,
                              const TRelayOptions& Options = {});
