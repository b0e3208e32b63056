#pragma once

#include "receiver/ingest/Ingest.h"

#include <functional>
#include <string>
#include <vector>

// Each source hands its mails to the ingester one at a time and, once a mail
// is recorded, moves it on where it can (Maildir: into .Processed or
// .Rejected). A mail whose handling failed stays where it is.

// Called after each mail: the mails handled so far and of how many (-1 when
// the source cannot tell before the end, as an mbox).
using ProgressFunction = std::function<void(int handled, int total)>;

// Every source asks Ingester::StopRequested before each mail and ends
// there when it is true.

// Maildir++: the mails in new/ and cur/ of DIR. Returns false with *error
// when the folder cannot be read at all.
bool IngestMaildir(const std::string& folder, Ingester& ingester, std::string* error,
                   const ProgressFunction& progress = {});

// Single message files; they stay where they are.
bool IngestFiles(const std::vector<std::string>& files, Ingester& ingester, std::string* error,
                 const ProgressFunction& progress = {});

// An mbox file (mboxrd quoting undone); it stays as it is.
bool IngestMbox(const std::string& file, Ingester& ingester, std::string* error,
                const ProgressFunction& progress = {});
