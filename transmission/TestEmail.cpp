/*
 * Sends the test mails on the calling thread: it takes the attachment turn, copies the settings
 * and the thread's context, then builds and sends one line after another from those copies. With
 * an onFailure given, a return of false without a call to it means that the thread was asked to
 * end.
 */
#include "transmission/TestEmail.h"

#include "settings/Settings.h"
#include "transmission/AttachmentBuilder.h"
#include "transmission/LineReport.h"
#include "transmission/SendAllDataThread.h"
#include "transmission/TransportSet.h"
#include "transports/StopCheck.h"

const char* const TransmissionRunningText =
    "A transmission is running and builds the same attachments. Try again when it has ended.";

std::string TestEmailFailureText(const std::string& result) {
    return "Email could not be send successfully!\n\r\n\rResult:\n\r" + result;
}

bool SendTestEmails(TSendAllDataThread& thread, const std::string& Address,
                    const std::function<void(const std::string& message)>& onFailure) {
    // Held until the function returns, so no transmission can rebuild an attachment file between
    // its build and its send here.
    const auto turn = thread.TryTakeAttachmentTurn();
    if (!turn) {
        if (onFailure)
            onFailure(TestEmailFailureText(TransmissionRunningText));
        return false;
    }
    const TSettings settings = SettingsSnapshot();
    const TTransmissionContext context = thread.Context();
    // A request to end (RequestStop) stops the build and the sending as it
    // stops a transmission.
    const auto stopped = [&thread] { return thread.Terminated(); };
    const TScopedStopCheck stopCheck(stopped);
    auto sendLine = [&](const TCTPLineCFG& line) {
        if (stopped())
            return false;
        const std::string body = LineReport(line, settings, context.DiskSerial);
        const std::string path = AttachmentPathIn(context.DataFolder, line, settings);
        // A failed build has told about itself; the transport then reports the
        // missing or outdated file in its own way.
        BuildAttachment(path, line, settings, context.Report, stopped);
        // The result of BuildAttachment is not looked at, so a stop that cut the build short is
        // caught here, before a mail goes out.
        if (stopped())
            return false;
        const std::string result =
            SendBySelectedTransport(context.Transports, settings, path, line.Name, body, Address);
        if (result.empty())
            return true;
        if (onFailure)
            onFailure(TestEmailFailureText(result));
        return false;
    };
    // The single machine is mailed without a look at Active, unlike the lines below.
    if (settings.ClientType == SingleMachineClient)
        return sendLine(settings.SingleMachine);
    for (const TCTPLineCFG& line : settings.Lines) {
        if (!line.Active)
            continue;
        if (!sendLine(line))
            return false;
    }
    // Also reached when no line is active: the result is then true although no mail was sent.
    return true;
}
