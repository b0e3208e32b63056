/*
 * Opens logs by path, writes entries through their handles and compares the resulting text, sizes
 * and state. An entry passes repeat suppression, gets its prefix columns, and either goes to the
 * file or gathers in Pending until a flush is due; a file that has reached its limit is shortened
 * before the new text is added. The fixture pins the regional formats and gives a test its own
 * folder. LogFiles is global, is indexed by the handles and keeps its entries from one test to the
 * next.
 */
#include "logfile/LogFiles.h"

#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "platform/Regional.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Separators that differ from the pattern characters, so a test sees whether
// "/" and ":" were replaced.
platform::RegionalFormats PinnedFormats() {
    platform::RegionalFormats r;
    r.ShortDateFormat = "dd/mm/yyyy";
    r.LongTimeFormat = "hh:nn:ss";
    r.DateSeparator = '.';
    r.TimeSeparator = '-';
    return r;
}

// Arguments for LogFileOpen. The defaults make a plain log without columns, suppression or lock,
// whose entries reach the file at once, so a test sets just the fields it is about.
struct Options {
    bool TimeStamp = false;
    bool TimeStampMs = false;
    bool TickColumn = false;
    bool DeltaColumn = false;
    bool ShowSourceTarget = false;
    bool SuppressRepeats = false;
    bool FlushEachEntry = true;
    std::int32_t FlushThreshold = 0;
    std::int32_t MaxFileSize = 1 << 20;
    // Null means no locking. LogFiles keeps the pointer, so the mutex must live as long as entries
    // are written through the handle.
    std::mutex* Lock = nullptr;
};

