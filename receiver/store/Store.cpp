/*
 * Keeps files under one root folder so that a stored name appears only once its bytes are complete
 * and flushed, and is never overwritten. Each Store object is a run with a random name and a lock
 * file in .spool, held from Prepare or the first write until the object ends. Filing writes a
 * temporary file beside its target and links it to the final name; spooled files go to the run's
 * own work folder. Sweep uses the locks to tell what a dead run left behind from the work of a
 * live one. Folders below the root are opened one name at a time, refusing links.
 */
#include "receiver/store/Store.h"

#include "platform/Text.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <dirent.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/file.h>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// File appends this to its temporary names and Sweep finds leftovers by it, so both must go on
// using the same tail.
constexpr const char* kTemporaryTail = ".filing";

// Reads errno as it stands at the call, so it has to run before any cleanup that could change
// errno.
std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A write may take only part of the data, so the loop moves on by what was accepted; a signal
// before any byte was written just repeats the call. Zero bytes succeed without a write.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A new name is an entry of its folder, and flushing the file alone does not make that entry last
// through a crash; the folder has to be flushed itself. The error text is made before the close,
// which could change errno.
bool SyncFolder(const std::string& folder, std::string* error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (error)
            *error = ErrnoText("cannot flush the folder " + folder);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

// Makes every missing folder of the root itself (the administrator's path,
// links in it are the administrator's), flushing each parent so that the
// new name survives a crash.
bool MakeFolders(const std::string& folder, std::string* error) {
    // An existing folder ends the recursion, and nothing above it is flushed.
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return true;
    const fs::path path(folder);
    // The comparison with the path itself stops the climb at "/", which is its own parent.
    if (path.has_parent_path() && path.parent_path() != path &&
        !MakeFolders(path.parent_path().string(), error))
        return false;
    // EEXIST is success: another process may have made the folder meanwhile, or the path ends in a
    // slash. For "store/" the parent is "store", which the recursion has just made.
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        if (error)
            *error = ErrnoText("cannot create the folder " + folder);
        return false;
    }
    return path.has_parent_path() ? SyncFolder(path.parent_path().string(), error) : true;
}

// Sole owner of a descriptor, closed when the object ends. The move operations rule out copies, so
// no descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    // -1 means that nothing is owned, as after a failed open or a move.
    int fd_;
};

// Looks at the name itself and not at what it points to. A failed lookup counts as no link, and
// the call may change errno, so callers that still need errno save it first.
bool IsLink(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Opens the folder `relative` below `root` one name at a time, never through
// a link, making the missing ones when `create` (each new name flushed in its
// parent). A link there is refused with its name: it would take the store's
// files somewhere else.
Fd OpenFolder(const std::string& root, const std::string& relative, bool create, std::string* error) {
    // The root may be reached through a link, hence no O_NOFOLLOW here; the strict rule starts
    // with the first name below it.
    Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        if (error)
            *error = ErrnoText("cannot open the store " + root);
        return Fd();
    }
    std::string walked = root;
    std::size_t at = 0;
    while (at < relative.size()) {
        std::size_t end = relative.find('/', at);
        end = end == std::string::npos ? relative.size() : end;
        const std::string name = relative.substr(at, end - at);
        // After the last name this lies past the end of the text, which ends the loop.
        at = end + 1;
        // Doubled or trailing slashes are skipped, so "a//b/" is "a" then "b", and an empty
        // `relative` gives the root itself.
        if (name.empty())
            continue;
        walked += "/" + name;
        // O_NOFOLLOW stops links but not "..", which would climb out of the store, so both dot
        // names are refused by hand.
        if (name == "." || name == "..") {
            if (error)
                *error = walked + " is not a folder name of the store: refused";
            return Fd();
        }
        bool made = false;
        if (create) {
            // Only a folder made by this very call needs its parent flushed; EEXIST leaves `made`
            // false and the open below decides whether the name really is a folder.
            if (::mkdirat(folder.Get(), name.c_str(), 0750) == 0)
                made = true;
            else if (errno != EEXIST) {
                if (error)
                    *error = ErrnoText("cannot create the folder " + walked);
                return Fd();
            }
        }
        // Opening relative to the parent's descriptor means that renaming or replacing a folder
        // further up cannot redirect the walk.
        Fd next(::openat(folder.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // IsLink makes a system call of its own, so the reason for the failed open is kept and
            // put back before the text is made.
            const int savedErrno = errno;
            if (error)
                *error = IsLink(folder.Get(), name)
                             ? walked + " is a symbolic link where a folder of the store should be: refused"
                             : (errno = savedErrno, ErrnoText("cannot open the folder " + walked));
            return Fd();
        }
        if (made && ::fsync(folder.Get()) != 0) {
            if (error)
                *error = ErrnoText("cannot flush the folder of " + walked);
            return Fd();
        }
        // The move closes the parent, so only the deepest folder stays open.
        folder = std::move(next);
    }
    return folder;
}

// Reads at a given offset without moving the file position, which for File's temporary file stands
// at the end after writing. `got` is 0 at the end of the file.
bool ReadAt(int fd, char* buffer, std::size_t size, off_t offset, std::size_t& got) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        got = static_cast<std::size_t>(n);
        return true;
    }
}

