#include "receiver/ingest/ImapSource.h"

#include <curl/curl.h>

#include <charconv>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

namespace {

constexpr std::uint64_t kImapNumberMax = 4294967295; // RFC 3501's nz-number

// A number from the server's answer, or false for one that does not fit
// (a server may send any digits).
bool ServerNumber(const std::string& digits, std::uint64_t max, std::uint64_t& value) {
    const char* end = digits.data() + digits.size();
    const auto [stop, problem] = std::from_chars(digits.data(), end, value);
    return problem == std::errc() && stop == end && value <= max;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

// Where a request's answer goes: never more than `Limit` bytes are kept
// (the first chunk past it included); past that the transfer is ended
// from here, whatever the server announced or goes on sending.
struct Sink {
    std::string* Out = nullptr;
    std::uint64_t Limit = 0;
    bool Over = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<Sink*>(target);
    sink->Out->append(data, size * count);
    if (sink->Out->size() > sink->Limit) {
        sink->Over = true;
        return 0;
    }
    return size * count;
}

struct Listed {
    std::int64_t Uid = 0;
    std::uint64_t Size = 0;
    std::int64_t Arrived = 0;
};

// "17-Dec-2026 11:47:14 +0000" as Unix time.
std::int64_t InternalDate(const std::string& text) {
    std::tm tm{};
    const char* rest = ::strptime(text.c_str(), "%d-%b-%Y %H:%M:%S", &tm);
    if (!rest)
        return static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t t = static_cast<std::int64_t>(::timegm(&tm));
    int sign = 1, hh = 0, mm = 0;
    if (std::sscanf(rest, " %*[+]%2d%2d", &hh, &mm) == 2) {
        sign = 1;
    } else if (std::sscanf(rest, " -%2d%2d", &hh, &mm) == 2) {
        sign = -1;
    }
    return t - sign * (hh * 3600 + mm * 60);
}

class Imap {
public:
    // A fresh easy handle per request (libcurl counts the untagged answers
    // of custom commands against a limit that grows over a reused handle),
    // one connection for all of them through the share.
    Imap(const ImapSettings& settings, std::string base, std::string folder)
        : settings_(settings), base_(std::move(base)), folder_(std::move(folder)), share_(curl_share_init()) {
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Imap() {
        if (curl_)
            curl_easy_cleanup(curl_);
        curl_share_cleanup(share_);
    }

    // Runs one request; the untagged answer (or the fetched mail) in *out,
    // at most `limit` bytes of it (*over tells that the server sent more;
    // the request then failed). libcurl itself ends a command whose
    // untagged answer passes 300 kB.
    bool Perform(const std::string& path, const std::string& command, std::string* out, std::string* error,
                 std::uint64_t limit = UINT64_MAX, bool* over = nullptr) {
        out->clear();
        Sink sink{out, limit};
        if (curl_)
            curl_easy_cleanup(curl_);
        curl_ = curl_easy_init();
        curl_easy_setopt(curl_, CURLOPT_SHARE, share_);
        const std::string url = base_ + "/" + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "imaps");
        curl_easy_setopt(curl_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings_.CaFile.empty())
            curl_easy_setopt(curl_, CURLOPT_CAINFO, settings_.CaFile.c_str());
        curl_easy_setopt(curl_, CURLOPT_USERNAME, settings_.User.c_str());
        curl_easy_setopt(curl_, CURLOPT_PASSWORD, settings_.Password.c_str());
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 600L);
        // A server that stops sending, before its answer or in the middle of
        // a mail, fails the request after this long, not after the whole 600 s.
        curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, settings_.StallSeconds);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, settings_.StallSeconds);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
        if (!command.empty())
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, command.c_str());
        char detail[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, detail);
        const CURLcode code = curl_easy_perform(curl_);
        last_ = code;
        if (over)
            *over = sink.Over;
        if (code != CURLE_OK) {
            if (error)
                *error = std::string(command.empty() ? "FETCH" : command.substr(0, command.find(' ', 4))) +
                         " failed: " +
                         (sink.Over ? "the server answered more than " + std::to_string(limit) + " bytes"
                                    : std::string(detail[0] ? detail : curl_easy_strerror(code)));
            return false;
        }
        return true;
    }

    const std::string& Folder() const { return folder_; }
    CURLcode Last() const { return last_; }

private:
    const ImapSettings& settings_;
    std::string base_;
    std::string folder_;
    CURLSH* share_;
    CURL* curl_ = nullptr;
    CURLcode last_ = CURLE_OK;
};

