#include "app/MailTransports.h"

#include "transports/MachineAccountTransport.h"
#include "transports/RelayTransport.h"
#include "transports/SystemMailTransport.h"

TTransportSet MakeMailTransports(const TMailTransportOptions& options) {
    TTransportSet set;
    set.MachineAccount = SendByMachineAccount; // the account comes from the caller's snapshot
    set.SystemMail = SendBySystemMail;
    TRelayOptions relay;
    relay.Folder = options.DataFolder;
    relay.ServePendingEvents = options.ServePendingEvents;
    relay.ShuttingDown = options.ShuttingDown;
    set.Relay = [relay](const std::string& AttachmentPath, const std::string& Subject,
                        const std::string& BodyText, const std::string& Recipient,
                        const std::string& AliasSender, const std::string& ServerName) {
        return SendByRelayServer(AttachmentPath, Subject, BodyText, Recipient, AliasSender,
                                 ServerName, relay);
    };
    return set;
}
