#pragma once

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
// Limits: an archive without ZIP64 records holds files and a total size below
// 4 GiB and at most 65535 entries. Reaching a limit ends the addition with an
// error that names the file and the limit; the archive stays valid.

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ArchiveWriter {
public:
    // threads: compression threads; 0 means one per processor.
    explicit ArchiveWriter(unsigned threads = 0);
    ~ArchiveWriter(); // closes an open archive
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Creates zipPath anew (an existing file is truncated; a read-only one is
    // refused) as an archive without entries, and keeps it open for adding.
    // Closes an archive still open. Throws ArchiveError.
    void ArchiveCreate(const std::string& zipPath);

    // Adds the files of folder whose full path matches mask, with their
    // directory entries, named relative to rootFolder; walks subfolders when
    // withSubFolders is set (without it, subfolders still get their directory
    // entry). A folder that does not exist adds nothing. Throws ArchiveError
    // when a file cannot be read, the mask is invalid or a limit is reached;
    // the entries added before the failure stay in the archive.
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
