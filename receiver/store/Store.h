#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The store: accepted archives under <customer>/<line serial>/<date>/,
// rejected mails under rejected/, work files under .spool/. Every file comes
// into being whole or not at all (written under a temporary name in its own
// folder, flushed, renamed into place, the folder flushed) and is never
// overwritten. Nothing taken from a mail becomes part of a path unreduced.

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
    explicit Store(std::string root) : root_(std::move(root)) {}

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    std::string SpoolFolder() const { return root_ + "/.spool"; }

    // Creates the root, its spool and rejected folders.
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

    // Removes what no run owns: work files in the spool and temporary files
    // of a filing that never reached its rename, when older than
    // `minimumAgeSeconds` (runs on other hosts may own younger ones).
    // Returns how many.
    int Sweep(std::int64_t minimumAgeSeconds = 0);

private:
    bool Place(const std::string& relative, const std::string& temporary, std::string* error);
    std::string root_;
};
