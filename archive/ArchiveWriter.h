#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>

// Writes the ZIP archive of a machine line: folders are added one by one, each
// walked with a file mask; the archive is complete on disk after ArchiveClose.
//
//   ArchiveWriter writer;
//   writer.ArchiveCreate(zipPath);
//   try { writer.ArchiveAddFolder(folder, root, "*.log", true); }
//   catch (const ArchiveError& e) { /* report e.what() */ }
//   writer.ArchiveClose();
//
// Entries stand in the order in which they were last added; a file added again
// (by a second mask or a second folder yielding the same name) replaces the
// earlier entry and moves to the end. Names are compared as the machine's file
// system compares them: without regard to (ASCII) case on Windows, exactly on
// POSIX, so that two files of one folder never replace each other. Non-ASCII
// names are stored in the system's 8-bit code page where it holds them
// (Windows), else as UTF-8 marked with the language encoding flag. Linked
// folders are walked; a link back to a folder being walked is not. Files are
// compressed on all cores; the archive's bytes do not depend on the number of
// threads. Memory stays bounded whatever the file sizes.
//
// A file that cannot be read, or that the format cannot hold (4 GiB or more,
// an entry beyond the 65535th, a name longer than 65535 bytes), is left out
// and the walk goes on: the rest of the folder and the following folders are
// still added. Each file left out is told to the skip handler with the reason.
// An addition ends with an error only when the archive itself cannot go on:
// it cannot be written, it would reach 4 GiB, or the mask is invalid.
//
// Folders given to ExcludeFolder (the program's own data folder) are never
// walked and get no entry, whatever path or link reaches them; nor is a link
// to a file in them packed.

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ArchiveWriter {
public:
    // threads: compression threads; 0 means one per processor. background:
    // they run at background priority (platform/ThreadPriority.h).
    explicit ArchiveWriter(unsigned threads = 0, bool background = false);
    ~ArchiveWriter(); // closes an open archive
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Called on the adding thread for every file left out: its path and a
    // message naming the file and the reason. Set before adding.
    using SkipHandler = std::function<void(const std::string& path, const std::string& message)>;
    void SetSkipHandler(SkipHandler handler);

    // Asked between files and between the pieces of a file, and every
    // DeflatePool::kStopPoll while waiting for a compression thread; true
    // ends the addition at once with ArchiveError (the program is ending),
    // without waiting for pieces still being compressed (on a busy machine a
    // thread at background priority may hold one for minutes): they are
    // dropped, as are the entries they belong to. The entries written before
    // stay; the caller decides whether the archive is kept. Called on the
    // adding thread. Set before adding.
    void SetStopCheck(std::function<bool()> stopRequested);

    // Never walks folder, nor adds its entry, in any later addition (until the
    // writer ends). A folder that does not exist is ignored.
    void ExcludeFolder(const std::string& folder);
    // Whether a walk since ArchiveCreate met an excluded folder.
    bool ExcludedFolderMet() const;

    // Creates zipPath anew (an existing file is truncated; a read-only one is
    // refused) as an archive without entries, and keeps it open for adding.
    // Closes an archive still open. Throws ArchiveError.
    void ArchiveCreate(const std::string& zipPath);

    // Adds the files of folder whose full path matches mask, with their
    // directory entries, named relative to rootFolder; walks subfolders when
    // withSubFolders is set (without it, subfolders still get their directory
    // entry). A folder that does not exist adds nothing. Files that cannot be
    // added are left out (see SetSkipHandler). Throws ArchiveError when the
    // archive cannot go on (a write fails, the archive would reach 4 GiB) or
    // the mask is invalid; the entries added before the failure stay in the
    // archive.
    void ArchiveAddFolder(const std::string& folder, const std::string& rootFolder,
                          const std::string& mask, bool withSubFolders);

    // Writes the central directory and closes the file. True when the file is
    // a complete archive, also after an addition ended with an error; false
    // (and the reason in *error) when writing failed. Nothing to do when no
    // archive is open.
    bool ArchiveClose(std::string* error = nullptr) noexcept;

    bool IsOpen() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The entry name of path within an archive rooted at rootFolder: the path
// relative to the root (compared as the file system compares names), with "/"
// between the parts, any drive or server and share removed, no leading "/".
std::string ArchiveEntryName(const std::string& path, const std::string& rootFolder);

// The end-of-central-directory record that ends a ZIP archive, as a reader
// finds it: the record (with its comment) reaches exactly to the end of the
// file, and the central directory it names ends where the record begins (an
// archive as it stands, with nothing put in front or inserted).
struct ZipEndRecord {
    std::uint64_t position = 0; // of the record in the file
    std::uint64_t entries = 0;
};
// The longest tail of a file that can hold the record: 22 bytes and a comment
// of up to 65535.
constexpr std::size_t kZipEndRecordSearch = 22 + 0xFFFF;
// tail: the last size bytes of a file of fileSize bytes (size at most
// fileSize; kZipEndRecordSearch bytes or the whole file suffice).
std::optional<ZipEndRecord> FindZipEndRecord(const unsigned char* tail, std::size_t size,
                                             std::uint64_t fileSize);
