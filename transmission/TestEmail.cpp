#include "transmission/TestEmail.h"

#include "settings/Settings.h"
#include "transmission/SendAllDataThread.h"

const char* const TransmissionRunningText =
    "A transmission is running and builds the same attachments. Try again when it has ended.";

std::string TestEmailFailureText(const std::string& result) {
    return "Email could not be send successfully!\n\r\n\rResult:\n\r" + result;
}

bool SendTestEmails(TSendAllDataThread& thread, const std::string& Address,
                    const std::function<void(const std::string& message)>& onFailure) {
    const auto turn = thread.TryTakeAttachmentTurn();
    if (!turn) {
        if (onFailure)
            onFailure(TestEmailFailureText(TransmissionRunningText));
        return false;
    }
    const TSettings settings = SettingsSnapshot();
    auto sendLine = [&](const TCTPLineCFG& line) {
        const std::string body = thread.BuildLineInfo(line, settings);
        const std::string path = thread.AttachmentPathFor(line, settings);
        // A failed build has told about itself; the transport then reports the
        // missing or outdated file in its own way.
        thread.CreateAttachment(path, line, settings);
        const std::string result =
            SendBySelectedTransport(thread.Transports(), settings, path, line.Name, body, Address);
        if (result.empty())
            return true;
        if (onFailure)
            onFailure(TestEmailFailureText(result));
        return false;
    };
    if (settings.ClientType == SingleMachineClient)
        return sendLine(settings.SingleMachine);
    for (const TCTPLineCFG& line : settings.Lines) {
        if (!line.Active)
            continue;
        if (!sendLine(line))
            return false;
    }
    return true;
}
