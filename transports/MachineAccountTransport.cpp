/*
 * Sends one mail over SMTP and returns an empty string on success, else the reason. Settings,
 * addresses and the message source are checked before a session is created, so a mistake there
 * ends the call early. The session then keeps the order SMTP needs: greeting, STARTTLS, login,
 * envelope, data. Exceptions from these steps become the returned text.
 */
#include "transports/MachineAccountTransport.h"

#include "platform/MailDate.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "transports/MailMessage.h"

#include <Poco/Exception.h>

#include <cctype>
#include <filesystem>
#include <memory>

namespace {

// Auto encrypts when the server offers STARTTLS and makes no login without it. Off does not try
// STARTTLS and lets a login go unencrypted. Required fails without STARTTLS, even when no login is
// wanted.
enum class TlsMode { Auto, Off, Required };

// Drops white space and ignores letter case, so " Auto " and an empty setting both give Auto. On
// false, mode keeps the value it had.
bool ReadTlsMode(const std::string& setting, TlsMode& mode) {
    std::string value;
    for (char c : setting)
        if (!std::isspace(static_cast<unsigned char>(c)))
            value += platform::AsciiLower(c);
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
    // Keeps the port within 1 to 65535, so the cast to unsigned below cannot change it.
    if (Account.Port <= 0 || Account.Port > 65535)
        return "The machine account's port " + std::to_string(Account.Port) + " is invalid.";

    TMailMessage message;
    message.From = TMailAddress{SenderName, MachineAccountSender};
    std::string error;
    // Options.Sender replaces only the address; the display name stays SenderName. A list of two
    // addresses can parse without an error and is still refused, as the mail has one sender.
    if (!Options.Sender.empty()) {
        std::vector<TMailAddress> senders;
        if (!ParseAddressList(Options.Sender, senders, error) || senders.size() != 1)
            return "The sender \"" + Options.Sender + "\" is not one mail address" +
                   (error.empty() ? std::string(".") : ": " + error);
        message.From->Address = senders.front().Address;
    }
    if (!ParseAddressList(Recipient, message.To, error))
        return error;
    message.Subject = Subject;
    message.BodyText = BodyText;
    message.Date = platform::MailDateNow();
    // With an error_code, is_regular_file answers false instead of throwing, so a path that cannot
    // be examined counts as missing too.
    std::error_code ignored;
    // A missing attachment is no failure: the mail goes out with the body alone.
    if (std::filesystem::is_regular_file(platform::FsPath(AttachmentPath), ignored))
        message.AttachmentPath = AttachmentPath;
    TMailMessageSource source;
    if (!source.Open(message, error))
        return error;

    // Declared outside the try so that Quit can still be called after a failed step; it stays null
    // when the constructor throws.
    std::unique_ptr<TSmtpSession> session;
    // Why a login that the settings ask for was not made: a later refusal
    // of the server is then most likely about that.
    std::string noLogin;
    try {
        session = std::make_unique<TSmtpSession>(Account.Host, static_cast<unsigned>(Account.Port),
                                                 Options.Timeouts);
        const std::string localName = session->LocalName();
        session->Hello(localName);
        // Has to come before the login, so that the password travels over the encrypted
        // connection.
        if (tls != TlsMode::Off && session->Offers("STARTTLS")) {
            session->StartTls(MakeClientTlsContext(Options.ExtraCAFile), localName);
        } else if (tls == TlsMode::Required) {
            throw TSmtpError("The mail server " + Account.Host +
                             " does not offer STARTTLS, but the machine account requires TLS.");
        }
        if (!Account.User.empty()) {
            // Not a failure yet: the server may take the mail without a login, so the run goes on
            // and noLogin is only kept for a later error.
            if (!session->OffersAuth("LOGIN"))
                noLogin = "no login was made: the mail server offers no AUTH LOGIN";
            else if (!session->Secure() && tls == TlsMode::Auto)
                // Whoever strips STARTTLS from the reply must not get the password.
                throw TSmtpError("The mail server " + Account.Host +
                                 " offers no STARTTLS, so the password would go over the "
                                 "network unencrypted; it was not sent. Set TLS=off in the "
                                 "machine account's settings to allow a login without "
                                 "encryption.");
            else
                session->AuthLogin(Account.User, Account.Password);
        }
        session->MailFrom(message.From->Address, source.Size());
        // An exception for one recipient skips Data, so then none of the recipients gets the mail.
        for (const TMailAddress& to : message.To)
            session->RcptTo(to.Address);
        session->Data(source);
    } catch (const TSmtpError& e) {
        error = e.what();
    } catch (const Poco::Exception& e) {
        // Poco::Exception derives from std::exception, so this handler must stand before that one.
        // Its what() gives only the exception's name, while displayText() adds the message.
        error = e.displayText();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "The mail could not be sent for an unknown reason.";
    }
    if (session)
        session->Quit();
    // After a success noLogin is dropped. The note goes at the end because IsLoginRefusal compares
    // the start of the text.
    if (!error.empty() && !noLogin.empty())
        error += " (" + noLogin + ")";
    return error;
}
