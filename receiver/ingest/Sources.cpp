#include "receiver/ingest/Sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

ssize_t ReadSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Appends, growing by half at a time and never beyond `most`: doubling would
// hold twice a large mail, and a copy of it while growing. (A string's own
// reserve() doubles at least; a fresh string takes the size asked.)
void AppendBounded(std::string& to, const char* data, std::size_t size, std::size_t most) {
    if (to.size() + size > to.capacity()) {
        std::string bigger;
        bigger.reserve(std::max(to.size() + size, std::min(most, to.capacity() + to.capacity() / 2 + 4096)));
        bigger.append(to);
        to.swap(bigger);
    }
    to.append(data, size);
}

// Reads a mail from `fd`: no more than `limit` + 1 bytes are read, whatever
// its size says. A mail with more is cut: only its first bytes are kept.
// When the file's size already says so, nothing beyond those first bytes is
// held while counting.
bool ReadMail(int fd, std::uint64_t limit, std::uint64_t sizeSaid, std::string& bytes, bool& cut) {
    bytes.clear();
    cut = false;
    std::vector<char> buffer(1 << 16);
    for (bool keepAll : {sizeSaid <= limit, true}) {
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ReadSome(fd, buffer.data(), buffer.size());
            if (n < 0)
                return false;
            if (n == 0)
                break;
            total += static_cast<std::uint64_t>(n);
            if (total > limit) {
                const std::size_t room = bytes.size() < kKeptBytesOfLargeMail ? kKeptBytesOfLargeMail - bytes.size() : 0;
                bytes.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
                bytes.resize(std::min(bytes.size(), kKeptBytesOfLargeMail));
                bytes.shrink_to_fit();
                cut = true;
                return true;
            }
            const std::size_t take = keepAll ? static_cast<std::size_t>(n)
                                             : std::min(static_cast<std::size_t>(n),
                                                        kKeptBytesOfLargeMail - std::min(bytes.size(), kKeptBytesOfLargeMail));
            AppendBounded(bytes, buffer.data(), take, static_cast<std::size_t>(limit));
        }
        if (keepAll)
            return true;
        // Smaller than its size said (it shrank meanwhile): read again, whole.
        if (::lseek(fd, 0, SEEK_SET) != 0)
            return false;
        bytes.clear();
    }
    return true;
}

bool SyncFolder(int folder) { return ::fsync(folder) == 0; }

bool MakeMaildir(const std::string& folder) {
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
        const std::string path = folder + sub;
        if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Arrival times outside this window are a sender's or a clock's mistake,
// not a time to file a mail under.
bool SaneArrival(std::int64_t time) {
    constexpr std::int64_t kYear2000 = 946684800;
    return time >= kYear2000 && time <= static_cast<std::int64_t>(std::time(nullptr)) + 86400;
}

// The delivery time a Maildir name begins with, else the file's time, else now.
std::int64_t MaildirArrival(const std::string& unique, const struct stat& info) {
    char* end = nullptr;
    errno = 0;
    const long long stamp = std::strtoll(unique.c_str(), &end, 10);
    if (errno == 0 && end != unique.c_str() && *end == '.' && SaneArrival(stamp))
        return stamp;
    if (SaneArrival(static_cast<std::int64_t>(info.st_mtime)))
        return static_cast<std::int64_t>(info.st_mtime);
    return static_cast<std::int64_t>(std::time(nullptr));
}

const char* KindOf(mode_t mode) {
    return S_ISLNK(mode) ? "a symbolic link" : S_ISDIR(mode) ? "a folder" : "not a regular file";
}

} // namespace

