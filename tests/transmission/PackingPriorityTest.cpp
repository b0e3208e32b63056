// The packing threads run at background priority unless the settings say
// "normal": read back from the kernel while a real attachment is built.
#include "../archive/ArchiveTestSupport.h"
#include "ThreadPriorityProbe.h"
#include "settings/Settings.h"
#include "transmission/AttachmentBuilder.h"

#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

using namespace archive_test;
using namespace priority_probe;

struct Seen {
    TaskPriority builder;                // the thread that called the builder
    std::vector<TaskPriority> compressors; // the threads the build started
};

// Builds an attachment of a small folder on a thread of its own (a nice
// value, once lowered, stays) and looks at the threads while the build runs:
// the status line after the folder comes while the writer's threads live.
std::optional<Seen> BuildAndLook(bool background, TaskPriority* afterBuild) {
    TempDir dir;
    fs::create_directories(dir.Path() / "logs");
    fs::create_directories(dir.Path() / "data");
    WriteFile(dir.Path() / "logs" / "a.log", LogText(200000, 1));
    TSettings settings;
    settings.CustomerName = "Cust";
    settings.PackInBackground = background;
    TCTPLineCFG line;
    line.Name = "CTP1";
    line.Folders[0] = (dir.Path() / "logs").string();
    const std::string attachment = (dir.Path() / "data" / "Cust - CTP1.ezip").string();

    std::optional<Seen> seen;
    std::thread builder([&] {
        const std::set<int> before = Tasks();
        const int self = CurrentTask();
        const TStatusReporter report = [&](const std::string& text, TColor, bool, bool) {
            if (text.rfind("Adding Folder ", 0) != 0)
                return true;
            Seen s;
            s.builder = PriorityOf(self);
            for (int task : Tasks())
                if (!before.count(task))
                    s.compressors.push_back(PriorityOf(task));
            seen = s;
            return true;
        };
        EXPECT_EQ(BuildAttachment(attachment, line, settings, report), 0);
        *afterBuild = PriorityOf(self);
    });
    builder.join();
    EXPECT_EQ(UnzipTest(dir.Path() / "data" / "Cust - CTP1.zip"), 0);
    return seen;
}

TEST(PackingPriority, BackgroundByDefaultNormalLeavesTheThreadsAlone) {
    const TaskPriority own = PriorityOf(CurrentTask());
    EXPECT_TRUE(TSettings{}.PackInBackground);

    TaskPriority after;
    const std::optional<Seen> background = BuildAndLook(true, &after);
    ASSERT_TRUE(background);
    ASSERT_FALSE(background->compressors.empty());
    for (const TaskPriority& p : background->compressors) {
        EXPECT_EQ(p.nice, 19);
        EXPECT_EQ(p.policy, kPolicyIdle);
        EXPECT_EQ(p.ioClass, kIoClassIdle);
    }
    // The caller reads and writes in the idle class while it packs, and gets
    // its own class back afterwards (it runs the schedule or the window).
    EXPECT_EQ(background->builder.ioClass, kIoClassIdle);
    EXPECT_EQ(background->builder.nice, own.nice);
    EXPECT_EQ(background->builder.policy, own.policy);
    EXPECT_EQ(after.ioClass, own.ioClass);
    EXPECT_EQ(after.nice, own.nice);

    const std::optional<Seen> normal = BuildAndLook(false, &after);
    ASSERT_TRUE(normal);
    ASSERT_FALSE(normal->compressors.empty());
    for (const TaskPriority& p : normal->compressors) {
        EXPECT_EQ(p.nice, own.nice);
        EXPECT_EQ(p.policy, own.policy);
        EXPECT_EQ(p.ioClass, own.ioClass);
    }
    EXPECT_EQ(normal->builder.ioClass, own.ioClass);
}

} // namespace
