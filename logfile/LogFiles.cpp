#include "logfile/LogFiles.h"

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

std::deque<TLogFileStruct> LogFiles;

namespace {

namespace fs = std::filesystem;

// Guards the growth of LogFiles and the handle look-up, so that an open on one
// thread cannot corrupt the table under a writer on another.
std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

constexpr const char* kRepeatNotice = "4 times same content..";
constexpr const char* kLineEnd = "\r\n";

void SetOptions(TLogFileStruct& entry, bool timeStamp, bool timeStampMs, bool tickColumn,
                bool deltaColumn, bool showSourceTarget, bool suppressRepeats, bool flushEachEntry,
                std::int32_t flushThreshold, std::int32_t maxFileSize, std::mutex* lock) {
    entry.TimeStamp = timeStamp;
    entry.TimeStampMs = timeStampMs;
    entry.TickColumn = tickColumn;
    entry.DeltaColumn = deltaColumn;
    entry.ShowSourceTarget = showSourceTarget;
    entry.SuppressRepeats = suppressRepeats;
    entry.MaxFileSize = maxFileSize;
    entry.FlushEachEntry = flushEachEntry;
    entry.FlushThreshold = flushThreshold;
    entry.UseLock = lock != nullptr;
    entry.Lock = lock;
}

std::string PadLeft(std::uint32_t value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%*u", width, static_cast<unsigned>(value));
    return buffer;
}

// Appends the pending text to the file. A write that stopped part-way (a
// full disk) is taken back: a cut entry would run into the next one's line.
void AppendPending(const fs::path& path, const std::string& pending) {
    const std::string name = platform::Utf8(path);
    platform::File file;
    platform::DirectoryEntry before;
    if (!file.OpenAppend(name) || !file.Info(before))
        return;
    const std::string bytes = pending + kLineEnd;
    const bool written = file.Write(bytes.data(), bytes.size());
    file.Close();
    if (!written)
        platform::TruncateFile(name, before.Size);
}

// Rewrites the file as a header line, the part of the old file from the middle
// of the size limit on, and the pending text. The cut falls at a byte position,
// so the first line after the header is usually the tail of a cut line.
void ShortenAndWrite(const fs::path& path, bool exists, std::int32_t maxFileSize,
                     const std::string& pending) {
    const std::uint32_t started = platform::TickCount();
    const std::int64_t limit = std::max<std::int32_t>(maxFileSize, 0);
    const std::int64_t from = limit / 2;
    std::string kept;
    // A file that is not there yet has nothing to keep: with a limit of 0 the
    // very first write takes this branch.
    if (exists) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return;
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        if (size < 0)
            return;
        const std::int64_t count = std::clamp<std::int64_t>(size - from, 0, limit);
        if (count > 0) {
            in.seekg(from, std::ios::beg);
            if (!in)
                return;
            kept.resize(static_cast<size_t>(count));
            in.read(kept.data(), static_cast<std::streamsize>(count));
            if (in.bad())
                return;
            kept.resize(static_cast<size_t>(in.gcount()));
        }
    }
    const std::uint32_t elapsed = platform::TickCount() - started;

    const std::string header = "************* " + platform::FormatDateTime("c", platform::Now()) +
                               " FileShortTime = " + std::to_string(elapsed) +
                               " [ms] ***************" + kLineEnd;
    platform::WriteOwnFile(platform::Utf8(path), header + kept + pending + kLineEnd,
                           platform::WriteMode::Replace);
}

// Writes the pending text of the entry. File errors are dropped here: the
// caller empties the pending text either way, so a failed write loses its
// entries and the next write starts afresh.
void WritePending(const TLogFileStruct& entry) {
    const fs::path path = platform::FsPath(entry.FileName);
    std::error_code ec;
    // A link in the log's place is neither read nor written through: the
    // writes below replace it with a log of its own.
    const fs::file_status status = fs::symlink_status(path, ec);
    const bool exists = fs::exists(status) && !fs::is_symlink(status);
    const std::int64_t size = exists ? LogFileGetSize(entry.FileName) : 0;
    if (size < entry.MaxFileSize)
        AppendPending(path, entry.Pending);
    else
        ShortenAndWrite(path, exists, entry.MaxFileSize, entry.Pending);
}

