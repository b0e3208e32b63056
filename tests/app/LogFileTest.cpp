// What of the log view reaches the log file. The log file is opened once per
// process, so this program holds this one test.
#include "GuiTestSupport.h"
#include "TempDir.h"

#include "app/MainWindow.h"
#include "app/StatusLog.h"

#include <gtest/gtest.h>

namespace {

// The texts of the file's entries: date and time, tab, [0] -> [0], tab, text.
std::vector<std::string> EntryTexts(const std::string& file) {
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < file.size()) {
        std::size_t end = file.find("\r\n", start);
        if (end == std::string::npos)
            end = file.size();
        const std::string line = file.substr(start, end - start);
        const std::size_t tab = line.find("\t[0] -> [0]\t");
        texts.push_back(tab == std::string::npos ? "(malformed) " + line : line.substr(tab + 12));
        start = end + 2;
    }
    return texts;
}

TEST(LogViewAndFile, TheBannerComesWithTheFirstLoggedLineAndTheCountdownStaysOut) {
    guitest::EnsureApplication();
    test::TempDir dir;
    SetLogFolder(dir.Path());
    TForm1Setup setup;
    setup.DataFolder = dir.Path();
    setup.TrayAvailable = [] { return true; };
    setup.DiskSerial = [] { return std::string(); };
    TForm1 form(setup);

    form.ShowStatus({"Next Data will be transmitted in : 23:59:59", clBlack, false, false});
    EXPECT_FALSE(dir.Exists("emailClient.log")) << "an overwrite on an empty view leaves no trace";

    form.ShowStatus({"Data transmit has been forced !", clBlue, true, true});
    form.ShowStatus({"Next Data will be transmitted in : 23:59:58", clBlack, false, false});
    const std::vector<std::string> expected = {
        "--------------- EMAIL MACHINE CLIENT VERSION " EMAILCLIENT_VERSION_TEXT
        " STARTED ---------------",
        "Data transmit has been forced !",
    };
    EXPECT_EQ(EntryTexts(dir.Read("emailClient.log")), expected);
    const auto view = guitest::ViewLines(form);
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view[0].Text, "Next Data will be transmitted in : 23:59:58");

    // A line that only the view shows, then one for both.
    form.ShowStatus({"view only", clBlack, true, false});
    form.ShowStatus({"Successfully send Data to a@example.com", clGreen, true, true});
    auto all = expected;
    all.push_back("Successfully send Data to a@example.com");
    EXPECT_EQ(EntryTexts(dir.Read("emailClient.log")), all);
    EXPECT_EQ(form.LogLineCount(), 3);
}

} // namespace