// Sizes are compared first, so files of different length are never read. `b` must be a regular
// file, because its name may belong to something else, such as a pipe.
bool SameContent(int a, int b) {
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return false;
    static thread_local char ba[65536], bb[65536];
    // Goes block by block: 70000 bytes take one round of 65536 and one of 4464. Reading nothing
    // before the expected size means that a file shrank; it counts as different, and the loop
    // cannot hang.
    for (off_t offset = 0; offset < sa.st_size;) {
        std::size_t na = 0, nb = 0;
        if (!ReadAt(a, ba, sizeof ba, offset, na) || !ReadAt(b, bb, sizeof bb, offset, nb) || na != nb || na == 0 ||
            std::memcmp(ba, bb, na) != 0)
            return false;
        offset += static_cast<off_t>(na);
    }
    return true;
}

// Must accept exactly what NewRunName makes: 16 lower-case hex digits. Sweep decides by it whether
// a lock or the age settles an entry's fate.
bool IsRunName(std::string_view name) {
    return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the files of one folder (not below) and the folder, without
// following a link.
int RemoveFolder(int parent, const std::string& name) {
    // Counts deleted files only, not the folder. A subfolder cannot be unlinked this way, so it
    // stays and the final folder removal then fails too. A missing folder gives 0.
    int removed = 0;
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // On success the listing owns `fd`, and closedir closes it; only the failure branch closes
        // it directly.
        if (DIR* listing = ::fdopendir(fd)) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string file = entry->d_name;
                if (file != "." && file != ".." && ::unlinkat(fd, file.c_str(), 0) == 0)
                    ++removed;
            }
            ::closedir(listing);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return removed;
}

// Two values of 32 bits, padded to 8 digits each, give 16 characters, and the 17th place holds the
// terminator.
std::string NewRunName() {
    std::random_device entropy;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(entropy()), static_cast<unsigned>(entropy()));
    return text;
}

} // namespace

// Makes one file name of any text, at most 64 characters long. It cannot be reversed and is not
// unique: "a/b" and "a_b" both give "a_b". Each byte outside the kept set becomes its own
// underscore.
std::string SafePathPart(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        out += keep ? c : '_';
        if (out.size() == 64)
            break;
    }
    // Only the first dot has to go: ".." becomes "_.", which is neither hidden nor the parent
    // folder.
    while (!out.empty() && out.front() == '.')
        out.front() = '_';
    if (out.empty())
        return "_";
    // Windows reserves these names with any extension.
    const std::string stem = platform::AsciiUpperCopy(out.substr(0, out.find('.')));
    static const char* kReserved[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    bool reserved = false;
    for (const char* name : kReserved)
        reserved = reserved || stem == name;
    // A digit must be the fourth and last character of the stem: "COM1.log" is reserved, "COM10"
    // is not.
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
        stem[3] >= '0' && stem[3] <= '9')
        reserved = true;
    // One character is dropped at the end if need be, so that the prefix does not push the name
    // over 64.
    if (reserved)
        out = "_" + out.substr(0, 63);
    return out;
}

