#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// Plain-text log files: each entry becomes one line with optional prefix
// columns, runs of identical entries are collapsed, entries can be held back
// until enough text has gathered, and the file is kept below a size limit by
// cutting away its older half. No file stays open between calls, so other
// programs may read or delete a log at any time.

// The state of one open log file.
struct TLogFileStruct {
    std::int32_t Handle = -1; // own index in LogFiles
    std::string FileName;     // UTF-8 path exactly as given to LogFileOpen
    bool SuppressRepeats = false;
    bool RepeatNoticeDone = false;
    std::string LastText1; // oldest of the four most recent entry texts
    std::string LastText2;
    std::string LastText3;
    std::string LastText4; // newest
    bool ShowSourceTarget = false;
    bool TimeStamp = false;
    bool TimeStampMs = false;
    bool TickColumn = false;
    bool DeltaColumn = false;
    std::uint32_t LastTick = 0; // tick count at the previous entry
    std::int32_t MaxFileSize = 0;
    bool FlushEachEntry = false;
    std::int32_t FlushThreshold = 0;
    std::string Pending; // formatted entries not yet written, CR LF between them
    bool UseLock = false;
    std::mutex* Lock = nullptr; // owned by the caller
};

// Every log file opened by this process; a handle is an index. Entries are only
// appended and live until the process ends. A deque keeps existing entries in
// place while the table grows.
extern std::deque<TLogFileStruct> LogFiles;

constexpr std::int32_t LogResultOk = 45502;
constexpr std::int32_t LogResultBadHandle = -45503;

// Opens (or re-opens with new options) the log file at FileName and returns its
// handle in Handle. A re-open keeps the remembered texts, the pending text and
// the tick of the last entry. A first open creates the missing folders of the
// path; the file itself is created by the first write. Lock, when not null,
// serialises writes to this file; it must outlive every write. Re-opening a
// path while other threads write to it is not supported. Returns LogResultOk.
std::int32_t LogFileOpen(const std::string& FileName, bool TimeStamp, bool TimeStampMs,
                         bool TickColumn, bool DeltaColumn, bool ShowSourceTarget,
                         bool SuppressRepeats, bool FlushEachEntry, std::int32_t FlushThreshold,
                         std::int32_t MaxFileSize, std::mutex* Lock, std::int32_t& Handle);

// Appends one entry. Returns LogResultBadHandle for an unknown handle, else 0;
// file errors lose the entries of this write and are not reported. Never throws.
std::int32_t LogFileWrite(std::int32_t Handle, std::int32_t Source, std::int32_t Target,
                          const std::string& Text, bool WriteNow);

// Size of the file in bytes, or -1 when it does not exist or cannot be opened.
std::int64_t LogFileGetSize(const std::string& FileName);

// The prefix columns of one line for the given local date-time (day count) and
// tick count, with the regional separators in force; without the tab that
// separates the prefix from the text.
std::string LogLinePrefix(const TLogFileStruct& entry, double now, std::uint32_t tick,
                          std::int32_t Source, std::int32_t Target);
