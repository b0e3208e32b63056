#include "transmission/TestEmail.h"

#include "settings/Settings.h"
#include "transmission/SendAllDataThread.h"

std::string TestEmailFailureText(const std::string& result) {
    return "Email could not be send successfully!\n\r\n\rResult:\n\r" + result;
}

bool SendTestEmails(TSendAllDataThread& thread, const std::string& Address,
                    const std::function<void(const std::string& message)>& onFailure) {
    auto sendLine = [&](const TCTPLineCFG& line) {
        const std::string body = thread.BuildLineInfo(line);
        const std::string path = thread.AttachmentPathFor(line);
        // A failed build has told about itself; the transport then reports the
        // missing or outdated file in its own way.
        thread.CreateAttachment(path, line);
        const std::string result =
            SendBySelectedTransport(thread.Transports(), Settings, path, line.Name, body, Address);
        if (result.empty())
            return true;
        if (onFailure)
            onFailure(TestEmailFailureText(result));
        return false;
    };
    if (Settings.ClientType == SingleMachineClient)
        return sendLine(Settings.SingleMachine);
    for (const TCTPLineCFG& line : Settings.Lines) {
        if (!line.Active)
            continue;
        if (!sendLine(line))
            return false;
    }
    return true;
}