std::string Quoted(const std::string& mailbox) {
    std::string out = "\"";
    for (char c : mailbox) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

bool IngestImap(const ImapSettings& settings, Ingester& ingester, Index& index, const ReceiverLimits& limits,
                std::string* error, const ProgressFunction& progress) {
    static CurlGlobal global;
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        return false;
    };
    // imaps://HOST[:PORT]/FOLDER; plain imap:// is refused: the password
    // and the mails travel over TLS only.
    static const std::regex kUrl(R"(^imaps://([A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?/([A-Za-z0-9._\-/]+)$)");
    std::smatch match;
    if (!std::regex_match(settings.Url, match, kUrl))
        return fail("--imap needs imaps://HOST[:PORT]/FOLDER (a folder name of letters, digits, \".\", \"_\", \"-\", \"/\"), not \"" +
                    settings.Url + "\"");
    const std::string base = "imaps://" + match[1].str() + match[2].str();
    const std::string folder = match[3].str();
    Imap imap(settings, base, folder);
    std::string answer, why;

    if (!imap.Perform("", "STATUS " + Quoted(folder) + " (UIDVALIDITY)", &answer, &why))
        return fail(why);
    static const std::regex kValidity(R"(UIDVALIDITY ([0-9]+))");
    std::smatch validity;
    if (!std::regex_search(answer, validity, kValidity))
        return fail("the server named no UIDVALIDITY for " + folder);
    std::string uidValidity = validity[1].str();
    std::uint64_t number = 0;
    if (!ServerNumber(uidValidity, kImapNumberMax, number))
        return fail("the server named an impossible UIDVALIDITY for " + folder + " (" + uidValidity.substr(0, 40) + ")");
    std::string capabilities;
    if (!imap.Perform("", "CAPABILITY", &capabilities, &why))
        return fail(why);
    const bool canMove = capabilities.find(" MOVE") != std::string::npos;
    for (const std::string& target : {settings.ProcessedFolder, settings.RejectedFolder}) {
        std::string ignored;
        imap.Perform("", "CREATE " + Quoted(target), &ignored, nullptr); // fails when it exists
    }

    // Every command below names the UIDVALIDITY: curl refuses to go on when
    // the folder's has changed.
    std::string selected = folder + ";UIDVALIDITY=" + uidValidity;
    // Asked when a command on the folder failed: whether the server still
    // answers and the folder is the one listed. Empty when so; otherwise
    // what ends the run, naming the failure that really happened.
    auto CannotGoOn = [&](const std::string& failed) -> std::string {
        std::string now, why2;
        if (!imap.Perform("", "STATUS " + Quoted(folder) + " (UIDVALIDITY)", &now, &why2))
            return failed + "; then " + why2 + ": the mails not yet read stay in " + folder + " for the next run";
        std::smatch found;
        if (!std::regex_search(now, found, kValidity))
            return failed + "; then the server named no UIDVALIDITY for " + folder;
        if (found[1].str() != uidValidity)
            return "the UIDVALIDITY of " + folder + " changed during the run (from " + uidValidity + " to " +
                   found[1].str() + ": the folder was made anew); the run stops, the next one reads it afresh";
        return "";
    };

    // The UIDs, then their sizes and arrival times a hundred at a time:
    // libcurl caps what one command may answer.
    // Nothing is read yet: a folder whose UIDVALIDITY is no longer the one
    // STATUS named a moment ago (made anew meanwhile, or one that the server
    // was still setting up in another session) is listed under its new one.
    for (int attempt = 0;; ++attempt) {
        if (imap.Perform(selected, "UID SEARCH ALL", &answer, &why))
            break;
        std::string now, ignored;
        std::smatch found;
        if (attempt < 2 && imap.Perform("", "STATUS " + Quoted(folder) + " (UIDVALIDITY)", &now, &ignored) &&
            std::regex_search(now, found, kValidity) && found[1].str() != uidValidity &&
            ServerNumber(found[1].str(), kImapNumberMax, number)) {
            std::fprintf(stderr, "statusReceiver: the UIDVALIDITY of %s changed before its listing (from %s to %s)\n",
                         folder.c_str(), uidValidity.c_str(), found[1].str().c_str());
            uidValidity = found[1].str();
            selected = folder + ";UIDVALIDITY=" + uidValidity;
            continue;
        }
        const std::string stop = CannotGoOn(why);
        return fail(stop.empty() ? why : stop);
    }
    std::vector<std::string> uids;
    {
        static const std::regex kSearch(R"(\* SEARCH([0-9 ]*))");
        std::smatch found;
        if (std::regex_search(answer, found, kSearch)) {
            std::istringstream words(found[1].str());
            for (std::string uid; words >> uid;)
                uids.push_back(uid);
        }
    }
    std::vector<Listed> mails;
    static const std::regex kLine(R"(\* [0-9]+ FETCH \(([^\r\n]*)\))");
    for (std::size_t first = 0; first < uids.size(); first += 100) {
        std::string set;
        for (std::size_t i = first; i < uids.size() && i < first + 100; ++i)
            set += (set.empty() ? "" : ",") + uids[i];
        if (!imap.Perform(selected, "UID FETCH " + set + " (UID RFC822.SIZE INTERNALDATE)", &answer, &why)) {
            const std::string stop = CannotGoOn(why);
            return fail(stop.empty() ? why : stop);
        }
        for (auto it = std::sregex_iterator(answer.begin(), answer.end(), kLine); it != std::sregex_iterator(); ++it) {
            const std::string items = (*it)[1].str();
            std::smatch uid, size, date;
            if (!std::regex_search(items, uid, std::regex(R"(UID ([0-9]+))")) ||
                !std::regex_search(items, size, std::regex(R"(RFC822\.SIZE ([0-9]+))")))
                continue;
            Listed listed;
            std::uint64_t uidNumber = 0, sizeNumber = 0;
            if (!ServerNumber(uid[1].str(), kImapNumberMax, uidNumber) ||
                !ServerNumber(size[1].str(), UINT64_MAX, sizeNumber))
                return fail("the server listed an impossible UID or size in " + folder + " (" +
                            items.substr(0, 120) + "): the mails stay there");
            listed.Uid = static_cast<std::int64_t>(uidNumber);
            listed.Size = sizeNumber;
            listed.Arrived = std::regex_search(items, date, std::regex(R"(INTERNALDATE \"([^\"]+)\")"))
                                 ? InternalDate(date[1].str())
                                 : static_cast<std::int64_t>(std::time(nullptr));
            mails.push_back(listed);
        }
    }

    const std::string source = "imap:" + base + "/" + folder;
    int handled = 0;
    bool allMoved = true;
    const int total = static_cast<int>(mails.size());
    for (const Listed& listed : mails) {
        if (ingester.StopRequested())
            break;
        IncomingMail mail;
        mail.Source = source;
        mail.SourceKey = uidValidity + ":" + std::to_string(listed.Uid);
        mail.Received = listed.Arrived;
        mail.UidValidity = std::stoll(uidValidity);
        mail.Uid = listed.Uid;
        if (!index.TryClaim(source, listed.Uid))
            continue; // another run has it
        struct Claim {
            Index& index;
            const std::string& source;
            std::int64_t uid;
            ~Claim() {
                try {
                    index.Release(source, uid);
                } catch (...) {
                    // The lock ends with the connection in any case.
                }
            }
        } claim{index, source, listed.Uid};
        Outcome outcome;
        std::string failure;
        const std::string uid = std::to_string(listed.Uid);
        if (listed.Size > limits.MailBytes) {
            outcome = ingester.RejectUnfetched(mail, listed.Size, &failure);
        } else {
            // The size listed is the server's word only: the fetch stops at
            // the limit on the bytes that came, and such a mail is refused as
            // too large with what came so far.
            bool over = false, gone = false, fetched = false;
            for (int attempt = 0; attempt < 2 && !fetched && !over && !gone; ++attempt) {
                fetched = imap.Perform(selected + "/;UID=" + uid, "", &mail.Raw, &why, limits.MailBytes, &over);
                if (fetched || over)
                    break;
                const CURLcode code = imap.Last();
                const std::string stop = CannotGoOn(why);
                if (!stop.empty())
                    return fail(stop);
                // Another run may have moved the mail on meanwhile (its
                // notice of that may also upset this FETCH). Otherwise it
                // is asked for once more, unless the server let it wait.
                std::string search, ignored;
                gone = imap.Perform(selected, "UID SEARCH UID " + uid, &search, &ignored) &&
                       !std::regex_search(search, std::regex("\\* SEARCH [0-9]"));
                if (code == CURLE_OPERATION_TIMEDOUT)
                    break;
            }
            if (gone)
                continue;
            if (!fetched && !over) {
                // A mail broken off, cut short or never answered is never
                // taken for the whole mail: it stays where it is.
                std::fprintf(stderr, "statusReceiver: UID %s left in place in %s: %s\n", uid.c_str(), folder.c_str(),
                             why.c_str());
                allMoved = false;
                continue;
            }
            mail.CutAtLimit = over;
            outcome = ingester.Process(mail, &failure);
        }
        if (outcome == Outcome::Failed) {
            std::fprintf(stderr, "statusReceiver: UID %lld left in place: %s\n",
                         static_cast<long long>(listed.Uid), failure.c_str());
            allMoved = false;
        } else {
            KillPoint("before-move");
            const bool rejected = outcome == Outcome::Rejected || outcome == Outcome::AlreadyHandledRejected;
            const std::string target = Quoted(rejected ? settings.RejectedFolder : settings.ProcessedFolder);
            std::string ignored;
            const bool moved =
                canMove ? imap.Perform(selected, "UID MOVE " + uid + " " + target, &ignored, &why)
                        : imap.Perform(selected, "UID COPY " + uid + " " + target, &ignored, &why) &&
                              imap.Perform(selected, "UID STORE " + uid + " +FLAGS.SILENT (\\Deleted)", &ignored, &why) &&
                              imap.Perform(selected, capabilities.find("UIDPLUS") != std::string::npos
                                                         ? "UID EXPUNGE " + uid : "EXPUNGE",
                                           &ignored, &why);
            if (!moved) {
                std::fprintf(stderr, "statusReceiver: UID %s not moved on: %s\n", uid.c_str(), why.c_str());
                const std::string stop = CannotGoOn(why);
                if (!stop.empty())
                    return fail(stop);
                allMoved = false;
            }
        }
        if (progress)
            progress(++handled, total);
    }
    if (!allMoved)
        return fail("some mails stay in " + folder + " for the next run");
    return true;
}