std::int32_t Open(const std::string& path, const Options& o) {
    // Not a valid index, so a handle that was left unset is not mistaken for entry 0.
    std::int32_t handle = -7;
    EXPECT_EQ(LogFileOpen(path, o.TimeStamp, o.TimeStampMs, o.TickColumn, o.DeltaColumn,
                          o.ShowSourceTarget, o.SuppressRepeats, o.FlushEachEntry, o.FlushThreshold,
                          o.MaxFileSize, o.Lock, handle),
              LogResultOk);
    return handle;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(platform::FsPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& content) {
    std::ofstream out(platform::FsPath(path), std::ios::binary | std::ios::trunc);
    out << content;
}

// Lines of a file whose lines all end in CR LF; a missing last CR LF fails.
std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t end = content.find("\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "text after the last CR LF: " << content.substr(pos);
            break;
        }
        lines.push_back(content.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// A file content in which every byte position is recognisable.
std::string Filler(size_t size) {
    std::string s;
    // 7 shares no factor with 26, so 26 bytes in a row from a multiple of 26 hold each letter
    // once, and i / 26 shifts the next row by one letter. Byte 0 is A, byte 1 is H and byte 26 is
    // B, so a cut that is off by one byte changes the text.
    for (size_t i = 0; i < size; ++i)
        s += static_cast<char>('A' + (i * 7 + i / 26) % 26);
    return s;
}

// True when text has the shape's length and matches it, '#' standing for any
// digit. (Hand-made: std::regex trips a false warning of g++ 12 with the
// sanitizers.)
bool MatchesShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok = shape[i] == '#' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                        : text[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// Length of the shortening header that starts content (with the pinned
// formats), or 0 when content does not start with one.
size_t HeaderLength(const std::string& content) {
    const std::string start = "************* ##.##.#### ##-##-## FileShortTime = ";
    const std::string end = " [ms] ***************\r\n";
    if (content.size() < start.size() || !MatchesShape(content.substr(0, start.size()), start))
        return 0;
    // The number of milliseconds has no fixed width, so its digits are stepped over and the fixed
    // end is expected where they stop.
    size_t pos = start.size();
    while (pos < content.size() && std::isdigit(static_cast<unsigned char>(content[pos])))
        ++pos;
    // At least one digit is required. pos is at most content.size(), so compare does not throw
    // when the content ends early.
    if (pos == start.size() || content.compare(pos, end.size(), end) != 0)
        return 0;
    return pos + end.size();
}

class LogFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetRegional(PinnedFormats());
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The random number keeps simultaneous runs apart. It also matters for LogFiles, which
        // recognises an open log by its path: a path used before would bring back remembered texts
        // and pending lines.
        folder_ = fs::temp_directory_path() /
                  ("logfiles-" + std::to_string(std::random_device{}()) + "-" + info->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    std::string PathOf(const std::string& name) const { return platform::Utf8(folder_ / name); }

    fs::path folder_;
};

TEST_F(LogFilesTest, RepeatsAreCollapsedAfterFourAndNoticedOncePerRun) {
    const std::string path = PathOf("repeat.log");
    Options o;
    o.SuppressRepeats = true;
    const std::int32_t h = Open(path, o);
    // An entry is a repeat when the four remembered texts all equal it. So the first four are
    // written, the fifth becomes the notice and the sixth leaves nothing in the file, yet the
    // calls all return 0.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(LogFileWrite(h, 0, 0, "A", false), 0);
    LogFileWrite(h, 0, 0, "B", false);
    // The remembered texts still hold B, so four more A are all written.
    for (int i = 0; i < 5; ++i)
        LogFileWrite(h, 0, 0, "A", false);
    const std::string notice = "\t4 times same content..";
    EXPECT_THAT(Lines(ReadAll(path)),
                ::testing::ElementsAre("\tA", "\tA", "\tA", "\tA", notice, "\tB", "\tA", "\tA",
                                       "\tA", "\tA", notice));
}

TEST_F(LogFilesTest, RepeatsAreKeptWhenSuppressionIsOff) {
    const std::string path = PathOf("norepeat.log");
    const std::int32_t h = Open(path, Options{});
    for (int i = 0; i < 6; ++i)
        LogFileWrite(h, 0, 0, "A", false);
    EXPECT_EQ(Lines(ReadAll(path)), std::vector<std::string>(6, "\tA"));
}

// A fresh entry remembers four empty texts, so an empty first text already equals them all. The
// first call writes the notice, the second writes nothing.
TEST_F(LogFilesTest, EmptyTextOnFreshEntryCountsAsRepeat) {
    const std::string path = PathOf("empty.log");
    Options o;
    o.SuppressRepeats = true;
    const std::int32_t h = Open(path, o);
    LogFileWrite(h, 0, 0, "", false);
    LogFileWrite(h, 0, 0, "", false);
    EXPECT_THAT(Lines(ReadAll(path)), ::testing::ElementsAre("\t4 times same content.."));
}

// Time stamp, ticks and delta follow each other without a separator; padding sets them apart, with
// ticks right-aligned to 11 characters and the delta to 10. The tab before source and target
// appears when a column precedes them. The delta is an unsigned 32-bit difference and so survives
// a wrap of the counter: 0x100 - 0xFFFFFF00 is 0x200, or 512.
TEST_F(LogFilesTest, PrefixColumns) {
    const double now = platform::EncodeDateTime({2026, 3, 7, 9, 5, 4, 32});
    struct Case {
        const char* name;
        bool timeStamp, timeStampMs, tick, delta, sourceTarget;
        std::uint32_t tickCount, lastTick;
        const char* expected;
    } cases[] = {
        {"nothing", false, false, false, false, false, 1000, 0, ""},
        {"source target", false, false, false, false, true, 1000, 0, "[1] -> [2]"},
        {"time stamp", true, false, false, false, false, 1000, 0, "07.03.26 09-05-04"},
        {"time stamp ms", true, true, false, false, false, 1000, 0, "07.03.26 09-05-04.032"},
        {"system options", true, true, false, false, true, 1000, 0,
         "07.03.26 09-05-04.032\t[1] -> [2]"},
        {"ticks", false, false, true, false, false, 1234567, 0, "   1234.567"},
        {"ticks full width", false, false, true, false, false, 4294967295u, 0, "4294967.295"},
        {"delta", false, false, false, true, false, 1500, 1000, "       500"},
        {"delta over wrap", false, false, false, true, false, 0x100, 0xFFFFFF00u, "       512"},
        {"all", true, false, true, true, true, 12345, 12000,
         "07.03.26 09-05-04     12.345       345\t[1] -> [2]"},
    };
    for (const Case& c : cases) {
        TLogFileStruct entry;
        entry.TimeStamp = c.timeStamp;
        entry.TimeStampMs = c.timeStampMs;
        entry.TickColumn = c.tick;
        entry.DeltaColumn = c.delta;
        entry.ShowSourceTarget = c.sourceTarget;
        entry.LastTick = c.lastTick;
        EXPECT_EQ(LogLinePrefix(entry, now, c.tickCount, 1, 2), c.expected) << c.name;
    }
}

TEST_F(LogFilesTest, LineWithTheSystemsOptions) {
    const std::string path = PathOf("emailClient.log");
    std::mutex lock;
    Options o;
    o.TimeStamp = o.TimeStampMs = o.ShowSourceTarget = o.SuppressRepeats = true;
    o.MaxFileSize = 2097152;
    o.Lock = &lock;
    const std::int32_t h = Open(path, o);
    LogFileWrite(h, 0, 0, "Transmission started", true);
    LogFileWrite(h, -3, 17, "Müller", true);
    const std::vector<std::string> lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 2u);
    const std::string stamp = "##.##.## ##-##-##.###";
    EXPECT_TRUE(MatchesShape(lines[0], stamp + "\t[0] -> [0]\tTransmission started")) << lines[0];
    EXPECT_TRUE(MatchesShape(lines[1], stamp + "\t[-3] -> [17]\tMüller")) << lines[1];
}

// The cut lies at half the limit, rounded down, and from there at most the limit is kept. With
// size and limit 1001 the cut is at 500 and leaves 501 bytes; 2600 bytes with limit 1000 keep
// bytes 500 to 1499. The size is compared before the entry is added, so a file of 999 bytes may
// grow past 1000 without being shortened.
TEST_F(LogFilesTest, SizeLimit) {
    struct Case {
        const char* name;
        size_t oldSize;
        std::int32_t maxFileSize;
        bool shortened;
        size_t keptFrom, keptCount; // of the old content, when shortened
    } cases[] = {
        {"one byte below the limit is appended to", 999, 1000, false, 0, 0},
        {"exactly the limit is shortened", 1000, 1000, true, 500, 500},
        {"odd limit rounds the cut down", 1001, 1001, true, 500, 501},
        {"at most the limit is kept", 2600, 1000, true, 500, 1000},
        {"limit 0 keeps nothing", 300, 0, true, 0, 0},
        {"limit 0 on a missing file", 0, 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string path = PathOf(std::string(c.name) + ".log");
        const std::string old = Filler(c.oldSize);
        // Size 0 creates no file at all, which makes the last row the case of a missing file.
        if (c.oldSize > 0)
            WriteAll(path, old);
        Options o;
        o.MaxFileSize = c.maxFileSize;
        const std::int32_t h = Open(path, o);
        LogFileWrite(h, 0, 0, "new entry", false);
        const std::string content = ReadAll(path);
        if (!c.shortened) {
            EXPECT_EQ(content, old + "\tnew entry\r\n") << c.name;
            continue;
        }
        const size_t header = HeaderLength(content);
        ASSERT_GT(header, 0u) << c.name << ": " << content.substr(0, 100);
        EXPECT_EQ(content.substr(header), old.substr(c.keptFrom, c.keptCount) + "\tnew entry\r\n")
            << c.name;
    }
}

// Any size meets a limit of 0, and nothing of the old content is kept, so after a write the file
// holds a new header and that one entry.
TEST_F(LogFilesTest, LimitZeroReplacesTheFileOnEveryWrite) {
    const std::string path = PathOf("zero.log");
    Options o;
    o.MaxFileSize = 0;
    const std::int32_t h = Open(path, o);
    for (const char* text : {"first", "second", "third"}) {
        LogFileWrite(h, 0, 0, text, false);
        const std::string content = ReadAll(path);
        const size_t header = HeaderLength(content);
        ASSERT_GT(header, 0u) << content.substr(0, 100);
        EXPECT_EQ(content.substr(header), std::string("\t") + text + "\r\n");
    }
}

// The 400 lines have 17 to 19 bytes, 7490 in all. The first shortening falls due at 4000 and the
// second after about 1900 more, so more than one must be counted.
TEST_F(LogFilesTest, FileGrowsToTheLimitAndFallsBackToAboutHalf) {
    const std::string path = PathOf("grow.log");
    Options o;
    o.MaxFileSize = 4000;
    const std::int32_t h = Open(path, o);
    int shortenings = 0;
    std::int64_t previous = 0;
    for (int i = 0; i < 400; ++i) {
        LogFileWrite(h, 0, 0, "entry number " + std::to_string(i), false);
        const std::int64_t size = LogFileGetSize(path);
        // The limit is tested before a write, so an entry may carry the file past 4000 by its own
        // length, here at most 19 bytes.
        ASSERT_LT(size, 4000 + 40);
        // A smaller size means a shortening. About 2000 bytes are kept, and the allowance of 200
        // covers the header and the new entry.
        if (size < previous) {
            ++shortenings;
            EXPECT_LT(size, 2000 + 200);
        }
        previous = size;
    }
    EXPECT_GT(shortenings, 1);
    // The newest entry is always the last line.
    EXPECT_EQ(Lines(ReadAll(path)).back(), "\tentry number 399");
}

TEST_F(LogFilesTest, PendingTextWaitsForTheThreshold) {
    const std::string path = PathOf("pending.log");
    Options o;
    o.FlushEachEntry = false;
    o.FlushThreshold = 100;
    o.SuppressRepeats = true;
    const std::int32_t h = Open(path, o);
    // A line of exactly the threshold stays pending: only more than it is written.
    const std::string hundred(99, 'x');
    // The tab and 99 letters make 100 characters. Pending holds 102 with CR LF, yet nothing is
    // written, so line ends do not count towards the threshold. The next entry adds 2, and the sum
    // of 102 passes it.
    LogFileWrite(h, 0, 0, hundred, false);
    EXPECT_FALSE(fs::exists(platform::FsPath(path)));
    EXPECT_EQ(LogFiles[static_cast<size_t>(h)].Pending, "\t" + hundred + "\r\n");
    LogFileWrite(h, 0, 0, "y", false);
    EXPECT_EQ(Lines(ReadAll(path)), (std::vector<std::string>{"\t" + hundred, "\ty"}));
    EXPECT_EQ(LogFiles[static_cast<size_t>(h)].Pending, "");

    // Short entries gather until their text passes the threshold.
    WriteAll(path, "");
    const std::string thirty(29, 'z');
    // A tab, 29 letters and a digit are 31 characters: sums of 31, 62 and 93 stay pending, and the
    // fourth entry makes 124.
    for (int i = 0; i < 3; ++i) {
        LogFileWrite(h, 0, 0, thirty + std::to_string(i), false);
        EXPECT_EQ(ReadAll(path), "") << i;
    }
    LogFileWrite(h, 0, 0, thirty + "3", false);
    EXPECT_EQ(Lines(ReadAll(path)).size(), 4u);

    // WriteNow forces the write.
    WriteAll(path, "");
    LogFileWrite(h, 0, 0, "now", true);
    EXPECT_EQ(ReadAll(path), "\tnow\r\n");

    // The repeat notice forces the write of what gathered before it.
    WriteAll(path, "");
    // These four add up to 8 characters, far below the threshold, so the write that follows is due
    // to the notice alone.
    for (int i = 0; i < 4; ++i)
        LogFileWrite(h, 0, 0, "r", false);
    EXPECT_EQ(ReadAll(path), "");
    LogFileWrite(h, 0, 0, "r", false);
    EXPECT_THAT(Lines(ReadAll(path)),
                ::testing::ElementsAre("\tr", "\tr", "\tr", "\tr", "\t4 times same content.."));
}

TEST_F(LogFilesTest, SecondOpenKeepsStateAndReplacesOptions) {
    const std::string path = PathOf("reopen.log");
    Options o;
    o.FlushEachEntry = false;
    o.FlushThreshold = 1000;
    o.SuppressRepeats = true;
    const std::int32_t h = Open(path, o);
    for (int i = 0; i < 3; ++i)
        LogFileWrite(h, 0, 0, "A", false);
    const std::uint32_t lastTick = LogFiles[static_cast<size_t>(h)].LastTick;

    std::mutex lock;
    o.FlushEachEntry = true;
    o.ShowSourceTarget = true;
    o.Lock = &lock;
    EXPECT_EQ(Open(path, o), h);
    const TLogFileStruct& entry = LogFiles[static_cast<size_t>(h)];
    // Opening again writes nothing, although FlushEachEntry is now set. The pending lines keep the
    // prefix they were given when logged, so in the file they lack the source and target that
    // later lines show.
    EXPECT_EQ(entry.Pending, "\tA\r\n\tA\r\n\tA\r\n");
    EXPECT_EQ(entry.LastTick, lastTick);
    EXPECT_TRUE(entry.UseLock);
    EXPECT_EQ(entry.Lock, &lock);
    EXPECT_TRUE(entry.ShowSourceTarget);
    EXPECT_FALSE(fs::exists(platform::FsPath(path)));

    // The remembered texts survived: the fourth A is written, the fifth is the notice.
    LogFileWrite(h, 0, 0, "A", false);
    LogFileWrite(h, 0, 0, "A", false);
    EXPECT_THAT(Lines(ReadAll(path)), ::testing::ElementsAre("\tA", "\tA", "\tA", "[0] -> [0]\tA",
                                                             "[0] -> [0]\t4 times same content.."));

    o.Lock = nullptr;
    EXPECT_EQ(Open(path, o), h);
    EXPECT_FALSE(LogFiles[static_cast<size_t>(h)].UseLock);
    // The name is compared exactly.
    EXPECT_NE(Open(PathOf("Reopen.log"), o), h);
}

// Open makes the missing folders ahead of time, but the file appears with the first write, so a
// log that is opened and not used leaves no empty file.
TEST_F(LogFilesTest, OpenCreatesTheFolderChainButNotTheFile) {
    const fs::path folder = folder_ / "one" / "zwei-Prüfung" / "three";
    const std::string path = platform::Utf8(folder / "deep.log");
    const std::int32_t h = Open(path, Options{});
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(platform::FsPath(path)));
    LogFileWrite(h, 0, 0, "first", false);
    EXPECT_EQ(ReadAll(path), "\tfirst\r\n");
    EXPECT_EQ(LogFiles[static_cast<size_t>(h)].FileName, path);
}

TEST_F(LogFilesTest, BadHandles) {
    // Valid handles run from 0 to LogFiles.size() - 1, so size() is the first one too high. It is
    // read at run time because earlier tests in the same process may have added entries.
    for (std::int32_t handle : {-1, static_cast<std::int32_t>(LogFiles.size()), 1 << 30})
        EXPECT_EQ(LogFileWrite(handle, 0, 0, "x", true), LogResultBadHandle) << handle;
}

// A result of -1 stands for a missing file or a folder and stays distinct from 0, the size of an
// empty file.
TEST_F(LogFilesTest, GetSize) {
    EXPECT_EQ(LogFileGetSize(PathOf("missing.log")), -1);
    EXPECT_EQ(LogFileGetSize(platform::Utf8(folder_)), -1);
    WriteAll(PathOf("seven.log"), "1234567");
    EXPECT_EQ(LogFileGetSize(PathOf("seven.log")), 7);
    WriteAll(PathOf("empty.log"), "");
    EXPECT_EQ(LogFileGetSize(PathOf("empty.log")), 0);
}

TEST_F(LogFilesTest, UnwritableTargetLosesTheEntryAndRecovers) {
    const std::string path = PathOf("blocked.log");
    std::mutex lock;
    Options o;
    o.FlushEachEntry = false;
    o.FlushThreshold = 1000;
    o.Lock = &lock;
    const std::int32_t h = Open(path, o);
    // A folder under the log's name makes opening the file fail whatever rights the user has. It
    // can be made here because Open did not create the file.
    fs::create_directory(platform::FsPath(path));
    LogFileWrite(h, 0, 0, "held back", false);
    // The write fails, yet the call returns 0 and drops the new entry together with the one held
    // back, so the result does not tell a caller that text was lost.
    EXPECT_EQ(LogFileWrite(h, 0, 0, "lost", true), 0);
    EXPECT_EQ(LogFiles[static_cast<size_t>(h)].Pending, "");
    ASSERT_TRUE(lock.try_lock()) << "the lock stayed held after a failed write";
    // Needed before the next LogFileWrite, which takes the same mutex and would otherwise wait on
    // this thread.
    lock.unlock();

    fs::remove(platform::FsPath(path));
    EXPECT_EQ(LogFileWrite(h, 0, 0, "works again", true), 0);
    EXPECT_EQ(ReadAll(path), "\tworks again\r\n");
}

// A thread passes its number as source and the line index as target and repeats both in the text,
// so a line mixed from two entries gives itself away.
TEST_F(LogFilesTest, ConcurrentWritersWithTheLockWriteWholeLines) {
    const std::string path = PathOf("threads.log");
    std::mutex lock;
    Options o;
    o.ShowSourceTarget = true;
    o.FlushEachEntry = false;
    o.FlushThreshold = 300; // a mix of held-back and written entries
    // Large enough that no shortening happens, since all the lines must still be there at the end.
    o.MaxFileSize = 1 << 30;
    o.Lock = &lock;
    const std::int32_t h = Open(path, o);
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    const std::string padding(60, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                LogFileWrite(h, t, i,
                             "thread " + std::to_string(t) + " line " + std::to_string(i) + padding,
                             false);
        });
    for (std::thread& thread : threads)
        thread.join();
    // Written after the joins so that it is the last entry; forcing it out also takes along
    // whatever was still pending.
    LogFileWrite(h, 9, 9, "end", true);

    std::set<std::pair<int, int>> seen;
    std::vector<std::string> lines = Lines(ReadAll(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[9] -> [9]\tend");
    lines.pop_back();
    for (const std::string& l : lines) {
        // source and thread start with different values, so fields that were not read cannot look
        // equal. %n stores the number of characters read and does not count towards the result of
        // 4; what follows must be exactly the padding.
        int source = -1, target = -1, thread = -2, index = -2, used = 0;
        ASSERT_EQ(std::sscanf(l.c_str(), "[%d] -> [%d]\tthread %d line %d%n", &source, &target,
                              &thread, &index, &used),
                  4)
            << l;
        EXPECT_EQ(l.substr(static_cast<size_t>(used)), padding) << l;
        EXPECT_EQ(source, thread) << l;
        EXPECT_EQ(target, index) << l;
        // second is false when the pair was already in the set, which catches a line written
        // twice. The final count of 4 * 150 = 600 then shows that none is missing.
        EXPECT_TRUE(seen.emplace(thread, index).second) << l;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

} // namespace
