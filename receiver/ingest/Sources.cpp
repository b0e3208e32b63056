#include "receiver/ingest/Sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool ReadFile(const std::string& path, std::uint64_t limit, std::string& bytes, bool& tooLarge) {
    tooLarge = false;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // A mail over the limit is still kept whole: read it, let the check refuse it.
    (void)limit;
    bytes.resize(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return static_cast<std::uint64_t>(in.gcount()) == size;
}

std::int64_t ModificationTime(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_mtime)
                                            : static_cast<std::int64_t>(std::time(nullptr));
}

bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool MakeMaildir(const std::string& folder) {
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
        const std::string path = folder + sub;
        if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST)
            return false;
    }
    return true;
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
    std::vector<fs::path> mails;
    for (const char* sub : {"/new", "/cur"}) {
        for (const auto& entry : fs::directory_iterator(root + sub, ec))
            if (entry.is_regular_file(ec) && entry.path().filename().string().front() != '.')
                mails.push_back(entry.path());
        if (ec) {
            if (error)
                *error = "cannot list " + root + sub + ": " + ec.message();
            return false;
        }
    }
    std::sort(mails.begin(), mails.end());
    int handled = 0;
    const int total = static_cast<int>(mails.size());
    for (const fs::path& path : mails) {
        if (ingester.StopRequested())
            break;
        const std::string name = path.filename().string();
        const std::string unique = name.substr(0, name.find(':'));
        IncomingMail mail;
        mail.Source = "maildir:" + root;
        mail.SourceKey = unique;
        // Delivery time: the Maildir name begins with it.
        char* end = nullptr;
        const long long stamp = std::strtoll(unique.c_str(), &end, 10);
        mail.Received = end != unique.c_str() && *end == '.' && stamp > 0 ? stamp : ModificationTime(path.string());
        bool tooLarge = false;
        if (!ReadFile(path.string(), 0, mail.Raw, tooLarge)) {
            std::fprintf(stderr, "statusReceiver: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            continue; // gone meanwhile (another run took it) or unreadable: left alone
        }
        std::string failure;
        const Outcome outcome = ingester.Process(mail, &failure);
        if (outcome == Outcome::Failed) {
            std::fprintf(stderr, "statusReceiver: %s left in place: %s\n", path.c_str(), failure.c_str());
        } else {
            KillPoint("before-move");
            const bool rejected = (outcome == Outcome::Rejected || outcome == Outcome::AlreadyHandledRejected);
            const std::string target = root + (rejected ? "/.Rejected/cur/" : "/.Processed/cur/") +
                                       (name.find(':') == std::string::npos ? name + ":2," : name);
            if (::rename(path.c_str(), target.c_str()) != 0 || !SyncFolder(path.parent_path().string()) ||
                !SyncFolder(fs::path(target).parent_path().string()))
                std::fprintf(stderr, "statusReceiver: cannot move %s on: %s\n", path.c_str(), std::strerror(errno));
        }
        if (progress)
            progress(++handled, total);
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
        mail.Received = ModificationTime(file);
        bool tooLarge = false;
        if (!ReadFile(file, 0, mail.Raw, tooLarge)) {
            if (error)
                *error = "cannot read " + file + ": " + std::strerror(errno);
            all = false;
            continue;
        }
        std::string failure;
        if (ingester.Process(mail, &failure) == Outcome::Failed)
            std::fprintf(stderr, "statusReceiver: %s: %s\n", file.c_str(), failure.c_str());
        if (progress)
            progress(++handled, total);
    }
    return all;
}

bool IngestMbox(const std::string& file, Ingester& ingester, std::string* error,
                const ProgressFunction& progress) {
    std::string bytes;
    bool tooLarge = false;
    if (!ReadFile(file, 0, bytes, tooLarge)) {
        if (error)
            *error = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    if (bytes.rfind("From ", 0) != 0) {
        if (error)
            *error = file + " is not an mbox file (it does not begin with \"From \")";
        return false;
    }
    std::error_code ec;
    const std::string source = "mbox:" + fs::absolute(file, ec).lexically_normal().string();
    const std::int64_t fileTime = ModificationTime(file);
    int handled = 0;
    std::size_t position = 0;
    int number = 0;
    while (position < bytes.size() && !ingester.StopRequested()) {
        // The separator line, then the mail up to the next "\nFrom ".
        const std::size_t lineEnd = bytes.find('\n', position);
        if (lineEnd == std::string::npos)
            break;
        const std::string separator = bytes.substr(position, lineEnd - position);
        std::size_t next = bytes.find("\nFrom ", lineEnd);
        const std::size_t bodyEnd = next == std::string::npos ? bytes.size() : next + 1;
        std::string raw = bytes.substr(lineEnd + 1, bodyEnd - lineEnd - 1);
        // The blank line that ends every mail of an mbox (the last one too)
        // belongs to the mbox, not to the mail: without it the mail has the
        // bytes, and the digest, it has from a Maildir or over IMAP.
        if (raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\n\n") == 0)
            raw.pop_back();
        else if (raw.size() >= 3 && raw.compare(raw.size() - 3, 3, "\n\r\n") == 0)
            raw.resize(raw.size() - 2);
        // mboxrd: one ">" less before every quoted "From ".
        std::string unquoted;
        unquoted.reserve(raw.size());
        std::size_t at = 0;
        while (at < raw.size()) {
            std::size_t end = raw.find('\n', at);
            end = end == std::string::npos ? raw.size() : end + 1;
            std::string_view line(raw.data() + at, end - at);
            std::size_t quotes = 0;
            while (quotes < line.size() && line[quotes] == '>')
                ++quotes;
            if (quotes > 0 && line.substr(quotes, 5) == "From ")
                line.remove_prefix(1);
            unquoted += line;
            at = end;
        }
        IncomingMail mail;
        mail.Source = source;
        mail.SourceKey = std::to_string(++number);
        mail.Received = fileTime;
        // "From sender Thu Dec 17 11:47:14 2026"
        const std::size_t dateAt = separator.find(' ', 5);
        std::tm tm{};
        if (dateAt != std::string::npos) {
            const char* parsed = ::strptime(separator.c_str() + dateAt + 1, "%a %b %d %H:%M:%S %Y", &tm);
            if (parsed)
                mail.Received = static_cast<std::int64_t>(::timegm(&tm));
        }
        mail.Raw = std::move(unquoted);
        std::string failure;
        if (ingester.Process(mail, &failure) == Outcome::Failed)
            std::fprintf(stderr, "statusReceiver: mail %d of %s: %s\n", number, file.c_str(), failure.c_str());
        if (progress)
            progress(++handled, -1);
        position = bodyEnd;
    }
    return true;
}
