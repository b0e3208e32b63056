/*
 * Fills the set of transports that mail is sent through: two slots take library functions
 * directly, the relay slot a closure that carries the caller's folder and callbacks. The mailer's
 * folder is looked up once, when the set is made.
 */
#include "app/MailTransports.h"

#include "platform/Paths.h"
#include "settings/Settings.h"
#include "transports/MachineAccountTransport.h"
#include "transports/RelayTransport.h"
#include "transports/SystemMailTransport.h"

#include <filesystem>

std::string RelayMailerFolder(const std::string& programFolder, const std::string& privateFolder) {
    std::error_code ec;
    // With the error code overload a missing or unreachable path counts as no mailer instead of
    // throwing, and the program's own folder is used.
    if (!privateFolder.empty() && std::filesystem::is_regular_file(
                                      platform::FsPath(privateFolder + RelayMailerFileName()), ec))
        return privateFolder;
    return programFolder;
}

std::string RelayMailerFolder(const std::string& programFolder) {
    return RelayMailerFolder(programFolder, EMAILCLIENT_MAILER_DIR);
}

TTransportSet MakeMailTransports(const TMailTransportOptions& options) {
    TTransportSet set;
    set.MachineAccount = SendByMachineAccount; // the account comes from the caller's snapshot
    set.SystemMail = SendBySystemMail;
    TRelayOptions relay;
    relay.Folder = options.DataFolder;
    relay.MailerFolder = RelayMailerFolder(platform::ExecutableFolder());
    relay.ServePendingEvents = options.ServePendingEvents;
    relay.ShuttingDown = options.ShuttingDown;
    // The options are captured by value because the closure outlives this function's locals.
    set.Relay = [relay](const std::string& AttachmentPath, const std::string& Subject,
                        const std::string& BodyText, const std::string& Recipient,
                        const std::string& AliasSender, const std::string& ServerName) {
        // The mailer encodes the attachment: as much work as packing, and
        // as much in the way of the machine's own programs.
        TRelayOptions call = relay;
        // Read at each send, so a changed setting applies from the next mail on; the captured
        // options stay as they were.
        call.Background = SettingsSnapshot().PackInBackground;
        return SendByRelayServer(AttachmentPath, Subject, BodyText, Recipient, AliasSender,
                                 ServerName, call);
    };
    return set;
}