void WriteEntry(TLogFileStruct& entry, std::int32_t source, std::int32_t target,
                const std::string& givenText, bool writeNow) {
    const std::string* text = &givenText;
    const std::string notice = kRepeatNotice;
    if (entry.SuppressRepeats && givenText == entry.LastText1 && givenText == entry.LastText2 &&
        givenText == entry.LastText3 && givenText == entry.LastText4) {
        if (entry.RepeatNoticeDone)
            return;
        text = &notice;
        writeNow = true;
        entry.RepeatNoticeDone = true;
    } else {
        entry.RepeatNoticeDone = false;
        entry.LastText1 = std::move(entry.LastText2);
        entry.LastText2 = std::move(entry.LastText3);
        entry.LastText3 = std::move(entry.LastText4);
        entry.LastText4 = givenText;
    }

    const std::uint32_t tick = platform::TickCount();
    const double now = entry.TimeStamp ? platform::Now() : 0.0;
    std::string line = LogLinePrefix(entry, now, tick, source, target);
    line += '\t';
    line += *text;
    entry.LastTick = tick;
    entry.Pending += line;

    if (entry.FlushEachEntry)
        writeNow = true;
    if (!writeNow && static_cast<std::int64_t>(entry.Pending.size()) <= entry.FlushThreshold) {
        entry.Pending += kLineEnd;
        return;
    }
    WritePending(entry);
    entry.Pending.clear();
}

} // namespace

std::string LogLinePrefix(const TLogFileStruct& entry, double now, std::uint32_t tick,
                          std::int32_t Source, std::int32_t Target) {
    std::string prefix;
    if (entry.TimeStamp)
        prefix += platform::FormatDateTime(
            entry.TimeStampMs ? "dd/mm/yy\" \"hh:nn:ss\".\"zzz" : "dd/mm/yy\" \"hh:nn:ss", now);
    if (entry.TickColumn) {
        // Seconds since system start with three decimals.
        std::string ticks = PadLeft(tick, 10);
        ticks.insert(ticks.size() - 3, 1, '.');
        prefix += ticks;
    }
    if (entry.DeltaColumn)
        prefix += PadLeft(tick - entry.LastTick, 10);
    if (entry.ShowSourceTarget) {
        if (!prefix.empty())
            prefix += '\t';
        prefix += "[" + std::to_string(Source) + "] -> [" + std::to_string(Target) + "]";
    }
    return prefix;
}

std::int32_t LogFileOpen(const std::string& FileName, bool TimeStamp, bool TimeStampMs,
                         bool TickColumn, bool DeltaColumn, bool ShowSourceTarget,
                         bool SuppressRepeats, bool FlushEachEntry, std::int32_t FlushThreshold,
                         std::int32_t MaxFileSize, std::mutex* Lock, std::int32_t& Handle) {
    try {
        std::lock_guard<std::mutex> table(TableLock());
        for (TLogFileStruct& entry : LogFiles) {
            if (entry.FileName == FileName) {
                SetOptions(entry, TimeStamp, TimeStampMs, TickColumn, DeltaColumn, ShowSourceTarget,
                           SuppressRepeats, FlushEachEntry, FlushThreshold, MaxFileSize, Lock);
                Handle = entry.Handle;
                return LogResultOk;
            }
        }
        TLogFileStruct entry;
        entry.Handle = static_cast<std::int32_t>(LogFiles.size());
        entry.FileName = FileName;
        SetOptions(entry, TimeStamp, TimeStampMs, TickColumn, DeltaColumn, ShowSourceTarget,
                   SuppressRepeats, FlushEachEntry, FlushThreshold, MaxFileSize, Lock);
        entry.LastTick = platform::TickCount();
        LogFiles.push_back(std::move(entry));
        Handle = LogFiles.back().Handle;
    } catch (...) {
        // Out of memory: no entry, and every write with this handle is refused.
        Handle = -1;
        return LogResultOk;
    }
    // The folder chain is made now so the first write only has to create the
    // file; a failure here shows up as lost entries, like any other file error.
    const fs::path folder = platform::FsPath(FileName).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::exists(folder, ec))
        fs::create_directories(folder, ec);
    return LogResultOk;
}

std::int32_t LogFileWrite(std::int32_t Handle, std::int32_t Source, std::int32_t Target,
                          const std::string& Text, bool WriteNow) {
    TLogFileStruct* entry = nullptr;
    {
        std::lock_guard<std::mutex> table(TableLock());
        if (Handle < 0 || static_cast<size_t>(Handle) >= LogFiles.size())
            return LogResultBadHandle;
        entry = &LogFiles[static_cast<size_t>(Handle)];
    }
    try {
        std::unique_lock<std::mutex> guard;
        if (entry->UseLock && entry->Lock)
            guard = std::unique_lock<std::mutex>(*entry->Lock);
        try {
            WriteEntry(*entry, Source, Target, Text, WriteNow);
        } catch (...) {
            entry->Pending.clear();
        }
    } catch (...) {
        // Only taking the lock can fail here; the entry is dropped.
    }
    return 0;
}

std::int64_t LogFileGetSize(const std::string& FileName) {
    try {
        const fs::path path = platform::FsPath(FileName);
        std::error_code ec;
        // A folder opens on some systems but never has a file size.
        const fs::file_status status = fs::status(path, ec);
        if (ec || !fs::exists(status) || fs::is_directory(status))
            return -1;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return -1;
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        return size < 0 ? -1 : static_cast<std::int64_t>(size);
    } catch (...) {
        return -1;
    }
}
