#pragma once

#include <functional>
#include <string>

class TSendAllDataThread;

// The test e-mail: the mail of the single machine, or of each active line in
// order, to Address through the selected transport, on the calling thread.
// A failed send calls onFailure with the text for the user and ends the test.
// True when every send succeeded. The test works on a snapshot of the settings
// and does not start while a transmission holds the attachments (onFailure
// then gets TransmissionRunningText).
bool SendTestEmails(TSendAllDataThread& thread, const std::string& Address,
                    const std::function<void(const std::string& message)>& onFailure);

extern const char* const TransmissionRunningText;

// "Email could not be send successfully!" with the transport's result.
std::string TestEmailFailureText(const std::string& result);
