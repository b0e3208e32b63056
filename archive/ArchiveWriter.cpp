#include "archive/ArchiveWriter.h"

#include "archive/DeflatePool.h"
#include "archive/FileMask.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>
#include <zlib.h>

// How the writer works: the calling thread walks the folders, reads the files
// and hands their data in pieces to the compression threads; it writes the
// finished pieces in the order they were handed out, so the archive comes out
// as if every file had been compressed one after the other. Files larger than
// one chunk are cut into chunks, which keeps both cores busy on a single large
// file and bounds the memory in use. Each local header is written before its
// data and patched with the CRC and sizes once the last chunk is written.
//
// The central directory is written once, by ArchiveClose. A file that replaces
// an earlier entry leaves that entry's record behind as dead space; ArchiveClose
// moves the records behind it up in one pass, so replacing costs no more than
// copying the archive once, however many entries are replaced.

namespace {

constexpr std::size_t kChunkSize = 4 << 20;
constexpr std::size_t kMaxBytesInFlight = 12 << 20;
constexpr std::size_t kMaxJobsInFlight = 256;
constexpr std::size_t kWriteBufferSize = 1 << 20;

// The error of an addition that the stop check ended.
constexpr const char* kStopped = "The packing was stopped";

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::uint16_t kVersion = 20; // 2.0: deflate; upper byte 0: DOS attributes
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

// Readers take 0xFFFFFFFF and 0xFFFF for "see the ZIP64 record", so the
// largest values written are one less.
constexpr std::uint64_t kMaxSize = 0xFFFFFFFEu;
constexpr std::size_t kMaxEntries = 65535;
constexpr std::size_t kMaxNameLength = 0xFFFF;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// General purpose flag bit 11: the name is UTF-8.
constexpr std::uint16_t kUtf8Name = 0x0800;

void Put16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void Put32(unsigned char* p, std::uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

// Names are compared as the machine's file system compares them: where it
// ignores case two names differing only in case are one file, and where it
// does not they are two files that must both be kept.
const bool kIgnoreCase = platform::FileNamesIgnoreCase();

char FoldChar(char c) {
    return kIgnoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string Fold(const std::string& text) {
    std::string folded(text);
    for (char& c : folded)
        c = FoldChar(c);
    return folded;
}

bool StartsWithName(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (FoldChar(text[i]) != FoldChar(prefix[i]))
            return false;
    return true;
}

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

bool IsAscii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing beyond U+10FFFF.
bool IsUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// The name as the archive stores it. Plain ASCII as it is. Otherwise, where
// the system has an 8-bit code page that holds the name (Windows), in that
// code page with no flag, as archives from this program always had it;
// else as UTF-8 with the language encoding flag, without which readers take
// the bytes for code page 437. Bytes that are not UTF-8 (a name in some
// unknown code page on a POSIX file system) go as they are, unmarked.
std::string StoredName(const std::string& name, std::uint16_t& flags) {
    flags = 0;
    if (IsAscii(name))
        return name;
    std::string narrow;
    if (platform::ToEightBitCodePage(name, narrow))
        return narrow;
    if (IsUtf8(name))
        flags = kUtf8Name;
    return name;
}

struct Entry {
    std::string name; // as stored in the archive
    std::string key;  // the name folded as the file system folds it
    std::uint16_t flags = 0;
    std::uint32_t attributes = 0;
    platform::DosDateTime time;
    std::uint16_t method = kStored;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;     // of the local header in the file as it stands
    std::size_t replaces = kNone; // until written: the entry this one replaces
    bool live = true;             // false once replaced

    std::uint64_t LocalSize() const { return kLocalHeaderSize + name.size() + compressedSize; }
    std::uint64_t CentralSize() const { return kCentralHeaderSize + name.size(); }
};

// A file that is left out while the walk goes on (see the header), as
// opposed to an ArchiveError, which ends the addition.
class FileLeftOut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Piece {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;
    bool end = false; // the end of the file was seen right after this piece
};

} // namespace

class ArchiveWriter::Impl {
public:
    Impl(unsigned threads, bool background) : threads_(threads), background_(background) {}
    ~Impl() {
        // After a stop not even idle threads are joined: at background
        // priority on a busy machine one may take seconds to wake up and end.
        if (pool_ && StopAsked())
            AbandonPool();
        DiscardAll();
    }

    bool open = false;
    SkipHandler onSkipped;
    std::function<bool()> stopRequested;
    void CheckStop() const {
        if (stopRequested && stopRequested())
            throw ArchiveError(kStopped);
    }
    // For where nothing may be thrown; a check that fails is no stop.
    bool StopAsked() const noexcept {
        try {
            return stopRequested && stopRequested();
        } catch (...) {
            return false;
        }
    }
    std::vector<platform::FolderId> excluded;
    bool excludedMet = false;

    void Create(const std::string& zipPath);
    void AddFolder(const std::string& folder, const std::string& rootFolder,
                   const std::string& mask, bool withSubFolders);
    bool Close(std::string* error) noexcept;

private:
    // One step of the ordered output: a directory entry, the start of a file
    // entry, or a compressed piece of the file entry started last.
    struct Item {
        enum Kind { Directory, FileStart, Chunk } kind = Directory;
        std::size_t entry = kNone;
        std::string source; // FileStart: the file's path, for messages
        std::unique_ptr<DeflateJob> job;
    };

    // Walking and reading, on the calling thread.
    void Walk(const std::string& folder);
    bool IsExcluded(const platform::FolderId& id);
    bool InExcludedFolder(const std::string& path);
    void LeaveOut(const std::string& path, const std::string& message);
    bool MaskMatches(const std::string& path);
    void AddDirectoryChain(const std::string& name, std::uint32_t attributes,
                           const platform::DosDateTime* time, const std::string& source);
    void AddFile(const std::string& path);
    Piece ReadPiece(platform::File& in, std::size_t capacity, const std::string& path);
    std::size_t NewEntry(const std::string& name, std::uint32_t attributes,
                         platform::DosDateTime time, std::uint16_t method,
                         const std::string& source);
    void Enqueue(Item item);
    [[noreturn]] void FailAddition(const std::string& message);

    // The compression threads.
    void StartPool();
    void WaitFor(DeflateJob* job);
    void AbandonPool() noexcept;

    // Writing, in order.
    bool WriteFront(bool block);
    void DrainBefore(std::size_t entry);
    void DrainAll() { DrainBefore(kNone); }
    void DiscardAll() noexcept;
    void WriteItem(Item& item);
    void CheckRoom(const Entry& entry, std::uint64_t data, const std::string& source) const;
    void Commit(std::size_t index);
    void Compact();
    void WriteCentralDirectory();
    void AppendLocalHeader(const Entry& entry);

    // The file behind a write buffer.
    std::uint64_t Position() const { return bufferStart_ + used_; }
    void Append(const void* data, std::size_t size);
    void PatchAt(std::uint64_t offset, const unsigned char* data, std::size_t size);
    void Flush();
    void RollbackTo(std::uint64_t offset) noexcept;
    [[noreturn]] void WriteFailed(const std::string& reason) const;
    void Reset() noexcept;

    unsigned threads_;
    bool background_;
    // Started with the first archive; gone after a stop abandoned it, and
    // started anew by the next addition. Every job in queue_ is in it.
    std::unique_ptr<DeflatePool> pool_;
    platform::File file_;
    std::string path_;

    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t used_ = 0;
    std::uint64_t bufferStart_ = 0;

    // Entries in the order handed out; the first committed_ of them are in
    // the file, the rest are still in the queue.
    std::vector<Entry> entries_;
    std::size_t committed_ = 0;
    std::unordered_map<std::string, std::size_t> names_; // folded name -> newest entry
    std::uint64_t liveBytes_ = 0;                        // local records of live entries
    std::uint64_t centralBytes_ = 0;                     // central directory of live entries
    std::uint64_t committedEnd_ = 0;                     // end of the last written record
    bool hasDead_ = false;

    std::deque<Item> queue_;
    std::size_t jobsInFlight_ = 0;
    std::size_t bytesInFlight_ = 0;

    struct Writing {
        std::size_t entry = kNone;
        std::string source;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::uint64_t compressedSize = 0;
    } writing_;
    std::size_t producing_ = kNone; // the file entry being read

    std::string root_;
    std::string maskText_;
    std::optional<FileMask> mask_;
    bool withSubFolders_ = false;
    std::vector<platform::FolderId> walking_; // the folder being walked and its ancestors
};

// ---------------------------------------------------------------- reading

namespace {

std::uint32_t Get16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

std::uint32_t Get32(const unsigned char* p) {
    return Get16(p) | Get16(p + 2) << 16;
}

} // namespace

std::optional<ZipEndRecord> FindZipEndRecord(const unsigned char* tail, std::size_t size,
                                             std::uint64_t fileSize) {
    if (size > fileSize || size < kEndRecordSize)
        return std::nullopt;
    const std::uint64_t base = fileSize - size; // file position of tail[0]
    // The last record that fits wins: a comment may hold the signature too.
    for (std::size_t at = size - kEndRecordSize + 1; at-- > 0;) {
        const unsigned char* record = tail + at;
        if (Get32(record) != 0x06054B50)
            continue;
        if (at + kEndRecordSize + Get16(record + 20) != size)
            continue;
        const std::uint64_t position = base + at;
        const std::uint64_t centralSize = Get32(record + 12);
        const std::uint64_t centralStart = Get32(record + 16);
        if (centralStart + centralSize != position || Get16(record + 8) != Get16(record + 10) ||
            Get16(record + 4) != 0 || Get16(record + 6) != 0)
            continue;
        // Each central header takes at least 46 bytes.
        if (Get16(record + 10) * std::uint64_t{kCentralHeaderSize} > centralSize)
            continue;
        return ZipEndRecord{position, Get16(record + 10)};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- names

std::string ArchiveEntryName(const std::string& path, const std::string& rootFolder) {
    const char delimiter = platform::PathDelimiter();
    std::string name = path;
    if (StartsWithName(name, rootFolder)) {
        name.erase(0, rootFolder.size());
        if (!name.empty() && name[0] == delimiter)
            name.erase(0, 1);
    }
    std::replace(name.begin(), name.end(), delimiter, '/');
    // A drive ("C:/") and a server and share ("//server/share/") go; what
    // stays is the path below them.
    if (const auto drive = name.find(":/"); drive != std::string::npos)
        name.erase(0, drive + 2);
    if (const auto unc = name.find("//"); unc != std::string::npos) {
        name.erase(0, unc + 2);
        for (int part = 0; part < 2; ++part) {
            const auto slash = name.find('/');
            if (slash == std::string::npos)
                break;
            name.erase(0, slash + 1);
        }
    }
    const auto first = name.find_first_not_of('/');
    name.erase(0, first == std::string::npos ? name.size() : first);
    return name;
}

namespace {

std::string Join(const std::string& folder, const std::string& name) {
    const char delimiter = platform::PathDelimiter();
    if (!folder.empty() && folder.back() == delimiter)
        return folder + name;
    return folder + delimiter + name;
}

std::string WithDelimiter(const std::string& folder) {
    const char delimiter = platform::PathDelimiter();
    if (!folder.empty() && folder.back() == delimiter)
        return folder;
    return folder + delimiter;
}

} // namespace

// ---------------------------------------------------------------- walking

void ArchiveWriter::Impl::Create(const std::string& zipPath) {
    if (open)
        Close(nullptr);
    Reset();
    excludedMet = false;
    StartPool();
    if (!buffer_)
        buffer_.reset(new unsigned char[kWriteBufferSize]);
    std::string reason;
    if (!file_.Create(zipPath, platform::File::Sharing::Exclusive, &reason))
        throw ArchiveError("Cannot create archive " + Quoted(zipPath) + ": " + reason);
    path_ = zipPath;
    // An archive without entries from the start; the first entry overwrites it.
    unsigned char end[kEndRecordSize] = {};
    Put32(end, 0x06054B50);
    if (!file_.WriteAt(0, end, sizeof end, &reason)) {
        file_.Close();
        throw ArchiveError("Cannot write archive " + Quoted(zipPath) + ": " + reason);
    }
    open = true;
}

void ArchiveWriter::Impl::AddFolder(const std::string& folder, const std::string& rootFolder,
                                    const std::string& mask, bool withSubFolders) {
    if (!open)
        throw ArchiveError("No archive is open");
    root_ = rootFolder;
    maskText_ = mask;
    mask_.reset();
    withSubFolders_ = withSubFolders;
    walking_.clear();
    try {
        Walk(folder);
        DrainAll();
    } catch (const std::exception& e) {
        FailAddition(e.what());
    }
}

void ArchiveWriter::Impl::FailAddition(const std::string& message) {
    // What was handed out before the failing file still goes into the archive;
    // the failing file's own pieces do not.
    const std::size_t failing = producing_;
    producing_ = kNone;
    try {
        DrainBefore(failing);
    } catch (const std::exception&) {
        // The write error has already discarded the rest; the first error is
        // the one the caller hears about.
    }
    DiscardAll();
    throw ArchiveError(message);
}

bool ArchiveWriter::Impl::IsExcluded(const platform::FolderId& id) {
    if (std::find(excluded.begin(), excluded.end(), id) == excluded.end())
        return false;
    excludedMet = true;
    return true;
}

// A linked file whose target stands in an excluded folder (a link to the
// settings) is as excluded as the folder.
bool ArchiveWriter::Impl::InExcludedFolder(const std::string& path) {
    if (excluded.empty())
        return false;
    std::error_code ec;
    const auto target = std::filesystem::canonical(platform::FsPath(path), ec);
    platform::FolderId id;
    return !ec && platform::GetFolderId(platform::Utf8(target.parent_path()), id) && IsExcluded(id);
}

void ArchiveWriter::Impl::Walk(const std::string& folder) {
    // Linked folders are walked like any other; a folder that is already
    // being walked further up (a link back to an ancestor) is not walked
    // again, or the walk would never end.
    platform::FolderId id;
    if (!platform::GetFolderId(folder, id))
        return; // a folder that does not exist or cannot be listed adds nothing
    if (IsExcluded(id))
        return;
    if (std::find(walking_.begin(), walking_.end(), id) != walking_.end())
        return;
    std::vector<platform::DirectoryEntry> listing;
    if (!platform::ListDirectory(folder, listing))
        return;
    walking_.push_back(id);
    for (const auto& item : listing) {
        CheckStop();
        if (item.Name == "..")
            continue;
        if (item.Name == ".") {
            try {
                AddDirectoryChain(ArchiveEntryName(WithDelimiter(folder), root_),
                                  item.Attributes & 0xFFFF, &item.Modified, folder);
            } catch (const FileLeftOut& e) {
                LeaveOut(folder, e.what());
            }
            continue;
        }
        const std::string path = Join(folder, item.Name);
        if (item.Kind == platform::EntryKind::Directory) {
            platform::FolderId subId;
            if (!excluded.empty() && platform::GetFolderId(path, subId) && IsExcluded(subId))
                continue;
            try {
                AddDirectoryChain(ArchiveEntryName(WithDelimiter(path), root_),
                                  item.Attributes & 0xFFFF, &item.Modified, path);
            } catch (const FileLeftOut& e) {
                // No room for the folder's entry: none for its files either.
                LeaveOut(path, e.what());
                continue;
            }
            if (withSubFolders_)
                Walk(path);
            continue;
        }
        if (item.Kind != platform::EntryKind::File)
            continue;
        if (!MaskMatches(path))
            continue;
        if (item.IsLink && InExcludedFolder(path))
            continue;
        try {
            AddFile(path);
        } catch (const FileLeftOut& e) {
            LeaveOut(path, e.what());
        }
    }
    walking_.pop_back();
}

void ArchiveWriter::Impl::LeaveOut(const std::string& path, const std::string& message) {
    // What was handed out before the file still goes into the archive; the
    // file's own entry and pieces are taken back, and the walk goes on.
    const std::size_t failing = producing_;
    producing_ = kNone;
    DrainBefore(failing);
    DiscardAll();
    if (onSkipped)
        onSkipped(path, message);
}

bool ArchiveWriter::Impl::MaskMatches(const std::string& path) {
    // Compiled at the first file, so a folder without files never fails on
    // an invalid mask.
    if (!mask_) {
        std::string error;
        mask_ = FileMask::Compile(maskText_, &error);
        if (!mask_)
            throw ArchiveError(error);
    }
    return mask_->Matches(path);
}

void ArchiveWriter::Impl::AddDirectoryChain(const std::string& name, std::uint32_t attributes,
                                            const platform::DosDateTime* time,
                                            const std::string& source) {
    std::optional<platform::DosDateTime> now;
    for (auto slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        const std::string part = name.substr(0, slash + 1);
        if (names_.count(Fold(part)))
            continue;
        if (!time && !now)
            now = platform::CurrentDosDateTime();
        Item item;
        item.kind = Item::Directory;
        item.entry = NewEntry(part, attributes, time ? *time : *now, kStored, source);
        Enqueue(std::move(item));
    }
}

void ArchiveWriter::Impl::AddFile(const std::string& path) {
    platform::File in;
    std::string reason;
    bool missing = false;
    if (!in.OpenRead(path, platform::File::Sharing::ReadWrite, &reason, &missing)) {
        if (missing)
            return; // gone since the folder was listed
        throw FileLeftOut("Cannot open file " + Quoted(path) + " for reading: " + reason);
    }
    platform::DirectoryEntry info;
    if (!in.Info(info, &reason))
        throw FileLeftOut("Cannot read file " + Quoted(path) + ": " + reason);
    if (info.Kind != platform::EntryKind::File)
        return;
    if (info.Size > kMaxSize)
        throw FileLeftOut("Cannot add file " + Quoted(path) +
                           ": it is too large for a ZIP archive (4 GiB - 2 bytes at most)");
    const std::string name = ArchiveEntryName(path, root_);
    if (name.empty())
        return;
    AddDirectoryChain(name, platform::kAttributeDirectory, nullptr, path);

    // A file that fits is read whole, to be compressed in one call; a larger
    // one (or one that grows past the limit while read) goes in chunks.
    const std::size_t first = info.Size <= kWholeFileLimit ? info.Size + 1 : kChunkSize;
    Piece piece = ReadPiece(in, first, path);
    const bool empty = piece.size == 0;
    Item start;
    start.kind = Item::FileStart;
    start.entry =
        NewEntry(name, info.Attributes & 0xFFFF, info.Modified, empty ? kStored : kDeflated, path);
    start.source = path;
    producing_ = start.entry;
    Enqueue(std::move(start));

    while (!empty) {
        CheckStop();
        Piece next;
        bool final = piece.end;
        if (!final) {
            next = ReadPiece(in, kChunkSize, path);
            final = next.size == 0;
        }
        auto job = std::make_unique<DeflateJob>();
        job->input = std::move(piece.data);
        job->inputSize = piece.size;
        job->final = final;
        Item chunk;
        chunk.kind = Item::Chunk;
        chunk.entry = producing_;
        chunk.job = std::move(job);
        Enqueue(std::move(chunk));
        if (final)
            break;
        piece = std::move(next);
    }
    producing_ = kNone;
}

Piece ArchiveWriter::Impl::ReadPiece(platform::File& in, std::size_t capacity,
                                     const std::string& path) {
    Piece piece;
    piece.data.reset(new unsigned char[capacity]);
    for (;;) {
        if (piece.size == capacity) {
            if (capacity >= kChunkSize)
                return piece; // full; whether more follows, the next piece tells
            // The file has grown since it was listed: on in chunks.
            std::unique_ptr<unsigned char[]> bigger(new unsigned char[kChunkSize]);
            std::memcpy(bigger.get(), piece.data.get(), piece.size);
            piece.data = std::move(bigger);
            capacity = kChunkSize;
        }
        std::string reason;
        const std::int64_t n =
            in.Read(piece.data.get() + piece.size, capacity - piece.size, &reason);
        if (n < 0)
            throw FileLeftOut("Cannot read file " + Quoted(path) + ": " + reason);
        if (n == 0) {
            piece.end = true;
            return piece;
        }
        piece.size += static_cast<std::size_t>(n);
    }
}

std::size_t ArchiveWriter::Impl::NewEntry(const std::string& name, std::uint32_t attributes,
                                          platform::DosDateTime time, std::uint16_t method,
                                          const std::string& source) {
    std::uint16_t flags = 0;
    std::string stored = StoredName(name, flags);
    if (stored.size() > kMaxNameLength)
        throw FileLeftOut("Cannot add " + Quoted(source) + ": its name is longer than 65535 bytes");
    std::string key = Fold(name);
    const auto found = names_.find(key);
    const std::size_t replaces = found == names_.end() ? kNone : found->second;
    if (replaces == kNone && names_.size() >= kMaxEntries)
        throw FileLeftOut("Cannot add " + Quoted(source) +
                          ": a ZIP archive holds at most 65535 entries");
    Entry entry;
    entry.name = std::move(stored);
    entry.key = key;
    entry.flags = flags;
    entry.attributes = attributes;
    entry.time = time;
    entry.method = method;
    entry.replaces = replaces;
    entries_.push_back(std::move(entry));
    const std::size_t index = entries_.size() - 1;
    if (found == names_.end())
        names_.emplace(std::move(key), index);
    else
        found->second = index;
    return index;
}

void ArchiveWriter::Impl::Enqueue(Item item) {
    if (item.job) {
        StartPool();
        // Bounded work in flight: wait for the oldest piece (and write it)
        // before handing out more.
        const std::size_t size = item.job->inputSize;
        while (jobsInFlight_ > 0 &&
               (jobsInFlight_ >= kMaxJobsInFlight || bytesInFlight_ + size > kMaxBytesInFlight))
            WriteFront(true);
    }
    queue_.push_back(std::move(item));
    if (DeflateJob* job = queue_.back().job.get()) {
        ++jobsInFlight_;
        bytesInFlight_ += job->inputSize;
        pool_->Submit(job);
    }
    while (WriteFront(false)) {
    }
}

// ---------------------------------------------------------------- compression threads

void ArchiveWriter::Impl::StartPool() {
    if (pool_)
        return;
    try {
        unsigned threads = threads_ ? threads_ : std::thread::hardware_concurrency();
        pool_ = std::make_unique<DeflatePool>(threads ? threads : 1, background_);
    } catch (const std::exception& e) {
        throw ArchiveError(std::string("Cannot start the compression threads: ") + e.what());
    }
}

// On a busy machine a thread at background priority gets next to no processor
// time, and may hold its piece for minutes: a stop does not wait for it. What
// is still in the queue is dropped as after a failed write.
void ArchiveWriter::Impl::WaitFor(DeflateJob* job) {
    if (pool_->Wait(job, stopRequested))
        return;
    AbandonPool();
    DiscardAll();
    throw ArchiveError(kStopped);
}

// The pool's threads may still be inside a piece; they end on their own, and
// the jobs of the queue are ours again to free.
void ArchiveWriter::Impl::AbandonPool() noexcept {
    pool_->Abandon();
    pool_.reset();
}

// ---------------------------------------------------------------- writing

bool ArchiveWriter::Impl::WriteFront(bool block) {
    if (queue_.empty())
        return false;
    Item& item = queue_.front();
    if (item.job) {
        if (!block && !pool_->IsDone(item.job.get()))
            return false;
        WaitFor(item.job.get());
    }
    try {
        WriteItem(item);
    } catch (...) {
        DiscardAll();
        throw;
    }
    if (item.job) {
        --jobsInFlight_;
        bytesInFlight_ -= item.job->inputSize;
    }
    queue_.pop_front();
    return true;
}

void ArchiveWriter::Impl::DrainBefore(std::size_t entry) {
    while (!queue_.empty() && queue_.front().entry < entry)
        WriteFront(true);
}

void ArchiveWriter::Impl::DiscardAll() noexcept {
    // A stop meanwhile leaves the pieces to the threads, as in WaitFor.
    const auto stop = [this] { return StopAsked(); };
    for (auto& item : queue_)
        if (item.job && pool_ && !pool_->Wait(item.job.get(), stop))
            AbandonPool();
    queue_.clear();
    jobsInFlight_ = 0;
    bytesInFlight_ = 0;
    while (entries_.size() > committed_) {
        const Entry& entry = entries_.back();
        if (entry.replaces != kNone)
            names_[entry.key] = entry.replaces;
        else
            names_.erase(entry.key);
        entries_.pop_back();
    }
    RollbackTo(committedEnd_);
    writing_ = Writing{};
    producing_ = kNone;
}

void ArchiveWriter::Impl::WriteItem(Item& item) {
    Entry& entry = entries_[item.entry];
    switch (item.kind) {
    case Item::Directory:
        CheckRoom(entry, 0, entry.name);
        entry.offset = Position();
        AppendLocalHeader(entry);
        Commit(item.entry);
        return;
    case Item::FileStart:
        entry.offset = Position();
        if (entry.method == kStored) {
            CheckRoom(entry, 0, item.source);
            AppendLocalHeader(entry);
            Commit(item.entry);
            return;
        }
        AppendLocalHeader(entry); // CRC and sizes follow with the last chunk
        writing_ = Writing{};
        writing_.entry = item.entry;
        writing_.source = std::move(item.source);
        return;
    case Item::Chunk: {
        const DeflateJob& job = *item.job;
        if (!job.error.empty())
            throw ArchiveError("Cannot compress file " + Quoted(writing_.source) + ": " +
                               job.error);
        writing_.crc = static_cast<std::uint32_t>(
            crc32_combine(writing_.crc, job.crc, static_cast<z_off_t>(job.inputSize)));
        writing_.size += job.inputSize;
        writing_.compressedSize += job.outputSize;
        if (writing_.size > kMaxSize)
            throw ArchiveError("Cannot add file " + Quoted(writing_.source) +
                               ": it grew to 4 GiB, the limit of a ZIP archive");
        CheckRoom(entry, writing_.compressedSize, writing_.source);
        Append(job.output.get(), job.outputSize);
        if (!job.final)
            return;
        entry.crc = writing_.crc;
        entry.size = writing_.size;
        entry.compressedSize = writing_.compressedSize;
        unsigned char fields[12];
        Put32(fields, entry.crc);
        Put32(fields + 4, static_cast<std::uint32_t>(entry.compressedSize));
        Put32(fields + 8, static_cast<std::uint32_t>(entry.size));
        PatchAt(entry.offset + 14, fields, sizeof fields);
        writing_ = Writing{};
        Commit(item.entry);
        return;
    }
    }
}

void ArchiveWriter::Impl::CheckRoom(const Entry& entry, std::uint64_t data,
                                    const std::string& source) const {
    std::uint64_t total = liveBytes_ + centralBytes_ + kEndRecordSize + kLocalHeaderSize +
                          kCentralHeaderSize + 2 * entry.name.size() + data;
    if (entry.replaces != kNone)
        total -= entries_[entry.replaces].LocalSize() + entries_[entry.replaces].CentralSize();
    if (total > kMaxSize)
        throw ArchiveError("Cannot add " + Quoted(source) +
                           ": the archive would reach 4 GiB, the limit of a ZIP archive");
}

void ArchiveWriter::Impl::Commit(std::size_t index) {
    Entry& entry = entries_[index];
    if (entry.replaces != kNone) {
        Entry& old = entries_[entry.replaces];
        old.live = false;
        liveBytes_ -= old.LocalSize();
        centralBytes_ -= old.CentralSize();
        hasDead_ = true;
        entry.replaces = kNone;
    }
    liveBytes_ += entry.LocalSize();
    centralBytes_ += entry.CentralSize();
    committed_ = index + 1;
    committedEnd_ = Position();
}

void ArchiveWriter::Impl::AppendLocalHeader(const Entry& entry) {
    unsigned char header[kLocalHeaderSize];
    Put32(header, 0x04034B50);
    Put16(header + 4, kVersion);
    Put16(header + 6, entry.flags);
    Put16(header + 8, entry.method);
    Put16(header + 10, entry.time.Time);
    Put16(header + 12, entry.time.Date);
    Put32(header + 14, entry.crc);
    Put32(header + 18, static_cast<std::uint32_t>(entry.compressedSize));
    Put32(header + 22, static_cast<std::uint32_t>(entry.size));
    Put16(header + 26, static_cast<std::uint32_t>(entry.name.size()));
    Put16(header + 28, 0);
    Append(header, sizeof header);
    Append(entry.name.data(), entry.name.size());
}

void ArchiveWriter::Impl::Compact() {
    // Live records move up over the dead ones, in file order; a record only
    // ever moves towards the start, so copying front to back is safe.
    Flush();
    std::unique_ptr<unsigned char[]> block;
    std::uint64_t cursor = 0;
    for (std::size_t i = 0; i < committed_; ++i) {
        Entry& entry = entries_[i];
        if (!entry.live)
            continue;
        const std::uint64_t size = entry.LocalSize();
        if (entry.offset != cursor) {
            if (!block)
                block.reset(new unsigned char[kWriteBufferSize]);
            for (std::uint64_t done = 0; done < size;) {
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(size - done, kWriteBufferSize));
                std::string reason;
                if (!file_.ReadAt(entry.offset + done, block.get(), n, &reason) ||
                    !file_.WriteAt(cursor + done, block.get(), n, &reason))
                    WriteFailed(reason);
                done += n;
            }
            entry.offset = cursor;
        }
        cursor += size;
    }
    bufferStart_ = cursor;
    used_ = 0;
    committedEnd_ = cursor;
    hasDead_ = false;
}

void ArchiveWriter::Impl::WriteCentralDirectory() {
    const std::uint64_t start = Position();
    std::size_t count = 0;
    for (std::size_t i = 0; i < committed_; ++i) {
        const Entry& entry = entries_[i];
        if (!entry.live)
            continue;
        unsigned char header[kCentralHeaderSize];
        Put32(header, 0x02014B50);
        Put16(header + 4, kVersion);
        Put16(header + 6, kVersion);
        Put16(header + 8, entry.flags);
        Put16(header + 10, entry.method);
        Put16(header + 12, entry.time.Time);
        Put16(header + 14, entry.time.Date);
        Put32(header + 16, entry.crc);
        Put32(header + 20, static_cast<std::uint32_t>(entry.compressedSize));
        Put32(header + 24, static_cast<std::uint32_t>(entry.size));
        Put16(header + 28, static_cast<std::uint32_t>(entry.name.size()));
        Put16(header + 30, 0);
        Put16(header + 32, 0);
        Put16(header + 34, 0);
        Put16(header + 36, 0);
        Put32(header + 38, entry.attributes & 0xFFFF);
        Put32(header + 42, static_cast<std::uint32_t>(entry.offset));
        Append(header, sizeof header);
        Append(entry.name.data(), entry.name.size());
        ++count;
    }
    const std::uint64_t size = Position() - start;
    unsigned char end[kEndRecordSize];
    Put32(end, 0x06054B50);
    Put16(end + 4, 0);
    Put16(end + 6, 0);
    Put16(end + 8, static_cast<std::uint32_t>(count));
    Put16(end + 10, static_cast<std::uint32_t>(count));
    Put32(end + 12, static_cast<std::uint32_t>(size));
    Put32(end + 16, static_cast<std::uint32_t>(start));
    Put16(end + 20, 0);
    Append(end, sizeof end);
}

bool ArchiveWriter::Impl::Close(std::string* error) noexcept {
    if (!open)
        return true;
    std::string message;
    bool ok = true;
    try {
        DrainAll();
        if (hasDead_)
            Compact();
        WriteCentralDirectory();
        Flush();
        std::string reason;
        if (!file_.Truncate(Position(), &reason))
            WriteFailed(reason);
    } catch (const std::exception& e) {
        ok = false;
        message = e.what();
        DiscardAll();
    }
    std::string reason;
    if (!file_.Close(&reason) && ok) {
        ok = false;
        message = "Cannot write archive " + Quoted(path_) + ": " + reason;
    }
    Reset();
    if (!ok && error)
        *error = message;
    return ok;
}

// ---------------------------------------------------------------- output

void ArchiveWriter::Impl::Append(const void* data, std::size_t size) {
    if (used_ + size > kWriteBufferSize)
        Flush();
    if (size >= kWriteBufferSize) {
        std::string reason;
        if (!file_.WriteAt(bufferStart_, data, size, &reason))
            WriteFailed(reason);
        bufferStart_ += size;
        return;
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
}

void ArchiveWriter::Impl::PatchAt(std::uint64_t offset, const unsigned char* data,
                                  std::size_t size) {
    if (offset < bufferStart_) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, bufferStart_ - offset));
        std::string reason;
        if (!file_.WriteAt(offset, data, n, &reason))
            WriteFailed(reason);
        offset += n;
        data += n;
        size -= n;
    }
    if (size > 0)
        std::memcpy(buffer_.get() + (offset - bufferStart_), data, size);
}

void ArchiveWriter::Impl::Flush() {
    if (used_ == 0)
        return;
    std::string reason;
    if (!file_.WriteAt(bufferStart_, buffer_.get(), used_, &reason))
        WriteFailed(reason);
    bufferStart_ += used_;
    used_ = 0;
}

void ArchiveWriter::Impl::RollbackTo(std::uint64_t offset) noexcept {
    if (offset >= bufferStart_) {
        used_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset - bufferStart_, used_));
    } else {
        used_ = 0;
        bufferStart_ = offset;
    }
}

