/*
 * Turns the snapshot's SendingMethod into one call of the matching transport and hands that
 * transport's result back unchanged, so an empty string stays the sign of success.
 */
#include "transmission/TransportSet.h"

std::string SendBySelectedTransport(const TTransportSet& transports, const TSettings& settings,
                                    const std::string& AttachmentPath, const std::string& Subject,
                                    const std::string& BodyText, const std::string& address) {
    // Built before the switch because two cases share it: an unknown method, and a known one whose
    // std::function is empty, where a call would throw std::bad_function_call.
    const std::string invalid =
        "No valid sending method [ID: " + std::to_string(settings.SendingMethod) + "] set!";
    switch (settings.SendingMethod) {
    case MachineAccount:
        return transports.MachineAccount
                   ? transports.MachineAccount(AttachmentPath, Subject, BodyText, address,
                                               settings.CustomerName, settings.MachineAccountCFG)
                   : invalid;
    case SystemDefaultAccount:
        // This transport wants a recipient name as well; the address serves as both.
        return transports.SystemMail
                   ? transports.SystemMail(AttachmentPath, Subject, BodyText, address, address)
                   : invalid;
    case SMTPRelayServer:
        return transports.Relay
                   ? transports.Relay(AttachmentPath, Subject, BodyText, address,
                                      settings.RelayAliasSender, settings.RelayServerName)
                   : invalid;
    default:
        return invalid;
    }
}
