// The TeamViewer ID as read from TeamViewer's configuration file on Linux.
#include "settings/Identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Keeps a temporary file with the given text for as long as the object lives; the destructor
// deletes it by name.
class ConfigFile {
public:
    explicit ConfigFile(const std::string& text) {
        std::string pattern = (fs::temp_directory_path() / "global-conf-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        // mkstemp has created the file under a unique name; only that name is needed, as the text
        // goes in through a stream.
        close(fd);
        Path = pattern;
        std::ofstream(Path, std::ios::binary) << text;
    }
    ~ConfigFile() { std::remove(Path.c_str()); }
    std::string Path;
};

// ClientIDPrefix begins with the wanted name but is another entry, so this header alone must raise
// the error.
const std::string kHeader = "TeamViewer Global Settings\n\n"
                            "[int32] Always_Online = 1\n"
                            "[strng] ClientIDPrefix = \"x\"\n"
                            "[bin  ] Certificate = 00 11 22\n";

TEST(TeamViewerID, ReadsClientIDFromTheConfigurationFile) {
    struct Case {
        const char* What;
        std::string Text;
        const char* Expected;
    };
    // An ID above 2^31 may stand in the file as a negative number: -1294967296 + 4294967296 =
    // 3000000000, the same 32 bits read as unsigned.
    const Case cases[] = {
        {"ordinary ID", kHeader + "[int32] ClientID = 123456789\n[int32] Other = 1\n", "123456789"},
        {"CR LF lines and extra blanks", "  [int32]   ClientID=987654321  \r\n", "987654321"},
        {"largest signed value", "[int32] ClientID = 2147483647\n", "2147483647"},
        {"stored signed above 2^31", "[int32] ClientID = -1294967296\n", "3000000000"},
        {"stored unsigned above 2^31", "[int32] ClientID = 3000000000\n", "3000000000"},
        {"largest unsigned value", "[int32] ClientID = 4294967295\n", "4294967295"},
        {"first of two entries", "[int32] ClientID = 11\n[int32] ClientID = 22\n", "11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ConfigFile file(c.Text);
        EXPECT_EQ(GetTeamViewerID(file.Path), c.Expected);
    }
}

// A missing file yields this text, whereas a file that exists without an ID raises an error, even
// when it is empty.
TEST(TeamViewerID, NoConfigurationFileMeansNotInstalled) {
    EXPECT_EQ(GetTeamViewerID("/nonexistent/teamviewer/global.conf"), "TEAMVIEWER NOT INSTALLED");
}

TEST(TeamViewerID, RecordWithoutUsableIDRaisesAnErrorNamingTheValue) {
    // Two of the numbers lie just out of range: 4294967296 is one above the largest unsigned
    // value, -2147483649 one below the smallest signed one. "12ab" must be refused whole, not read
    // as 12.
    const std::string cases[] = {
        kHeader,
        "",
        "[strng] ClientID = \"123\"\n",
        "[int32] ClientID = \n",
        "[int32] ClientID = 12ab\n",
        "[int32] ClientID = 4294967296\n",
        "[int32] ClientID = -2147483649\n",
        "[int32] ClientID = 99999999999999999999999\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        ConfigFile file(text);
        try {
            GetTeamViewerID(file.Path);
            // Reached only when the call returns; an exception other than a runtime_error passes
            // the handler and fails the test too.
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("'ClientID'"), std::string::npos)
                << error.what();
        }
    }
}

} // namespace