void ArchiveWriter::Impl::WriteFailed(const std::string& reason) const {
    throw ArchiveError("Cannot write archive " + Quoted(path_) + ": " + reason);
}

void ArchiveWriter::Impl::Reset() noexcept {
    open = false;
    path_.clear();
    used_ = 0;
    bufferStart_ = 0;
    entries_.clear();
    committed_ = 0;
    names_.clear();
    liveBytes_ = 0;
    centralBytes_ = 0;
    committedEnd_ = 0;
    hasDead_ = false;
    queue_.clear();
    jobsInFlight_ = 0;
    bytesInFlight_ = 0;
    writing_ = Writing{};
    producing_ = kNone;
    mask_.reset();
}

// ---------------------------------------------------------------- interface

ArchiveWriter::ArchiveWriter(unsigned threads, bool background)
    : impl_(std::make_unique<Impl>(threads, background)) {}

ArchiveWriter::~ArchiveWriter() {
    ArchiveClose();
}

void ArchiveWriter::SetSkipHandler(SkipHandler handler) {
    impl_->onSkipped = std::move(handler);
}

void ArchiveWriter::SetStopCheck(std::function<bool()> stopRequested) {
    impl_->stopRequested = std::move(stopRequested);
}

void ArchiveWriter::ExcludeFolder(const std::string& folder) {
    platform::FolderId id;
    if (platform::GetFolderId(folder, id))
        impl_->excluded.push_back(id);
}

bool ArchiveWriter::ExcludedFolderMet() const {
    return impl_->excludedMet;
}

void ArchiveWriter::ArchiveCreate(const std::string& zipPath) {
    impl_->Create(zipPath);
}

void ArchiveWriter::ArchiveAddFolder(const std::string& folder, const std::string& rootFolder,
                                     const std::string& mask, bool withSubFolders) {
    impl_->AddFolder(folder, rootFolder, mask, withSubFolders);
}

bool ArchiveWriter::ArchiveClose(std::string* error) noexcept {
    return impl_->Close(error);
}

bool ArchiveWriter::IsOpen() const {
    return impl_->open;
}
