#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The store: accepted archives under <customer>/<line serial>/<date>/,
// rejected mails under rejected/, work files under .spool/. Every file comes
// into being whole or not at all (written under a temporary name in its own
// folder, flushed, renamed into place, the folder flushed) and is never
// overwritten. Nothing taken from a mail becomes part of a path unreduced.
// Below the root no symbolic link is followed: a link where a folder or a
// file of the store should be is refused with its name.
//
// Several runs may use one store at once (with PostgreSQL): each has a work
// folder of its own in the spool, .spool/<run>/, and names its temporary
// files <name>.<run>.filing; it holds a lock on .spool/<run>.lock while it
// lives, and the sweep removes only what belongs to a run whose lock is free.

// Reduces text to [A-Za-z0-9._-], at most 64 characters, no leading dot, no
// name that Windows reserves (CON, NUL, COM1, ...); "_" when nothing is left.
std::string SafePathPart(std::string_view text);

// A serial's folder: a different folder for every serial, and for a serial
// made only of [A-Za-z0-9._-] (no leading dot, no Windows name, at most 64
// characters) the serial itself, as SafePathPart always gave it. Any other
// serial is written with every other byte as %XX (and a first character
// that would make the name hidden or reserved); past 64 characters, the
// first part of that and the serial's SHA-256 after "%%". A name of the
// first kind holds no "%", one of the second never "%%".
std::string SerialFolderName(std::string_view serial);

// "YYYY-MM-DD" and "YYYYMMDDTHHMMSSZ" of a Unix time, UTC.
std::string UtcDate(std::int64_t unixTime);
std::string UtcStamp(std::int64_t unixTime);
// An accepted archive's place in its machine's folder (<customer>/<serial>):
// "<YYYY-MM-DD>/<serial>_<UTC time>_<id>", to which ".zip" and ".json" are
// added. The index keeps a stored path's rest only where it is not this.
std::string ArchiveName(const std::string& serial, std::int64_t received, const std::string& rawSha256Hex);

class Store {
public:
    explicit Store(std::string root);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    // This run's work folder.
    std::string SpoolFolder() const { return root_ + "/.spool/" + run_; }

    // Creates the root, its spool and rejected folders, and this run's work
    // folder with its lock.
    bool Prepare(std::string* error);

    // Files `bytes` at `relative` (folders made as needed). When a file is
    // already there with exactly these bytes (a run that stopped after
    // filing), that is success; a different file there is an error, never
    // replaced.
    bool FileBytes(const std::string& relative, std::string_view bytes, std::string* error);
    // The same, from a file (copied, streamed).
    bool FileCopy(const std::string& relative, const std::string& source, std::string* error);

    // Writes a work file in the spool, flushed, under its final name.
    bool Spool(const std::string& name, std::string_view bytes, std::string* error);

    // Removes what no run owns: the work folders and temporary files of runs
    // that ended without removing them (their lock is free), never those of
    // a run still going, whatever their age; files of another naming only
    // when older than `minimumAgeSeconds`. Returns how many files.
    int Sweep(std::int64_t minimumAgeSeconds = 0);

private:
    bool HoldRunLock(std::string* error);
    template <typename Fill>
    bool File(const std::string& relative, Fill fill, std::string* error);
    std::string root_;
    std::string run_;  // 16 random hex digits
    int runLock_ = -1; // flock()ed while this run lives
};
