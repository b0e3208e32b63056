#pragma once

#include "transmission/TransportSet.h"

#include <functional>
#include <string>

// The real transports of the mail library, bound for this program.
struct TMailTransportOptions {
    // Where the relay transport writes its body and record files.
    std::string DataFolder;
    // Serves the caller's pending events while the relay mailer runs (the
    // window passes its event pump); may be empty.
    std::function<void()> ServePendingEvents;
    // True once the program is ending: waits for external programs stop.
    std::function<bool()> ShuttingDown;
};

TTransportSet MakeMailTransports(const TMailTransportOptions& options);

// Where the relay mailer of a program in programFolder stands: the package's
// private folder, fixed when the program is built (the install prefix's
// lib/emailclient/), when the mailer is there, so that another program of the
// same name beside ours is never run; else the program's own folder (a build
// tree, a portable or Windows install). Never a folder found by going up from
// the program: whoever may create that folder could plant a mailer there.
// Ends in the path separator.
std::string RelayMailerFolder(const std::string& programFolder);
// The same with the private folder given (empty: none).
std::string RelayMailerFolder(const std::string& programFolder, const std::string& privateFolder);
