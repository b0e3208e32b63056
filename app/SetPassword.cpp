/*
 * Turns a password typed twice into a hash in the settings file. The name picks which password is
 * meant, the two entries must match, and the typed text is overwritten before the hash is stored.
 * The short overload at the end only supplies the terminal reader and stderr to the long one,
 * which does the work.
 */
#include "app/SetPassword.h"

#include "platform/Terminal.h"
#include "settings/Settings.h"
#include "setup/PasswordHash.h"

#include <exception>

namespace {

// Overwrites a password's bytes before its memory goes back.
void Wipe(std::string& secret) {
    // Written through a volatile pointer so that the compiler keeps the zeros; plain stores to a
    // string that is cleared right after could be dropped as dead.
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

} // namespace

int RunSetPassword(const std::string& IniPath, const std::string& Which,
                   const THiddenLineReader& ReadLine, std::FILE* Messages,
                   std::uint32_t Iterations) {
    // The name is settled before any prompt, so a mistyped one ends the call with nothing asked
    // and nothing stored.
    TServicePassword which;
    if (Which == "recipient-unlock")
        which = TServicePassword::RecipientUnlock;
    else if (Which == "partner-address")
        which = TServicePassword::PartnerAddress;
    else {
        std::fprintf(
            Messages,
            "emailClient: unknown password '%s'; give recipient-unlock or partner-address\n",
            Which.c_str());
        return 2;
    }

    std::string first, second;
    SetSettingsNoticeSink([Messages](const std::string& line) {
        std::fprintf(Messages, "emailClient: %s\n", line.c_str());
    });
    // Remembered apart from first, which is already wiped and empty when the closing message is
    // chosen.
    bool removed = false;
    try {
        if (!ReadLine("New password for " + Which + ": ", first) ||
            !ReadLine("Repeat the new password: ", second)) {
            Wipe(first);
            std::fprintf(Messages, "emailClient: no password read; nothing changed\n");
            return 1;
        }
        if (first != second) {
            Wipe(first);
            Wipe(second);
            std::fprintf(Messages, "emailClient: the two entries differ; nothing changed\n");
            return 1;
        }
        Wipe(second);
        // Over the file as it is now, not as it was when the prompt came up:
        // the typing may take long, and a run meanwhile may have saved.
        removed = first.empty();
        // Two empty entries are equal and so get this far: an empty hash is stored for them, not
        // the hash of an empty text.
        const std::string hash = removed ? std::string() : MakePasswordHash(first, Iterations);
        Wipe(first);
        StoreServicePasswordHash(IniPath, which, hash);
    } catch (const std::exception& e) {
        SetSettingsNoticeSink({});
        Wipe(first);
        Wipe(second);
        std::fprintf(Messages, "emailClient: %s\n", e.what());
        return 1;
    }
    SetSettingsNoticeSink({});
    if (removed)
        std::fprintf(Messages, "Password %s removed: it unlocks nothing now.\n", Which.c_str());
    else
        std::fprintf(Messages, "Password %s set.\n", Which.c_str());
    return 0;
}

int RunSetPassword(const std::string& IniPath, const std::string& Which) {
    return RunSetPassword(IniPath, Which, platform::ReadHiddenLine, stderr);
}
