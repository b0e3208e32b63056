#include "receiver/store/Store.h"

#include "platform/Text.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <openssl/evp.h>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kTemporaryTail = ".filing";

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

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

// Makes every missing folder of `folder`, flushing each parent so that the
// new name survives a crash.
bool MakeFolders(const std::string& folder, std::string* error) {
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return true;
    const fs::path path(folder);
    if (path.has_parent_path() && path.parent_path() != path &&
        !MakeFolders(path.parent_path().string(), error))
        return false;
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        if (error)
            *error = ErrnoText("cannot create the folder " + folder);
        return false;
    }
    return path.has_parent_path() ? SyncFolder(path.parent_path().string(), error) : true;
}

bool SameContent(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec)
        return false;
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    char ba[65536], bb[65536];
    while (same) {
        const std::size_t na = std::fread(ba, 1, sizeof ba, fa);
        const std::size_t nb = std::fread(bb, 1, sizeof bb, fb);
        same = na == nb && std::memcmp(ba, bb, na) == 0;
        if (na == 0)
            break;
    }
    if (fa)
        std::fclose(fa);
    if (fb)
        std::fclose(fb);
    return same;
}

// Creates `path` exclusively and fills it by `fill`, flushed.
template <typename Fill>
bool WriteNew(const std::string& path, Fill fill, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        if (error)
            *error = ErrnoText("cannot create " + path);
        return false;
    }
    const bool ok = fill(fd) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!ok) {
        errno = savedErrno;
        if (error)
            *error = ErrnoText("cannot write " + path);
        ::unlink(path.c_str());
    }
    return ok;
}

} // namespace

std::string SafePathPart(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        out += keep ? c : '_';
        if (out.size() == 64)
            break;
    }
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
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
        stem[3] >= '0' && stem[3] <= '9')
        reserved = true;
    if (reserved)
        out = "_" + out.substr(0, 63);
    return out;
}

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
    if (out.empty())
        return "%";
    if (out.size() <= kMaximum)
        return out;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(serial.data(), serial.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    std::size_t cut = kMaximum - 2 - 32;
    // Not inside a %XX.
    while (cut > 0 && (out[cut - 1] == '%' || (cut >= 2 && out[cut - 2] == '%')))
        --cut;
    out.resize(cut);
    out += "%%";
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

std::string UtcStamp(std::int64_t unixTime) {
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

std::string ArchiveName(const std::string& serial, std::int64_t received, const std::string& rawSha256Hex) {
    return UtcDate(received) + "/" +
           SafePathPart(serial.substr(0, 24) + "_" + UtcStamp(received) + "_" + rawSha256Hex.substr(0, 16));
}

bool Store::Prepare(std::string* error) {
    return MakeFolders(root_, error) && MakeFolders(SpoolFolder(), error) &&
           MakeFolders(root_ + "/rejected", error);
}

bool Store::Place(const std::string& relative, const std::string& temporary, std::string* error) {
    const std::string target = Path(relative);
    // link() refuses an existing target, so nothing is ever replaced.
    if (::link(temporary.c_str(), target.c_str()) != 0) {
        const int savedErrno = errno;
        if (savedErrno == EEXIST && SameContent(temporary, target)) {
            ::unlink(temporary.c_str());
            return SyncFolder(fs::path(target).parent_path().string(), error);
        }
        errno = savedErrno;
        if (error)
            *error = savedErrno == EEXIST ? "a different file is already stored as " + target
                                          : ErrnoText("cannot file " + target);
        ::unlink(temporary.c_str());
        return false;
    }
    ::unlink(temporary.c_str());
    return SyncFolder(fs::path(target).parent_path().string(), error);
}

bool Store::FileBytes(const std::string& relative, std::string_view bytes, std::string* error) {
    const std::string target = Path(relative);
    if (!MakeFolders(fs::path(target).parent_path().string(), error))
        return false;
    const std::string temporary = target + kTemporaryTail;
    ::unlink(temporary.c_str()); // left by a run that stopped before its rename
    if (!WriteNew(temporary, [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); }, error))
        return false;
    return Place(relative, temporary, error);
}

bool Store::FileCopy(const std::string& relative, const std::string& source, std::string* error) {
    const std::string target = Path(relative);
    if (!MakeFolders(fs::path(target).parent_path().string(), error))
        return false;
    const std::string temporary = target + kTemporaryTail;
    ::unlink(temporary.c_str());
    auto copy = [&](int fd) {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return false;
        char buffer[65536];
        bool ok = true;
        while (ok) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            ok = WriteAll(fd, buffer, static_cast<std::size_t>(n));
        }
        ::close(in);
        return ok;
    };
    if (!WriteNew(temporary, copy, error))
        return false;
    return Place(relative, temporary, error);
}

bool Store::Spool(const std::string& name, std::string_view bytes, std::string* error) {
    const std::string path = SpoolFolder() + "/" + name;
    ::unlink(path.c_str());
    return WriteNew(path, [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); }, error);
}

int Store::Sweep(std::int64_t minimumAgeSeconds) {
    int removed = 0;
    std::error_code ec;
    auto old = [&](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 &&
               static_cast<std::int64_t>(std::time(nullptr)) - info.st_mtime >= minimumAgeSeconds;
    };
    for (const auto& entry : fs::directory_iterator(SpoolFolder(), ec)) {
        if (entry.is_regular_file(ec) && old(entry.path()) && fs::remove(entry.path(), ec))
            ++removed;
    }
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        if (it->is_regular_file(ec) && name.size() > std::strlen(kTemporaryTail) &&
            name.ends_with(kTemporaryTail) && old(it->path()) && fs::remove(it->path(), ec))
            ++removed;
    }
    return removed;
}
