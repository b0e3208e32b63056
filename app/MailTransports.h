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