bool IngestMaildir(const std::string& folder, Ingester& ingester, std::string* error,
                   const ProgressFunction& progress) {
    std::error_code ec;
    const std::string root = fs::absolute(folder, ec).lexically_normal().string();
    if (!fs::is_directory(root + "/new", ec) || !fs::is_directory(root + "/cur", ec)) {
        if (error)
            *error = root + " is not a Maildir (no new/ and cur/)";
        return false;
    }
    if (!MakeMaildir(root + "/.Processed") || !MakeMaildir(root + "/.Rejected")) {
        if (error)
            *error = "cannot create the folders .Processed and .Rejected in " + root + ": " + std::strerror(errno);
        return false;
    }
    // The folders are opened without following a link, and so is every mail:
    // only regular files are read, nothing a link points at.
    struct Folder {
        std::string Path;
        int Fd = -1;
    };
    Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd newFd(rootFd ? ::openat(rootFd.Get(), "new", flags) : -1);
    Fd curFd(rootFd ? ::openat(rootFd.Get(), "cur", flags) : -1);
    Fd processedFd(rootFd ? ::openat(rootFd.Get(), ".Processed/cur", flags) : -1);
    Fd rejectedFd(rootFd ? ::openat(rootFd.Get(), ".Rejected/cur", flags) : -1);
    if (!newFd || !curFd || !processedFd || !rejectedFd) {
        if (error)
            *error = "cannot open the folders of " + root + " (a link is not followed): " + std::strerror(errno);
        return false;
    }
    struct Entry {
        const Folder* In;
        std::string Name;
    };
    const Folder folders[] = {{root + "/new", newFd.Get()}, {root + "/cur", curFd.Get()}};
    std::vector<Entry> mails;
    std::vector<std::string> refused;
    auto refuse = [&](const std::string& path, const char* why) {
        std::fprintf(stderr, "statusReceiver: %s left in place: %s, not a mail file; it is not read\n", path.c_str(),
                     why);
        refused.push_back(path);
    };
    for (const Folder& f : folders) {
        DIR* listing = ::fdopendir(::dup(f.Fd));
        if (!listing) {
            if (error)
                *error = "cannot list " + f.Path + ": " + std::strerror(errno);
            return false;
        }
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.empty() || name.front() == '.')
                continue;
            struct stat info {};
            if (::fstatat(f.Fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone meanwhile
            if (S_ISREG(info.st_mode))
                mails.push_back({&f, name});
            else
                refuse(f.Path + "/" + name, KindOf(info.st_mode));
        }
        ::closedir(listing);
    }
    std::sort(mails.begin(), mails.end(), [](const Entry& a, const Entry& b) {
        return a.In->Path + "/" + a.Name < b.In->Path + "/" + b.Name;
    });
    int handled = 0;
    const int total = static_cast<int>(mails.size());
    for (const Entry& entry : mails) {
        if (ingester.StopRequested())
            break;
        const std::string& name = entry.Name;
        const std::string path = entry.In->Path + "/" + name;
        // The mail is this run's while it holds the file's lock and the name
        // still leads to that file: a run that met it later finds it locked,
        // or gone on to .Processed or .Rejected.
        Fd mailFd(::openat(entry.In->Fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {}, now {};
        if (!mailFd) {
            if (errno == ELOOP)
                refuse(path, "a symbolic link");
            else if (errno != ENOENT)
                std::fprintf(stderr, "statusReceiver: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            continue; // ENOENT: another run took it
        }
        if (::fstat(mailFd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            refuse(path, KindOf(info.st_mode));
            continue;
        }
        if (::flock(mailFd.Get(), LOCK_EX | LOCK_NB) != 0)
            continue; // another run has it
        if (::fstatat(entry.In->Fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != info.st_ino ||
            now.st_dev != info.st_dev)
            continue; // another run moved it on meanwhile
        const std::string unique = name.substr(0, name.find(':'));
        IncomingMail mail;
        mail.Source = "maildir:" + root;
        mail.SourceKey = unique;
        mail.Received = MaildirArrival(unique, info);
        mail.SizeSaid = static_cast<std::uint64_t>(info.st_size);
        if (!ReadMail(mailFd.Get(), ingester.Limits().MailBytes, mail.SizeSaid, mail.Raw, mail.CutAtLimit)) {
            std::fprintf(stderr, "statusReceiver: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            continue;
        }
        std::string failure;
        const Outcome outcome = ingester.Process(mail, &failure);
        if (outcome == Outcome::Failed) {
            std::fprintf(stderr, "statusReceiver: %s left in place: %s\n", path.c_str(), failure.c_str());
        } else {
            KillPoint("before-move");
            const bool rejected = (outcome == Outcome::Rejected || outcome == Outcome::AlreadyHandledRejected);
            const int targetFd = rejected ? rejectedFd.Get() : processedFd.Get();
            const std::string target = name.find(':') == std::string::npos ? name + ":2," : name;
            if (::renameat(entry.In->Fd, name.c_str(), targetFd, target.c_str()) != 0 ||
                !SyncFolder(entry.In->Fd) || !SyncFolder(targetFd))
                std::fprintf(stderr, "statusReceiver: cannot move %s on: %s\n", path.c_str(), std::strerror(errno));
        }
        if (progress)
            progress(++handled, total);
    }
    if (!refused.empty()) {
        if (error)
            *error = std::to_string(refused.size()) + " entr" + (refused.size() == 1 ? "y" : "ies") + " of " + root +
                     " left in place: not mail files (a link or no regular file), not read";
        return false;
    }
    return true;
}

bool IngestFiles(const std::vector<std::string>& files, Ingester& ingester, std::string* error,
                 const ProgressFunction& progress) {
    bool all = true;
    int handled = 0;
    const int total = static_cast<int>(files.size());
    for (const std::string& file : files) {
        if (ingester.StopRequested())
            break;
        std::error_code ec;
        IncomingMail mail;
        mail.Source = "file:" + fs::absolute(file, ec).lexically_normal().string();
        mail.SourceKey = "1";
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        const bool opened = fd && ::fstat(fd.Get(), &info) == 0;
        if (opened && S_ISDIR(info.st_mode))
            errno = EISDIR;
        if (!opened || S_ISDIR(info.st_mode) ||
            !ReadMail(fd.Get(), ingester.Limits().MailBytes,
                      S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0, mail.Raw,
                      mail.CutAtLimit)) {
            if (error)
                *error = "cannot read " + file + ": " + std::strerror(errno);
            all = false;
            continue;
        }
        mail.Received = SaneArrival(info.st_mtime) ? static_cast<std::int64_t>(info.st_mtime)
                                                   : static_cast<std::int64_t>(std::time(nullptr));
        mail.SizeSaid = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
        std::string failure;
        if (ingester.Process(mail, &failure) == Outcome::Failed)
            std::fprintf(stderr, "statusReceiver: %s: %s\n", file.c_str(), failure.c_str());
        if (progress)
            progress(++handled, total);
    }
    return all;
}

namespace {

// An mbox's lines, one at a time through a small buffer: a line of any
// length costs no more memory than the caller lets it keep.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buffer_(1 << 16) {}

    // Appends the next line (with its "\n") to `to`, at most `keep` bytes of
    // it; `length` is the line's whole length. False at the end.
    bool Next(std::string& to, std::size_t keep, std::size_t most, std::uint64_t& length) {
        length = 0;
        for (;;) {
            if (begin_ == end_ && !Fill())
                return length > 0;
            const char* start = buffer_.data() + begin_;
            const void* newline = std::memchr(start, '\n', end_ - begin_);
            const std::size_t n =
                newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : end_ - begin_;
            const std::size_t take = std::min(n, keep - std::min<std::uint64_t>(keep, length));
            AppendBounded(to, start, take, most);
            length += n;
            begin_ += n;
            consumed_ += n;
            if (newline)
                return true;
        }
    }
    bool Failed() const { return failed_; }
    // The bytes handed out so far: the offset in the file of the next line.
    std::uint64_t Position() const { return consumed_; }

private:
    bool Fill() {
        begin_ = end_ = 0;
        if (done_)
            return false;
        const ssize_t n = ReadSome(fd_, buffer_.data(), buffer_.size());
        if (n <= 0) {
            failed_ = n < 0;
            done_ = true;
            return false;
        }
        end_ = static_cast<std::size_t>(n);
        return true;
    }
    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t consumed_ = 0;
    bool done_ = false, failed_ = false;
};

bool QuotedFrom(std::string_view line) {
    std::size_t quotes = 0;
    while (quotes < line.size() && line[quotes] == '>')
        ++quotes;
    return quotes > 0 && line.substr(quotes, 5) == "From ";
}

// mboxrd: one ">" less before every quoted "From ".
void Unquote(std::string& text) {
    std::size_t out = 0, at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::size_t from = QuotedFrom(std::string_view(text).substr(at, end - at)) ? at + 1 : at;
        std::memmove(text.data() + out, text.data() + from, end - from);
        out += end - from;
        at = end;
    }
    text.resize(out);
}

bool ReadAt(int fd, char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

bool IngestMbox(const std::string& file, Ingester& ingester, std::string* error,
                const ProgressFunction& progress) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        if (fd && S_ISDIR(info.st_mode))
            errno = EISDIR;
        if (error)
            *error = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    LineReader reader(fd.Get());
    const bool seekable = S_ISREG(info.st_mode);
    constexpr std::size_t kSeparatorBytes = 1024;
    std::string separator;
    std::uint64_t length = 0;
    reader.Next(separator, kSeparatorBytes, kSeparatorBytes, length);
    if (separator.rfind("From ", 0) != 0) {
        if (error)
            *error = reader.Failed() ? "cannot read " + file + ": " + std::strerror(errno)
                                     : file + " is not an mbox file (it does not begin with \"From \")";
        return false;
    }
    std::error_code ec;
    const std::string source = "mbox:" + fs::absolute(file, ec).lexically_normal().string();
    const std::int64_t fileTime = SaneArrival(info.st_mtime) ? static_cast<std::int64_t>(info.st_mtime)
                                                             : static_cast<std::int64_t>(std::time(nullptr));
    const std::uint64_t limit = ingester.Limits().MailBytes;
    // A mail may hold the limit and the mbox's blank line after it.
    const std::size_t most = static_cast<std::size_t>(limit) + 2;
    int handled = 0;
    int number = 0;
    while (!separator.empty() && !ingester.StopRequested()) {
        // The mail's lines up to the next separator; of a mail over the
        // limit only the first bytes are kept while the rest is counted.
        IncomingMail mail;
        std::string& raw = mail.Raw;
        std::string next, scratch;
        std::uint64_t size = 0;
        bool cut = false;
        // From a file the mail is measured first and then read in one piece
        // of its own size (or only its first bytes): never held twice.
        const std::uint64_t start = reader.Position();
        std::uint64_t end = start;
        for (bool measured = false; seekable && !measured;) {
            scratch.clear();
            if (!reader.Next(scratch, kSeparatorBytes, kSeparatorBytes, length)) {
                end = reader.Position();
                break;
            }
            if (scratch.rfind("From ", 0) == 0) {
                next = scratch;
                end = reader.Position() - length;
                measured = true;
            } else {
                size += length - (QuotedFrom(scratch) ? 1 : 0);
            }
        }
        if (seekable) {
            cut = size > limit + 1;
            const std::uint64_t want =
                cut ? std::min<std::uint64_t>(end - start, kKeptBytesOfLargeMail + kSeparatorBytes) : end - start;
            raw.resize(static_cast<std::size_t>(want));
            if (!reader.Failed() && !ReadAt(fd.Get(), raw.data(), raw.size(), start)) {
                if (error)
                    *error = "cannot read " + file + ": " + std::strerror(errno);
                return false;
            }
            Unquote(raw);
            if (cut)
                raw.resize(std::min(raw.size(), kKeptBytesOfLargeMail));
        }
        for (; !seekable;) {
            std::string& into = cut ? scratch : raw;
            if (cut)
                scratch.clear();
            const std::size_t lineStart = into.size();
            // Enough of every line to tell a separator.
            const std::size_t keep = cut ? kSeparatorBytes : std::max<std::size_t>(most - raw.size(), 16);
            if (!reader.Next(into, keep, most, length))
                break;
            if (into.compare(lineStart, 5, "From ") == 0) {
                next = into.substr(lineStart, kSeparatorBytes);
                into.resize(lineStart);
                break;
            }
            // mboxrd: one ">" less before every quoted "From ".
            std::size_t quotes = lineStart;
            while (quotes < into.size() && into[quotes] == '>')
                ++quotes;
            const bool quoted = quotes > lineStart && into.compare(quotes, 5, "From ") == 0;
            if (quoted)
                into.erase(lineStart, 1);
            size += length - (quoted ? 1 : 0);
            if (!cut && size > limit + 1) {
                cut = true;
                raw.resize(std::min(raw.size(), kKeptBytesOfLargeMail));
                raw.shrink_to_fit();
            }
        }
        if (reader.Failed()) {
            if (error)
                *error = "cannot read " + file + ": " + std::strerror(errno);
            return false;
        }
        // The blank line that ends every mail of an mbox (the last one too)
        // belongs to the mbox, not to the mail: without it the mail has the
        // bytes, and the digest, it has from a Maildir or over IMAP.
        if (!cut && raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\n\n") == 0)
            raw.pop_back();
        else if (!cut && raw.size() >= 3 && raw.compare(raw.size() - 3, 3, "\n\r\n") == 0)
            raw.resize(raw.size() - 2);
        mail.CutAtLimit = cut;
        mail.SizeSaid = cut ? size : 0;
        mail.Source = source;
        mail.SourceKey = std::to_string(++number);
        mail.Received = fileTime;
        // "From sender Thu Dec 17 11:47:14 2026"
        const std::size_t dateAt = separator.find(' ', 5);
        std::tm tm{};
        if (dateAt != std::string::npos) {
            const char* parsed = ::strptime(separator.c_str() + dateAt + 1, "%a %b %d %H:%M:%S %Y", &tm);
            if (parsed && SaneArrival(static_cast<std::int64_t>(::timegm(&tm))))
                mail.Received = static_cast<std::int64_t>(::timegm(&tm));
        }
        std::string failure;
        if (ingester.Process(mail, &failure) == Outcome::Failed)
            std::fprintf(stderr, "statusReceiver: mail %d of %s: %s\n", number, file.c_str(), failure.c_str());
        if (progress)
            progress(++handled, -1);
        separator = std::move(next);
    }
    return true;
}
