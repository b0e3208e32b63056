#include "transports/MachineAccountTransport.h"

#include "platform/MailDate.h"
#include "platform/Paths.h"
#include "transports/MailMessage.h"

#include <Poco/Exception.h>

#include <cctype>
#include <filesystem>
#include <memory>

namespace {

enum class TlsMode { Auto, Off, Required };

bool ReadTlsMode(const std::string& setting, TlsMode& mode) {
    std::string value;
    for (char c : setting)
        if (!std::isspace(static_cast<unsigned char>(c)))
            value += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.empty() || value == "auto")
        mode = TlsMode::Auto;
    else if (value == "off")
        mode = TlsMode::Off;
    else if (value == "required")
        mode = TlsMode::Required;
    else
        return false;
    return true;
}

} // namespace

std::string SendByMachineAccount(const std::string& AttachmentPath, const std::string& Subject,
                                 const std::string& BodyText, const std::string& Recipient,
                                 const std::string& SenderName, const TMachineAccountCFG& Account) {
    return SendByMachineAccountWith(Account, TMachineAccountOptions{}, AttachmentPath, Subject,
                                    BodyText, Recipient, SenderName);
}

std::string SendByMachineAccountWith(const TMachineAccountCFG& Account,
                                     const TMachineAccountOptions& Options,
                                     const std::string& AttachmentPath, const std::string& Subject,
                                     const std::string& BodyText, const std::string& Recipient,
                                     const std::string& SenderName) {
    TlsMode tls = TlsMode::Auto;
    if (!ReadTlsMode(Account.TLS, tls))
        return "The machine account's TLS setting \"" + Account.TLS +
               "\" is none of auto, off and required.";
    if (Account.Port <= 0 || Account.Port > 65535)
        return "The machine account's port " + std::to_string(Account.Port) + " is invalid.";

    TMailMessage message;
    message.From = TMailAddress{SenderName, MachineAccountSender};
    std::string error;
    if (!ParseAddressList(Recipient, message.To, error))
        return error;
    message.Subject = Subject;
    message.BodyText = BodyText;
    message.Date = platform::MailDateNow();
    std::error_code ignored;
    // A missing attachment is no failure: the mail goes out with the body alone.
    if (std::filesystem::is_regular_file(platform::FsPath(AttachmentPath), ignored))
        message.AttachmentPath = AttachmentPath;
    std::string wire;
    if (!BuildMailMessage(message, wire, error))
        return error;

    std::unique_ptr<TSmtpSession> session;
    try {
        session = std::make_unique<TSmtpSession>(Account.Host, static_cast<unsigned>(Account.Port),
                                                 Options.Timeouts);
        const std::string localName = session->LocalName();
        session->Hello(localName);
        if (tls != TlsMode::Off && session->Offers("STARTTLS")) {
            session->StartTls(MakeClientTlsContext(Options.ExtraCAFile), localName);
        } else if (tls == TlsMode::Required) {
            throw TSmtpError("The mail server " + Account.Host +
                             " does not offer STARTTLS, but the machine account requires TLS.");
        }
        if (!Account.User.empty() && session->OffersAuth("LOGIN"))
            session->AuthLogin(Account.User, Account.Password);
        session->MailFrom(MachineAccountSender);
        for (const TMailAddress& to : message.To)
            session->RcptTo(to.Address);
        session->Data(wire);
    } catch (const TSmtpError& e) {
        error = e.what();
    } catch (const Poco::Exception& e) {
        error = e.displayText();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "The mail could not be sent for an unknown reason.";
    }
    if (session)
        session->Quit();
    return error;
}
