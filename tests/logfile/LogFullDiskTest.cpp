// The log on a disk that runs full: a real small file system (the small_disk
// fixture). An entry that does not fit is lost as a whole, never cut, so the
// lines before it and after it stay whole.
#include "logfile/LogFiles.h"

#include "SmallDisk.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(LogOnAFullDisk, AnEntryThatDoesNotFitIsLostWholeAndTheLogGoesOn) {
    struct Case {
        const char* name;
        std::uintmax_t free; // bytes left on the disk for the entry
    };
    const Case cases[] = {{"no room at all", 0}, {"room for a part", 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir(test::SmallDisk());
        const std::string path = dir.Path("run.log");
        std::int32_t handle = -1;
        ASSERT_EQ(LogFileOpen(path, false, false, false, false, false, false, true, 0, 1 << 20,
                              nullptr, handle),
                  LogResultOk);
        EXPECT_EQ(LogFileWrite(handle, 0, 0, "before", true), 0);

        const std::filesystem::path filler = test::U8Path(dir.Path("filler"));
        test::FillDisk(filler, c.free);
        EXPECT_EQ(LogFileWrite(handle, 0, 0, std::string(10000, 'x'), true), 0);
        EXPECT_EQ(dir.Read("run.log"), "\tbefore\r\n");

        std::filesystem::remove_all(filler);
        EXPECT_EQ(LogFileWrite(handle, 0, 0, "after", true), 0);
        EXPECT_EQ(dir.Read("run.log"), "\tbefore\r\n\tafter\r\n");
    }
}

} // namespace