// Unlike SafePathPart, keeps different serials apart. A serial that is already a fitting name
// stays as it is; otherwise bytes are written as %XX, so "a/b" gives "a%2Fb". As "%" itself is
// escaped to "%25", an escaped name cannot equal an unchanged one.
std::string SerialFolderName(std::string_view serial) {
    constexpr std::size_t kMaximum = 64;
    if (!serial.empty() && serial.size() <= kMaximum && SafePathPart(serial) == serial)
        return std::string(serial);
    static const char* kHex = "0123456789ABCDEF";
    auto escape = [](std::string& out, unsigned char c) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    std::string out;
    for (unsigned char c : serial) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        if (keep)
            out += static_cast<char>(c);
        else
            escape(out, c);
    }
    // A leading dot hides the folder; CON and its kind cannot be made on
    // Windows: their first character is written as %XX too.
    if (!out.empty() && out.front() != '%' && SafePathPart(out.substr(0, out.find('%'))) != out.substr(0, out.find('%'))) {
        const unsigned char first = static_cast<unsigned char>(out.front());
        out.erase(0, 1);
        std::string head;
        escape(head, first);
        out = head + out;
    }
    // A lone "%" is no valid escape, so no other serial can give the name of the empty one.
    if (out.empty())
        return "%";
    if (out.size() <= kMaximum)
        return out;
    // Names that are too long keep a readable start and are told apart by a digest of the whole
    // serial, not of the shortened text.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(serial.data(), serial.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    // 64 less the "%%" and 32 hex digits leaves 30 characters. If an escape starts at index 28,
    // the cut moves back from 30 to 28 so that no half escape remains.
    std::size_t cut = kMaximum - 2 - 32;
    // Not inside a %XX.
    while (cut > 0 && (out[cut - 1] == '%' || (cut >= 2 && out[cut - 2] == '%')))
        --cut;
    out.resize(cut);
    // Two percent signs in a row never come from escaping, so they mark a shortened name.
    out += "%%";
    // Half of the SHA-256, 16 bytes, makes the 32 digits that the cut leaves room for.
    for (unsigned int i = 0; i < 16; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string UtcDate(std::int64_t unixTime) {
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// Has no colons, so the text passes SafePathPart unchanged: 0 gives "19700101T000000Z".
std::string UtcStamp(std::int64_t unixTime) {
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// Gives a day folder and a name of at most 24 + 1 + 16 + 1 + 16 = 58 characters, so SafePathPart
// never cuts the digest off. Serial "A/1" received at 0 gives "1970-01-01/A_1_19700101T000000Z_"
// and 16 digits. Index.h describes stored paths by this name, so a change here also concerns
// archives already indexed.
std::string ArchiveName(const std::string& serial, std::int64_t received, const std::string& rawSha256Hex) {
    return UtcDate(received) + "/" +
           SafePathPart(serial.substr(0, 24) + "_" + UtcStamp(received) + "_" + rawSha256Hex.substr(0, 16));
}

// Only picks the run's name; the disk is not touched before Prepare or the first write.
Store::Store(std::string root) : root_(std::move(root)), run_(NewRunName()) {}

// Without a lock this run has written nothing, so there is nothing to clear. Otherwise the lock is
// closed last, so it stays held until its name is gone.
Store::~Store() {
    if (runLock_ < 0)
        return;
    Fd spool = OpenFolder(root_, ".spool", false, nullptr);
    if (spool) {
        ::unlinkat(spool.Get(), run_.c_str(), AT_REMOVEDIR); // only when empty: what is left, the sweep finds
        ::unlinkat(spool.Get(), (run_ + ".lock").c_str(), 0);
    }
    ::close(runLock_);
}

// The order matters: OpenFolder makes folders below the root but not the root itself. The first
// failure ends the chain and leaves its reason in `error`.
bool Store::Prepare(std::string* error) {
    return MakeFolders(root_, error) && OpenFolder(root_, ".spool", true, error) &&
           OpenFolder(root_, "rejected", true, error) && HoldRunLock(error);
}

// The lock comes into place already held (made under another name, locked,
// renamed): a sweep never sees this run's lock free.
bool Store::HoldRunLock(std::string* error) {
    // Every writing method calls this first, so repeated calls have to be cheap and keep the same
    // lock.
    if (runLock_ >= 0)
        return true;
    Fd spool = OpenFolder(root_, ".spool", true, error);
    if (!spool)
        return false;
    const std::string name = run_ + ".lock";
    const std::string fresh = name + ".new";
    Fd lock(::openat(spool.Get(), fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    // The lock belongs to the open file and not to its name, so it stays held across the rename.
    if (!lock || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat(spool.Get(), fresh.c_str(), spool.Get(), name.c_str()) != 0) {
        if (error)
            *error = ErrnoText("cannot lock " + SpoolFolder() + ".lock");
        ::unlinkat(spool.Get(), fresh.c_str(), 0);
        return false;
    }
    // The duplicate shares the open file and with it the lock, so closing `lock` at the end of
    // this method does not release it.
    runLock_ = ::dup(lock.Get());
    if (runLock_ < 0) {
        if (error)
            *error = ErrnoText("cannot lock " + SpoolFolder() + ".lock");
        return false;
    }
    return true;
}

// Common path of FileBytes and FileCopy; `fill` writes the content to the descriptor it is given
// and returns false on failure. Success also covers a target that already holds the same bytes, so
// filing again after an interrupted run is harmless.
template <typename Fill>
bool Store::File(const std::string& relative, Fill fill, std::string* error) {
    const std::size_t slash = relative.rfind('/');
    const std::string folderName = slash == std::string::npos ? "" : relative.substr(0, slash);
    const std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string target = Path(relative);
    // The lock has to exist before the temporary file: Sweep takes a temporary file whose run has
    // no lock for an orphan and deletes it.
    if (!HoldRunLock(error))
        return false;
    Fd folder = OpenFolder(root_, folderName, true, error);
    if (!folder)
        return false;
    // Named for this run: a run filing the same archive at the same time
    // writes its own.
    const std::string temporary = name + "." + run_ + kTemporaryTail;
    // Opened for reading too, because SameContent may have to compare it with a file already
    // stored.
    Fd out(::openat(folder.Get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!out) {
        if (error)
            *error = ErrnoText("cannot create " + target + "." + run_ + kTemporaryTail);
        return false;
    }
    // The bytes are flushed before the link is made, so a crash cannot leave the final name on
    // unfinished content.
    if (!fill(out.Get()) || ::fsync(out.Get()) != 0) {
        if (error)
            *error = ErrnoText("cannot write " + target);
        ::unlinkat(folder.Get(), temporary.c_str(), 0);
        return false;
    }
    // linkat() refuses an existing name, a link included: nothing is ever
    // replaced, and nothing is written through a link.
    if (::linkat(folder.Get(), temporary.c_str(), folder.Get(), name.c_str(), 0) != 0) {
        const int savedErrno = errno;
        std::string why;
        if (savedErrno != EEXIST) {
            errno = savedErrno;
            why = ErrnoText("cannot file " + target);
        } else if (IsLink(folder.Get(), name)) {
            why = target + " is a symbolic link where a file of the store should be: refused";
        } else {
            // Already there with exactly these bytes: a run that stopped after filing.
            Fd there(::openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // O_NONBLOCK above keeps the open from waiting on a pipe of that name; SameContent
            // then refuses whatever is not a regular file.
            if (!there || !SameContent(out.Get(), there.Get()))
                why = "a different file is already stored as " + target;
        }
        ::unlinkat(folder.Get(), temporary.c_str(), 0);
        // An empty `why` means that the same content is already stored, and the method goes on as
        // if it had linked the file itself.
        if (!why.empty()) {
            if (error)
                *error = why;
            return false;
        }
    } else {
        ::unlinkat(folder.Get(), temporary.c_str(), 0);
    }
    // Needed even when the file was already there, since the run that linked it may have stopped
    // before this flush.
    if (::fsync(folder.Get()) != 0) {
        if (error)
            *error = ErrnoText("cannot flush the folder of " + target);
        return false;
    }
    return true;
}

bool Store::FileBytes(const std::string& relative, std::string_view bytes, std::string* error) {
    return File(relative, [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); }, error);
}

// Leaves the source in place and refuses it when its last name is a link. An empty source gives an
// empty stored file.
bool Store::FileCopy(const std::string& relative, const std::string& source, std::string* error) {
    auto copy = [&](int fd) {
        const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            return false;
        char buffer[65536];
        bool ok = true;
        while (ok) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // 0 is the end of the source and a success; a negative count is a read error and makes
            // File discard the temporary file.
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            ok = WriteAll(fd, buffer, static_cast<std::size_t>(n));
        }
        ::close(in);
        return ok;
    };
    return File(relative, copy, error);
}

// Writes into this run's work folder, which Sweep leaves alone while the run holds its lock. In
// contrast to File, an earlier file of the same name is replaced: it is unlinked first, because
// O_EXCL refuses an existing name.
bool Store::Spool(const std::string& name, std::string_view bytes, std::string* error) {
    if (!HoldRunLock(error))
        return false;
    Fd folder = OpenFolder(root_, ".spool/" + run_, true, error);
    if (!folder)
        return false;
    const std::string path = SpoolFolder() + "/" + name;
    ::unlinkat(folder.Get(), name.c_str(), 0);
    Fd out(::openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!out || !WriteAll(out.Get(), bytes.data(), bytes.size()) || ::fsync(out.Get()) != 0) {
        if (error)
            *error = ErrnoText(out ? "cannot write " + path : "cannot create " + path);
        if (out)
            ::unlinkat(folder.Get(), name.c_str(), 0);
        return false;
    }
    return true;
}

// Clears the spool first and then looks for temporary files in the whole store. What carries a
// run's name is judged by that run's lock, whatever its age; the minimum age serves for the rest.
// Returns the number of files removed, without counting folders.
int Store::Sweep(std::int64_t minimumAgeSeconds) {
    int removed = 0;
    Fd spool = OpenFolder(root_, ".spool", false, nullptr);
    if (!spool)
        return 0;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // Uses the entry's own modification time, not that of a link's target; an entry that cannot be
    // examined is not old, and so is kept.
    auto olderThan = [&](int folder, const std::string& name, std::int64_t seconds) {
        struct stat info {};
        return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && now - info.st_mtime >= seconds;
    };
    // Whether the run that wrote `run` is gone; when it is and `clear`, its
    // work folder and lock are removed while the lock is held.
    auto gone = [&](const std::string& run, bool clear) {
        Fd lock(::openat(spool.Get(), (run + ".lock").c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!lock) {
            // Any other failure to open the lock proves nothing about the run, so its files are
            // kept.
            if (errno != ENOENT)
                return false;
            // The lock is made before anything else of a run and removed
            // last: without it, the run is gone.
            if (clear)
                removed += RemoveFolder(spool.Get(), run);
            return true;
        }
        // A live run holds its lock, so the attempt fails at once instead of waiting for it.
        if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0)
            return false;
        if (clear) {
            removed += RemoveFolder(spool.Get(), run);
            if (::unlinkat(spool.Get(), (run + ".lock").c_str(), 0) == 0)
                ++removed;
        }
        return true;
    };
    // The names are collected before anything is deleted, so removals do not disturb the listing.
    // The listing gets a duplicate because closedir closes its descriptor, while `spool` is still
    // needed.
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::dup(spool.Get()))) {
        while (const dirent* entry = ::readdir(listing))
            names.push_back(entry->d_name);
        ::closedir(listing);
    }
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name == run_ || name == run_ + ".lock")
            continue;
        // Clearing a run removes its folder and its lock together, so the second of the two names
        // may be gone by the time its turn comes.
        struct stat info {};
        if (::fstatat(spool.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // "0123456789abcdef.lock" gives "0123456789abcdef"; a work folder's name is its own stem.
        // Both lead to the same run.
        const std::string stem = name.ends_with(".lock") ? name.substr(0, name.size() - 5) : name;
        // A plain file with a run's name but no ".lock" is not a run's work and falls through to
        // the age rule. Unfinished locks wait at least a day, even if the caller asks for less.
        // Folders with other names are left alone.
        if (IsRunName(stem) && (S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && stem != name))) {
            gone(stem, true);
        } else if (name.ends_with(".lock.new")) {
            // A run dies between making its lock and renaming it into place
            // only by a kill at that instant.
            if (olderThan(spool.Get(), name, std::max<std::int64_t>(minimumAgeSeconds, 86400)) &&
                ::unlinkat(spool.Get(), name.c_str(), 0) == 0)
                ++removed;
        } else if (!S_ISDIR(info.st_mode) && olderThan(spool.Get(), name, minimumAgeSeconds) &&
                   ::unlinkat(spool.Get(), name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    std::error_code ec;
    const std::size_t tail = std::strlen(kTemporaryTail);
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        // The length test also passes over a file called just ".filing", which has no name before
        // the tail.
        if (!it->is_regular_file(ec) || it->is_symlink(ec) || name.size() <= tail || !name.ends_with(kTemporaryTail))
            continue;
        // <name>.<run>.filing: its run's; anything else by its age.
        const std::string rest = name.substr(0, name.size() - tail);
        // For "a.zip.0123456789abcdef.filing" the part after the last dot is the run,
        // "0123456789abcdef".
        const std::size_t dot = rest.rfind('.');
        const std::string run = dot == std::string::npos ? "" : rest.substr(dot + 1);
        // This run's own files are never orphans. For others `clear` is false, as the spool has
        // been dealt with above: a dead run whose lock was removed there is now recognised by the
        // missing lock.
        const bool orphan = IsRunName(run) ? run != run_ && gone(run, false)
                                           : olderThan(AT_FDCWD, it->path().string(), minimumAgeSeconds);
        if (orphan && fs::remove(it->path(), ec))
            ++removed;
    }
    return removed;
}
