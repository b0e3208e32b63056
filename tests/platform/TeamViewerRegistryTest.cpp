// The TeamViewer ID as read from the registry on Windows. The tests write
// their own key below HKEY_LOCAL_MACHINE (the Wine prefix of the tests lets
// them) and hand its path to the reader in place of TeamViewer's.
#include "settings/Identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>
#include <windows.h>

namespace {

const std::string kParent = "SOFTWARE\\emailClient tests";

std::wstring Wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// A key of this test in one registry view, removed again afterwards.
class TestKey {
public:
    explicit TestKey(REGSAM view = KEY_WOW64_32KEY)
        : Path(kParent + "\\TeamViewer " + std::to_string(GetCurrentProcessId())), view_(view) {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(Path).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS | view_, nullptr, &key_, nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot create HKLM\\" + Path);
    }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    ~TestKey() {
        RegCloseKey(key_);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Wide(Path).c_str(), view_, 0);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Wide(kParent).c_str(), view_, 0);
    }
    void Set(DWORD type, const std::vector<BYTE>& bytes) {
        ASSERT_EQ(RegSetValueExW(key_, L"ClientID", 0, type, bytes.data(),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    const std::string Path;

private:
    REGSAM view_;
    HKEY key_ = nullptr;
};

std::vector<BYTE> Dword(std::uint32_t value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
            static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
}

TEST(TeamViewerRegistry, ReadsClientIDAsTheUnsignedNumberStored) {
    const struct {
        std::uint32_t Stored;
        const char* Expected;
    } cases[] = {
        {123456789, "123456789"},
        {3000000000u, "3000000000"}, // a signed reader would show it negative
        {0xFFFFFFFFu, "4294967295"},
    };
    TestKey key;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        key.Set(REG_DWORD, Dword(c.Stored));
        EXPECT_EQ(GetTeamViewerID(key.Path), c.Expected);
    }
}

TEST(TeamViewerRegistry, NoKeyMeansNotInstalled) {
    EXPECT_EQ(GetTeamViewerID(kParent + "\\no such key"), "TEAMVIEWER NOT INSTALLED");
}

// TeamViewer is a 32-bit program: its key is in the 32-bit view of the
// registry, and one in the 64-bit view only is not its record.
TEST(TeamViewerRegistry, OnlyThe32BitViewIsRead) {
    TestKey key(KEY_WOW64_64KEY);
    key.Set(REG_DWORD, Dword(42));
    EXPECT_EQ(GetTeamViewerID(key.Path), "TEAMVIEWER NOT INSTALLED");
}

TEST(TeamViewerRegistry, KeyWithoutUsableIDRaisesAnErrorNamingTheValue) {
    const struct {
        const char* What;
        DWORD Type;
        std::vector<BYTE> Bytes;
    } cases[] = {
        {"no value", REG_NONE, {}},
        {"text", REG_SZ, {'1', 0, '2', 0, 0, 0}},
        {"64-bit number", REG_QWORD, {5, 0, 0, 0, 0, 0, 0, 0}},
        {"four bytes, not a number", REG_BINARY, Dword(7)},
        {"big-endian number", REG_DWORD_BIG_ENDIAN, Dword(7)},
        {"too short", REG_DWORD, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TestKey key;
        if (c.Type != REG_NONE)
            key.Set(c.Type, c.Bytes);
        try {
            GetTeamViewerID(key.Path);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("'ClientID'"), std::string::npos)
                << error.what();
        }
    }
}

} // namespace
