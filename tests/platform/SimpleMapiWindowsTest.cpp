// Simple MAPI as Windows offers it: the registry switch and MAPI32.DLL's
// entry. Wine ships a MAPI32.DLL whose MAPISendMail hands the mail to the
// host's desktop mail program: the tests never call it, so what they reach is
// the switch, the loader and the entry, and the call's guard.
#include "platform/SimpleMapi.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <windows.h>

namespace {

const char* const kSubsystemKey = "SOFTWARE\\Microsoft\\Windows Messaging Subsystem";

// The "MAPI" value as it was, put back when the test ends.
class SavedSwitch {
public:
    SavedSwitch() {
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSubsystemKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key_, nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot open the messaging subsystem's key");
        char buffer[256] = {};
        DWORD size = sizeof buffer;
        DWORD type = 0;
        if (RegQueryValueExA(key_, "MAPI", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                             &size) == ERROR_SUCCESS) {
            old_ = std::string(buffer, size);
            oldType_ = type;
        }
    }
    SavedSwitch(const SavedSwitch&) = delete;
    SavedSwitch& operator=(const SavedSwitch&) = delete;
    ~SavedSwitch() {
        if (old_)
            RegSetValueExA(key_, "MAPI", 0, oldType_, reinterpret_cast<const BYTE*>(old_->data()),
                           static_cast<DWORD>(old_->size()));
        else
            RegDeleteValueA(key_, "MAPI");
        RegCloseKey(key_);
    }
    // The value as bytes (a text with its NUL, or not), or none at all.
    void Set(const std::optional<std::string>& bytes, DWORD type = REG_SZ) {
        if (!bytes) {
            RegDeleteValueA(key_, "MAPI");
            return;
        }
        ASSERT_EQ(RegSetValueExA(key_, "MAPI", 0, type, reinterpret_cast<const BYTE*>(bytes->data()),
                                 static_cast<DWORD>(bytes->size())),
                  ERROR_SUCCESS);
    }

private:
    HKEY key_ = nullptr;
    std::optional<std::string> old_;
    DWORD oldType_ = REG_SZ;
};

TEST(SimpleMapiWindows, TheRegistrySwitchMustReadExactlyOne) {
    const struct {
        const char* What;
        std::optional<std::string> Bytes;
        bool Installed;
    } cases[] = {
        {"\"1\"", std::string("1", 2), true},
        {"\"1\" stored without its NUL", std::string("1"), true},
        {"\"0\"", std::string("0", 2), false},
        {"\"01\"", std::string("01", 3), false},
        {"\"1 \"", std::string("1 ", 3), false},
        {"\"1\" and more than the buffer holds", std::string("1xxxxxxxxxxxxxxx", 17), false},
        {"empty", std::string("", 1), false},
        {"no value", std::nullopt, false},
    };
    SavedSwitch saved;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        saved.Set(c.Bytes);
        EXPECT_EQ(platform::SimpleMapiInstalled(), c.Installed);
    }
}

TEST(SimpleMapiWindows, TheLibraryAndItsSendEntryAreFound) {
    void* library = platform::LoadSimpleMapiLibrary();
    ASSERT_NE(library, nullptr) << "MAPI32.DLL";
    EXPECT_NE(platform::FindMapiSendMail(library), nullptr);
    EXPECT_EQ(platform::FindMapiSendMail(nullptr), nullptr);

    // Without an entry nothing is called, and the caller hears that nothing
    // went out; Windows gives no reason of its own.
    platform::MapiMessage message;
    EXPECT_EQ(platform::CallMapiSendMail(nullptr, message, 0, {}), platform::MAPI_USER_ABORT);
    EXPECT_EQ(platform::LastMailProgramReason(), "");
}

} // namespace
