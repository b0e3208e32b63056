// The page as the service team meets it: the real statusReceiver serving a
// seeded index on loopback (SQLite and PostgreSQL), spoken to over HTTP and
// driven in headless Chromium.

#include "receiver/store/Index.h"
#include "receiver/ingest/Ingest.h"
#include "receiver/mail/ZipCheck.h"
#include "receiver/store/Store.h"
#include "receiver/watch/Watch.h"

#include "Postgres.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"

#include "receiver/web/Forms.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <Poco/Data/Statement.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace receivertest;

namespace {

const std::string kProgram = std::string(EMAILCLIENT_BINARY_DIR) + "/receiver/statusReceiver";
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
const std::string kPassword = "correct horse battery";
const std::string kScriptCustomer = "<script>alert(1)</script>";
const std::string kOddLine = "Press \"A\" \\ 1";
const std::string kMetricsToken = "metrics-token-0123456789abcdef";

// statusReceiver serve, started on a free port and stopped with SIGTERM.
class Server {
public:
    Server(const std::vector<std::string>& arguments, const std::string& log) {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kProgram.c_str()));
            for (const std::string& a : arguments)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(kProgram.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = ::fdopen(out[0], "r");
        char line[512];
        if (!std::fgets(line, sizeof line, output_))
            return; // it ended; Port() stays 0
        const std::string text = line;
        Url = text.substr(text.find("http"));
        while (!Url.empty() && (Url.back() == '\n' || Url.back() == '\r'))
            Url.pop_back();
        Port = std::stoi(Url.substr(Url.rfind(':') + 1));
    }
    ~Server() {
        if (pid_ > 0)
            Stop();
        if (output_)
            std::fclose(output_);
    }
    // The exit code after SIGTERM.
    int Stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The CPU seconds the server has used so far (user and system).
    double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long long ticks = 0;
        // After the name: state is field 3; utime and stime are 14 and 15.
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stoll(field);
        return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    int Port = 0;
    std::string Url;

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

struct HttpReply {
    int Status = 0;
    std::string Reason;
    std::string Body;
    std::map<std::string, std::string> Headers;
    std::vector<std::string> SetCookies;
    std::string Header(const std::string& name) const {
        const auto it = Headers.find(name);
        return it == Headers.end() ? "" : it->second;
    }
};

HttpReply Exchange(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& path,
                   const std::string& cookie, const std::string& form,
                   const std::map<std::string, std::string>& headers) {
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!cookie.empty())
        request.set("Cookie", cookie);
    for (const auto& [name, value] : headers)
        request.set(name, value);
    if (method == "POST") {
        request.setContentType("application/x-www-form-urlencoded");
        request.setContentLength(static_cast<std::streamsize>(form.size()));
    }
    session.sendRequest(request) << form;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpReply reply;
    reply.Status = static_cast<int>(response.getStatus());
    reply.Reason = response.getReason();
    Poco::StreamCopier::copyToString(in, reply.Body);
    for (const auto& [name, value] : response) {
        if (Poco::icompare(name, "Set-Cookie") == 0)
            reply.SetCookies.push_back(value);
        else
            reply.Headers[name] = value;
    }
    return reply;
}

std::string Between(const std::string& text, const std::string& before, const std::string& after) {
    const std::size_t a = text.find(before);
    if (a == std::string::npos)
        return "";
    const std::size_t b = text.find(after, a + before.size());
    return b == std::string::npos ? "" : text.substr(a + before.size(), b - a - before.size());
}

// The value of a cookie among Set-Cookie headers ("" when not set).
std::string CookieValue(const std::vector<std::string>& setCookies, const std::string& name) {
    for (const std::string& c : setCookies)
        if (c.rfind(name + "=", 0) == 0)
            return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    return "";
}

std::string SetCookieOf(const std::vector<std::string>& setCookies, const std::string& name) {
    for (const std::string& c : setCookies)
        if (c.rfind(name + "=", 0) == 0)
            return c;
    return "";
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One request as raw bytes on its own connection; everything the server
// sent until it closed (or 30 s passed).
std::string RawExchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "";
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find("\r\n"));
}
// A browser at the login form, each request on a connection of its own
// (from a loopback address of its own when given): its login form's token,
// and the device cookie a login gave it.
class Browser {
public:
    Browser(int port, const std::string& from = "127.0.0.1") : port_(port), from_(from) {
        loginToken_ = CookieValue(Send("GET", "", "").SetCookies, "sr_login");
    }
    HttpReply Try(const std::string& user, const std::string& password) {
        std::string cookie = "sr_login=" + loginToken_;
        if (!Device.empty())
            cookie += "; sr_device=" + Device;
        std::string form = "csrf=" + loginToken_ + "&user=" + user + "&password=";
        for (unsigned char c : password) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            form += hex;
        }
        HttpReply r = Send("POST", cookie, form);
        if (const std::string device = CookieValue(r.SetCookies, "sr_device"); !device.empty())
            Device = device;
        return r;
    }
    // The wait a 429 told, in seconds.
    static int Wait(const HttpReply& r) { return r.Status == 429 ? std::stoi(r.Header("Retry-After")) : 0; }
    std::string Device;

private:
    HttpReply Send(const std::string& method, const std::string& cookie, const std::string& form) {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
        socket.impl()->bind(Poco::Net::SocketAddress(from_, 0), false);
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port_)));
        Poco::Net::HTTPClientSession session(socket);
        session.setTimeout(Poco::Timespan(60, 0));
        return Exchange(session, method, "/login", cookie, form, {{"Connection", "close"}});
    }
    int port_;
    std::string from_;
    std::string loginToken_;
};

class WebTest : public ::testing::TestWithParam<std::string> {
protected:
    WebTest() {
        if (GetParam() == "sqlite") {
            db_ = dir_.Path("store") + "/index.sqlite";
        } else {
            postgres_ = std::make_unique<Postgres>();
            db_ = postgres_->NewDatabase("web");
        }
        fs::create_directories(dir_.Path("store"));
        Seed();
        dir_.Write("password", kPassword + "\n");
        dir_.Write("metrics-token", kMetricsToken + "\n");
        const auto added = test::RunCommand(Command("user add anna --password-file " + test::Quote(dir_.Path("password"))));
        EXPECT_EQ(added.ExitCode, 0) << added.Output;
    }

    std::string Command(const std::string& arguments) const {
        return test::Quote(kProgram) + " " + arguments + " --store " + test::Quote(dir_.Path("store")) + " --db " +
               test::Quote(db_) + " --config /dev/null </dev/null";
    }

    std::vector<std::string> ServeArguments(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> a = {"serve", "--listen", "127.0.0.1:0", "--store", dir_.Path("store"), "--db", db_,
                                      "--config", "/dev/null"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    void Start(const std::vector<std::string>& extra = {"--metrics-token-file"}) {
        std::vector<std::string> arguments = extra;
        if (!arguments.empty() && arguments.back() == "--metrics-token-file")
            arguments.push_back(dir_.Path("metrics-token"));
        server_ = std::make_unique<Server>(ServeArguments(arguments), dir_.Path("server.log"));
        ASSERT_GT(server_->Port, 0) << dir_.Read("server.log");
        session_ = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", static_cast<Poco::UInt16>(server_->Port));
        session_->setTimeout(Poco::Timespan(60, 0));
    }

    HttpReply Get(const std::string& path, const std::string& cookie = "",
                  const std::map<std::string, std::string>& headers = {}) {
        return Exchange(*session_, "GET", path, cookie, "", headers);
    }
    HttpReply Post(const std::string& path, const std::string& cookie, const std::string& form) {
        return Exchange(*session_, "POST", path, cookie, form, {});
    }

    // Logs in; the Cookie header of the session.
    std::string LogIn(const std::string& user = "anna", const std::string& password = kPassword) {
        const HttpReply form = Get("/login");
        const std::string loginCookie = CookieValue(form.SetCookies, "sr_login");
        const std::string csrf = Between(form.Body, "name=\"csrf\" value=\"", "\"");
        const HttpReply r = Post("/login", "sr_login=" + loginCookie,
                                 "csrf=" + csrf + "&user=" + user + "&password=" + UrlEncode(password));
        EXPECT_EQ(r.Status, 303) << r.Body;
        EXPECT_EQ(r.Header("Location"), "/");
        const std::string token = CookieValue(r.SetCookies, "sr_session");
        EXPECT_EQ(token.size(), 64u);
        return "sr_session=" + token;
    }

    static std::string UrlEncode(const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c))
                out += static_cast<char>(c);
            else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    }

    std::int64_t Accept(const std::string& serial, const std::string& customer, const std::string& line,
                        std::int64_t at, std::int64_t size, const std::string& zip = "",
                        const std::string& disk = "DISK-A", const std::string& storedPath = "") {
        ++mails_;
        TransmissionRecord r;
        r.Received = at;
        r.MailDate = "Thu, 17 Dec 2026 11:47:12 +0000";
        r.Source = "test:";
        r.SourceKey = serial + "-" + std::to_string(mails_);
        r.RawSha256 = Sha256Hex("raw-" + std::to_string(mails_));
        r.ZipSha256 = Sha256Hex("zip-" + std::to_string(mails_));
        r.RawSize = size + 2000;
        r.ZipSize = zip.empty() ? size : static_cast<std::int64_t>(zip.size());
        r.Entries = zip.empty() ? 3 : 2;
        r.Serial = serial;
        r.InfoJson = "{}";
        r.Status = "accepted";
        r.StoredPath = storedPath;
        if (!zip.empty()) {
            r.StoredPath = SafePathPart(customer) + "/" + SafePathPart(serial) + "/" + UtcDate(at) + "/" +
                           SafePathPart(serial) + "_" + UtcStamp(at) + "_" + std::to_string(mails_) + ".zip";
            std::string error;
            EXPECT_TRUE(Store(dir_.Path("store")).FileBytes(r.StoredPath, zip, &error)) << error;
        }
        InfoBlockValues v;
        v[InfoKey::Customer] = customer;
        v[InfoKey::LineName] = line;
        v[InfoKey::LineSerial] = serial;
        v[InfoKey::CtpType] = "CTP 800";
        v[InfoKey::ClientVersion] = "4.2.0.1";
        v[InfoKey::DiskSerial] = disk;
        v[InfoKey::TeamviewerId] = "123";
        return index_->Record(r, &v);
    }

    void Seed() {
        index_ = Index::Open(db_);
        now_ = std::time(nullptr);
        // UP-1: daily for 40 days, the last an hour ago with its archive
        // filed; its PC's disk was replaced on the last day.
        for (int d = 0; d < 39; ++d)
            Accept("UP-1", "Alpha Druck", "Line 1", now_ - (39 - d) * kDay - kHour, 10000 + d * 500);
        zip_ = MakeZip({{"logs/", "", false}, {"logs/machine.log", std::string(5000, 'x') + "end\n"},
                        {"params/exposer.exp", "[EXPOSER]\nSerial=UP-1\n"}});
        archiveId_ = Accept("UP-1", "Alpha Druck", "Line 1", now_ - kHour, 0, zip_, "DISK-B");
        // Rows whose stored path would lead out of the store.
        dir_.Write("outside.zip", "secret outside the store");
        fs::create_directories(dir_.Path("store") + "/evil");
        fs::create_symlink(dir_.Path("outside.zip"), dir_.Path("store") + "/evil/link.zip");
        for (const std::string& path : {std::string("../outside.zip"), dir_.Path("outside.zip"), std::string("evil/link.zip")})
            evilIds_.push_back(Accept("UP-1", "Alpha Druck", "Line 1", now_ - 10 * kDay - kHour, 1, "", "DISK-A", path));
        Accept("LATE-2", "Alpha Druck", "Line 2", now_ - 30 * kHour, 20000);
        Accept("SILENT-3", kScriptCustomer, kOddLine, now_ - 5 * kDay, 30000);
        Accept("PAUSED-4", "Beta", "Line 1", now_ - 4 * kDay, 40000);
        std::string error;
        EXPECT_TRUE(SetMachineWatch(*index_, "PAUSED-4", {std::nullopt, std::nullopt, now_ + 2 * kDay}, error)) << error;
        ImportResult imported;
        EXPECT_TRUE(ImportMachines(*index_, "NEVER-5,Beta,Line 9\n", now_, imported, error)) << error;
        // A rejected mail, kept whole.
        rawMail_ = "From: someone@example.com\r\nSubject: <b>hello</b>\r\n\r\nnot ours\r\n";
        TransmissionRecord r;
        r.Received = now_ - 2 * kHour;
        r.Source = "test:";
        r.SourceKey = "rejected-1";
        r.RawSha256 = Sha256Hex(rawMail_);
        r.RawSize = static_cast<std::int64_t>(rawMail_.size());
        r.Status = "rejected";
        r.Reason = "not-ours";
        r.Detail = "<b>no info block</b>";
        r.StoredPath = "rejected/" + UtcDate(r.Received) + "/" + UtcStamp(r.Received) + "_1.eml";
        EXPECT_TRUE(Store(dir_.Path("store")).FileBytes(r.StoredPath, rawMail_, &error)) << error;
        rejectedId_ = index_->Record(r, nullptr);
        index_.reset();
    }

    test::TempDir dir_;
    std::unique_ptr<Postgres> postgres_;
    std::string db_;
    std::unique_ptr<Index> index_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
    std::int64_t now_ = 0;
    int mails_ = 0;
    std::string zip_;
    std::string rawMail_;
    std::int64_t archiveId_ = 0;
    std::int64_t rejectedId_ = 0;
    std::vector<std::int64_t> evilIds_;
};

INSTANTIATE_TEST_SUITE_P(Databases, WebTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(WebTest, EveryPageWantsALoginAndEveryFormItsToken) {
    Start();
    // Without a session: to the login, whatever the page.
    for (const std::string path : {"/", "/machine?serial=UP-1", "/rejected", "/archive/1", "/rejected/1/mail",
                                   "/no-such-page"}) {
        const HttpReply r = Get(path);
        EXPECT_EQ(r.Status, 303) << path;
        EXPECT_EQ(r.Header("Location"), "/login") << path;
    }
    EXPECT_EQ(Post("/machine/watch", "", "serial=UP-1&period=2h").Status, 303);
    // A made-up session is none.
    EXPECT_EQ(Get("/", "sr_session=" + std::string(64, 'a')).Status, 303);

    // The login form's own token: without it or with another one, 403.
    const HttpReply form = Get("/login");
    EXPECT_EQ(form.Status, 200);
    const std::string loginCookie = SetCookieOf(form.SetCookies, "sr_login");
    EXPECT_NE(loginCookie.find("HttpOnly"), std::string::npos) << loginCookie;
    EXPECT_NE(loginCookie.find("SameSite=Strict"), std::string::npos) << loginCookie;
    const std::string loginToken = CookieValue(form.SetCookies, "sr_login");
    const std::string formCsrf = Between(form.Body, "name=\"csrf\" value=\"", "\"");
    EXPECT_EQ(formCsrf, loginToken);
    EXPECT_EQ(Post("/login", "sr_login=" + loginToken, "user=anna&password=" + UrlEncode(kPassword)).Status, 403);
    EXPECT_EQ(Post("/login", "", "csrf=" + formCsrf + "&user=anna&password=" + UrlEncode(kPassword)).Status, 403);
    // An empty cookie does not pair with an empty field.
    EXPECT_EQ(Post("/login", "sr_login=", "csrf=&user=anna&password=" + UrlEncode(kPassword)).Status, 403);
    EXPECT_EQ(Post("/login", "sr_login=" + loginToken,
                   "csrf=" + std::string(64, '0') + "&user=anna&password=" + UrlEncode(kPassword))
                  .Status,
              403);
    const HttpReply wrong = Post("/login", "sr_login=" + loginToken, "csrf=" + formCsrf + "&user=anna&password=nope-nope-nope");
    EXPECT_EQ(wrong.Status, 401);
    EXPECT_NE(wrong.Body.find("Wrong user name or password"), std::string::npos);
    EXPECT_EQ(CookieValue(wrong.SetCookies, "sr_session"), "");

    const HttpReply ok = Post("/login", "sr_login=" + loginToken, "csrf=" + formCsrf + "&user=anna&password=" + UrlEncode(kPassword));
    ASSERT_EQ(ok.Status, 303);
    const std::string sessionCookie = SetCookieOf(ok.SetCookies, "sr_session");
    EXPECT_NE(sessionCookie.find("; HttpOnly"), std::string::npos) << sessionCookie;
    EXPECT_NE(sessionCookie.find("; SameSite=Strict"), std::string::npos) << sessionCookie;
    EXPECT_EQ(sessionCookie.find("Secure"), std::string::npos) << "plain HTTP: " << sessionCookie;
    // The browser's device cookie goes to the login form only.
    const std::string deviceCookie = SetCookieOf(ok.SetCookies, "sr_device");
    EXPECT_NE(deviceCookie.find("; Path=/login; HttpOnly; SameSite=Strict"), std::string::npos) << deviceCookie;
    const std::string cookie = "sr_session=" + CookieValue(ok.SetCookies, "sr_session");
    const HttpReply overview = Get("/", cookie);
    ASSERT_EQ(overview.Status, 200);
    EXPECT_NE(overview.Header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    const std::string csrf = Between(overview.Body, "name=\"csrf\" value=\"", "\"");
    ASSERT_EQ(csrf.size(), 64u);
    EXPECT_NE(csrf, loginToken);
    // The page holds no copy of the HttpOnly session's secret: a saved page
    // or a read of it gives the session away.
    const std::string sessionToken = CookieValue(ok.SetCookies, "sr_session");
    EXPECT_EQ(overview.Body.find(sessionToken), std::string::npos);
    // A second login is a second session with its own token.
    EXPECT_NE(LogIn(), cookie);

    // The watch form: without the token, with another session's, with its own.
    EXPECT_EQ(Post("/machine/watch", cookie, "serial=UP-1&period=2h").Status, 403);
    EXPECT_EQ(Post("/machine/watch", cookie, "serial=UP-1&period=2h&csrf=" + std::string(64, 'f')).Status, 403);
    EXPECT_NE(Get("/machine?serial=UP-1", cookie).Body.find("Period 24 h, grace 24 h"), std::string::npos);
    const HttpReply bad = Post("/machine/watch", cookie, "serial=UP-1&period=soon&csrf=" + csrf);
    EXPECT_EQ(bad.Status, 400);
    EXPECT_NE(bad.Body.find("needs a duration"), std::string::npos);
    const HttpReply changed = Post("/machine/watch", cookie, "serial=UP-1&period=2h&grace=30m&csrf=" + csrf);
    EXPECT_EQ(changed.Status, 303) << changed.Body;
    EXPECT_EQ(changed.Header("Location"), "/machine?serial=UP-1&saved=1");
    const HttpReply after = Get("/machine?serial=UP-1", cookie);
    EXPECT_NE(after.Body.find("Period 2 h, grace 30 min"), std::string::npos) << after.Body.substr(0, 3000);
    // Up for 2 h after a transmission an hour ago: still up; the overview
    // knows at once (its list is built again after a change).
    EXPECT_NE(Get("/?state=up", cookie).Body.find("data-serial=\"UP-1\""), std::string::npos);

    // A form too large is refused before it is read.
    EXPECT_EQ(Post("/machine/watch", cookie, "csrf=" + csrf + "&serial=" + std::string(20000, 'x')).Status, 413);

    // Logged out: the session's cookie opens nothing any more.
    EXPECT_EQ(Post("/logout", cookie, "").Status, 403);
    const HttpReply out = Post("/logout", cookie, "csrf=" + csrf);
    EXPECT_EQ(out.Status, 303);
    EXPECT_EQ(out.Header("Location"), "/login");
    EXPECT_EQ(Get("/", cookie).Status, 303);

    // A removed user's sessions end with them.
    const std::string other = LogIn();
    EXPECT_EQ(Get("/", other).Status, 200);
    const auto removed = test::RunCommand(Command("user remove anna"));
    EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
    EXPECT_EQ(Get("/", other).Status, 303);
    EXPECT_EQ(server_->Stop(), 0) << dir_.Read("server.log");
}

TEST_P(WebTest, PagesShowTheIndexWithEveryMailValueAsText) {
    Start();
    const std::string cookie = LogIn();
    const HttpReply overview = Get("/", cookie);
    ASSERT_EQ(overview.Status, 200);
    const std::string& page = overview.Body;
    // The markup of a customer's name is text, nowhere markup.
    EXPECT_EQ(page.find(kScriptCustomer), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // Each machine with its state, and the counts.
    const std::map<std::string, std::string> states = {{"UP-1", "up"},
                                                       {"LATE-2", "late"},
                                                       {"SILENT-3", "silent"},
                                                       {"PAUSED-4", "paused"},
                                                       {"NEVER-5", "never_heard"}};
    for (const auto& [serial, state] : states)
        EXPECT_NE(page.find("data-serial=\"" + serial + "\" data-state=\"" + state + "\""), std::string::npos) << serial;
    EXPECT_NE(page.find("id=\"count-all\">5<"), std::string::npos);
    for (const char* state : {"up", "late", "silent", "paused", "never_heard"})
        EXPECT_NE(page.find(std::string("id=\"count-") + state + "\">1<"), std::string::npos) << state;
    EXPECT_EQ(Count(page, "<svg class=\"spark\""), 4); // the never heard has none
    // Each machine's last size is its newest archive's: UP-1's filed one,
    // not its first nor the older ones recorded after it.
    ASSERT_LT(zip_.size(), 1024u);
    const std::map<std::string, std::string> lastSizes = {{"UP-1", std::to_string(zip_.size()) + " B"},
                                                          {"LATE-2", "19.5 KB"},
                                                          {"SILENT-3", "29.3 KB"},
                                                          {"PAUSED-4", "39.1 KB"}};
    for (const auto& [serial, size] : lastSizes) {
        const std::size_t row = page.find("data-serial=\"" + serial + "\"");
        ASSERT_NE(row, std::string::npos) << serial;
        const std::string cells = page.substr(row, page.find("</tr>", row) - row);
        EXPECT_NE(cells.find("<td class=\"n\">" + size + "</td>"), std::string::npos) << serial << ": " << cells;
    }

    // Filters, search and sorting, each by query.
    auto order = [&](const std::string& query) {
        const std::string body = Get("/" + query, cookie).Body;
        std::vector<std::pair<std::size_t, std::string>> found;
        for (const auto& [serial, state] : states) {
            const std::size_t at = body.find("data-serial=\"" + serial + "\"");
            if (at != std::string::npos)
                found.push_back({at, serial});
        }
        std::sort(found.begin(), found.end());
        std::string text;
        for (const auto& [at, serial] : found)
            text += (text.empty() ? "" : " ") + serial;
        return text;
    };
    EXPECT_EQ(order("?sort=serial"), "LATE-2 NEVER-5 PAUSED-4 SILENT-3 UP-1");
    EXPECT_EQ(order("?sort=serial&dir=desc"), "UP-1 SILENT-3 PAUSED-4 NEVER-5 LATE-2");
    EXPECT_EQ(order("?sort=age"), "NEVER-5 SILENT-3 PAUSED-4 LATE-2 UP-1");
    EXPECT_EQ(order("?sort=state"), "SILENT-3 NEVER-5 LATE-2 PAUSED-4 UP-1");
    EXPECT_EQ(order("?state=silent"), "SILENT-3");
    EXPECT_EQ(order("?customer=Alpha+Druck&sort=serial"), "LATE-2 UP-1");
    EXPECT_EQ(order("?customer=%3Cscript%3Ealert%281%29%3C%2Fscript%3E"), "SILENT-3");
    EXPECT_EQ(order("?q=late"), "LATE-2");
    EXPECT_EQ(order("?q=beta&sort=serial"), "NEVER-5 PAUSED-4");
    // A hostile query value comes back as text only.
    const std::string reflected = Get("/?q=%22%3E%3Cscript%3Ex%3C%2Fscript%3E", cookie).Body;
    EXPECT_EQ(reflected.find("<script>x"), std::string::npos);
    EXPECT_NE(reflected.find("value=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\""), std::string::npos);

    // The machine page: chart, transmissions, the PC's change, the entries
    // of its last archive read from the store.
    const HttpReply machine = Get("/machine?serial=UP-1", cookie);
    ASSERT_EQ(machine.Status, 200);
    EXPECT_NE(machine.Body.find("<svg class=\"chart\" id=\"size-chart\""), std::string::npos);
    EXPECT_EQ(Count(machine.Body, "<circle class=\"point\""), 43); // 40 days and the three odd rows
    EXPECT_NE(machine.Body.find("Transmissions (43)"), std::string::npos);
    EXPECT_NE(machine.Body.find("<td>DISK-A</td><td>DISK-B</td>"), std::string::npos);
    EXPECT_NE(machine.Body.find("<td class=\"entry\">logs/machine.log</td>"), std::string::npos);
    EXPECT_NE(machine.Body.find("<td class=\"entry\">params/exposer.exp</td>"), std::string::npos);
    EXPECT_NE(machine.Body.find("href=\"/archive/" + std::to_string(archiveId_) + "\""), std::string::npos);
    // The archive of a row that leads out of the store is not read.
    const HttpReply evil = Get("/machine?serial=UP-1&t=" + std::to_string(evilIds_[0]), cookie);
    EXPECT_NE(evil.Body.find("The archive is not in the store."), std::string::npos);
    const HttpReply script = Get("/machine?serial=SILENT-3", cookie);
    EXPECT_EQ(script.Status, 200);
    EXPECT_EQ(script.Body.find(kScriptCustomer), std::string::npos);
    EXPECT_NE(script.Body.find("<dd id=\"customer\">&lt;script&gt;alert(1)&lt;/script&gt;</dd>"), std::string::npos);
    EXPECT_NE(Get("/machine?serial=NEVER-5", cookie).Body.find("Registered by import"), std::string::npos);
    EXPECT_EQ(Get("/machine?serial=NOPE", cookie).Status, 404);

    // The rejected mails with their reasons, as text.
    const HttpReply rejected = Get("/rejected", cookie);
    ASSERT_EQ(rejected.Status, 200);
    EXPECT_NE(rejected.Body.find("<td class=\"reason\">not-ours</td>"), std::string::npos);
    EXPECT_NE(rejected.Body.find("&lt;b&gt;no info block&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(rejected.Body.find("href=\"/rejected/" + std::to_string(rejectedId_) + "/mail\""), std::string::npos);
}

TEST_P(WebTest, DownloadsGoByIdToFilesOfTheStoreOnly) {
    Start();
    const std::string cookie = LogIn();
    const HttpReply archive = Get("/archive/" + std::to_string(archiveId_), cookie);
    ASSERT_EQ(archive.Status, 200);
    EXPECT_EQ(archive.Body, zip_);
    EXPECT_EQ(archive.Header("Content-Type"), "application/zip");
    const std::string disposition = archive.Header("Content-Disposition");
    EXPECT_EQ(disposition.rfind("attachment; filename=\"UP-1_", 0), 0u) << disposition;
    EXPECT_EQ(disposition.find_first_of("/\\", 0), std::string::npos) << disposition;

    const HttpReply mail = Get("/rejected/" + std::to_string(rejectedId_) + "/mail", cookie);
    ASSERT_EQ(mail.Status, 200);
    EXPECT_EQ(mail.Body, rawMail_);
    EXPECT_EQ(mail.Header("Content-Type"), "application/octet-stream");
    EXPECT_NE(mail.Header("Content-Disposition").find("filename=\"rejected_"), std::string::npos);

    // Nothing but a number names a file; an id leads only to its own kind.
    std::vector<std::string> missing = {"/archive/999999", "/archive/abc", "/archive/-1", "/archive/0",
                                        "/archive/01", "/archive/1.5", "/archive/%2e%2e%2findex.sqlite",
                                        "/archive/../index.sqlite", "/archive/" + std::to_string(rejectedId_),
                                        "/rejected/" + std::to_string(archiveId_) + "/mail",
                                        "/rejected/x/mail", "/archive/99999999999999999999999"};
    for (std::int64_t id : evilIds_)
        missing.push_back("/archive/" + std::to_string(id));
    for (const std::string& path : missing) {
        const HttpReply r = Get(path, cookie);
        EXPECT_EQ(r.Status, 404) << path;
        EXPECT_EQ(r.Body.find("secret outside the store"), std::string::npos) << path;
        EXPECT_EQ(r.Body.find("SQLite format"), std::string::npos) << path;
    }
}

TEST_P(WebTest, MetricsAnswerTheirTokenOnly) {
    Start();
    EXPECT_EQ(Get("/metrics").Status, 401);
    EXPECT_EQ(Get("/metrics", "", {{"Authorization", "Bearer wrong-token-0123456789abc"}}).Status, 401);
    // A session is no token.
    EXPECT_EQ(Get("/metrics", LogIn()).Status, 401);
    const HttpReply r = Get("/metrics", "", {{"Authorization", "Bearer " + kMetricsToken}});
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& text = r.Body;
    EXPECT_NE(text.find("# TYPE statusreceiver_machine_state gauge\n"), std::string::npos);
    EXPECT_NE(text.find("statusreceiver_machine_state{serial=\"LATE-2\",customer=\"Alpha Druck\",line=\"Line 2\","
                        "state=\"late\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("statusreceiver_machine_state{serial=\"LATE-2\",customer=\"Alpha Druck\",line=\"Line 2\","
                        "state=\"up\"} 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("statusreceiver_machine_state{serial=\"NEVER-5\",customer=\"Beta\",line=\"Line 9\","
                        "state=\"never_heard\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("statusreceiver_machine_last_transmission_timestamp_seconds{serial=\"UP-1\",customer=\"Alpha "
                        "Druck\",line=\"Line 1\"} " + std::to_string(now_ - kHour) + "\n"),
              std::string::npos);
    EXPECT_EQ(text.find("last_transmission_timestamp_seconds{serial=\"NEVER-5\""), std::string::npos);
    // Quotes and backslashes of a label value escaped.
    EXPECT_NE(text.find("line=\"Press \\\"A\\\" \\\\ 1\""), std::string::npos);
    EXPECT_NE(text.find("statusreceiver_mails_total{result=\"accepted\",reason=\"\"} 46\n"), std::string::npos) << text;
    EXPECT_NE(text.find("statusreceiver_mails_total{result=\"rejected\",reason=\"not-ours\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("statusreceiver_mails_total{result=\"duplicate\",reason=\"\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("statusreceiver_fleet_alarm 0\n"), std::string::npos);
    EXPECT_EQ(server_->Stop(), 0);

    // Without a token configured there is no /metrics at all.
    Start({});
    EXPECT_EQ(Get("/metrics", "", {{"Authorization", "Bearer " + kMetricsToken}}).Status, 404);
}

TEST_P(WebTest, FailedLoginsSlowTheNextOnesWithoutLockingOutForGood) {
    Start();
    const HttpReply form = Get("/login");
    const std::string loginCookie = "sr_login=" + CookieValue(form.SetCookies, "sr_login");
    const std::string csrf = Between(form.Body, "name=\"csrf\" value=\"", "\"");
    auto attempt = [&](const std::string& user, const std::string& password) {
        return Post("/login", loginCookie, "csrf=" + csrf + "&user=" + user + "&password=" + UrlEncode(password));
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(attempt("anna", "wrong password " + std::to_string(i)).Status, 401) << i;
    // Now even the right password waits, and the page says how long.
    const HttpReply slowed = attempt("anna", kPassword);
    ASSERT_EQ(slowed.Status, 429) << slowed.Body;
    const int wait = std::stoi(slowed.Header("Retry-After"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 2);
    EXPECT_NE(slowed.Body.find("Too many failed logins"), std::string::npos);
    EXPECT_EQ(CookieValue(slowed.SetCookies, "sr_session"), "");
    // Another name from the same address is not slowed: behind a proxy
    // every browser has that address.
    EXPECT_EQ(attempt("bert", "whatever password").Status, 401);
    // Each failure is logged with the client's address, for tools that block addresses.
    EXPECT_EQ(Count(dir_.Read("server.log"), "statusReceiver: failed login for anna from 127.0.0.1\n"), 4);
    std::this_thread::sleep_for(std::chrono::seconds(wait + 1));
    const HttpReply ok = attempt("anna", kPassword);
    EXPECT_EQ(ok.Status, 303) << ok.Body;
    // The success forgot the failures: one more wrong try is not slowed.
    EXPECT_EQ(attempt("anna", "wrong again, once").Status, 401);
    EXPECT_EQ(attempt("anna", kPassword).Status, 303);
}

// The login slowing lives in the server's memory; the index only answers
// whether a password is right. Its tests run on one database: each costs
// dozens of password checks.
class WebLoginTest : public WebTest {};
INSTANTIATE_TEST_SUITE_P(Databases, WebLoginTest, ::testing::Values("sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(WebLoginTest, LoginSlowingCountsTheNameAndSparesTheUsersOwnBrowsers) {
    // Others try first, each from the loopback address named (all share
    // 127.0.0.1 as behind a proxy without trusted-proxy, or each its own);
    // then anna types her right password in a browser that logged in before
    // or in a new one.
    struct Try {
        std::string From;
        std::string User;
    };
    struct Case {
        std::string Name;
        std::vector<Try> Others;
        bool KnownBrowser;
        int Expected;
    };
    std::vector<Try> madeUp;
    for (int name = 0; name < 5; ++name)
        madeUp.push_back({"127.0.0.1", "nobody" + std::to_string(name)});
    for (int i = 0; i < 4; ++i)
        madeUp.push_back({"127.0.0.1", "nobody0"});
    const std::vector<Try> spread = {{"127.0.0.2", "anna"}, {"127.0.0.3", "anna"}, {"127.0.0.4", "anna"},
                                     {"127.0.0.5", "anna"}, {"127.0.0.6", "anna"}};
    const std::vector<Try> sameAddress(5, Try{"127.0.0.1", "anna"});
    const std::vector<Case> cases = {
        {"made-up names from one address lock out nobody else", madeUp, false, 303},
        {"anna's name guessed from five addresses slows a new browser", spread, false, 429},
        {"anna's name guessed from her own address slows a new browser", sameAddress, false, 429},
        {"anna's name guessed from her own address spares her known browser", sameAddress, true, 303},
        {"anna's name guessed from five addresses spares her known browser", spread, true, 303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start();
        Browser anna(server_->Port, "127.0.0.1");
        if (c.KnownBrowser) {
            ASSERT_EQ(anna.Try("anna", kPassword).Status, 303);
            ASSERT_EQ(anna.Device.size(), 64u);
        }
        for (const Try& t : c.Others) {
            Browser other(server_->Port, t.From);
            const int status = other.Try(t.User, "wrong password here").Status;
            EXPECT_TRUE(status == 401 || status == 429) << status;
        }
        const HttpReply r = anna.Try("anna", kPassword);
        EXPECT_EQ(r.Status, c.Expected) << r.Body;
        EXPECT_EQ(server_->Stop(), 0);
    }
}

TEST_P(WebLoginTest, TheRightPasswordGetsInWhenItsWaitEndsWhateverOthersTry) {
    Start();
    Browser anna(server_->Port);
    ASSERT_EQ(anna.Try("anna", kPassword).Status, 303);
    // anna mistypes until she is told to wait ...
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(anna.Try("anna", "mistyped password " + std::to_string(i)).Status, 401) << i;
    const HttpReply told = anna.Try("anna", kPassword);
    ASSERT_EQ(told.Status, 429);
    const int wait = Browser::Wait(told);
    ASSERT_GE(wait, 1);
    ASSERT_LE(wait, 2);
    const auto waitEnds = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    // ... while a stranger guesses her name: one wrong password each time
    // the name's wait ends, the last one just as anna's wait ends.
    Browser stranger(server_->Port);
    int strangerChecked = 0;
    while (std::chrono::steady_clock::now() < waitEnds) {
        const HttpReply r = stranger.Try("anna", "a guess of a stranger");
        if (r.Status == 401)
            ++strangerChecked;
        else if (r.Status == 429)
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(Browser::Wait(r)),
                                                              waitEnds - std::chrono::steady_clock::now()));
        else
            FAIL() << r.Status;
    }
    EXPECT_GE(strangerChecked, 1);
    std::this_thread::sleep_until(waitEnds);
    const HttpReply in = anna.Try("anna", kPassword);
    EXPECT_EQ(in.Status, 303) << in.Body;
}

TEST_P(WebLoginTest, WrongPasswordsAtOnceAreCheckedNoMoreThanTheFreeTriesAllow) {
    Start();
    constexpr int kAtOnce = 24;
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < kAtOnce; ++i)
        browsers.push_back(std::make_unique<Browser>(server_->Port));
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<int> statuses(kAtOnce, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            statuses[static_cast<std::size_t>(i)] = browsers[static_cast<std::size_t>(i)]->Try("anna", "wrong at once").Status;
        });
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
    }
    go.notify_all();
    for (std::thread& t : threads)
        t.join();
    const int checked = static_cast<int>(std::count(statuses.begin(), statuses.end(), 401));
    const int slowed = static_cast<int>(std::count(statuses.begin(), statuses.end(), 429));
    // Three free tries and the one that starts the wait.
    EXPECT_GE(checked, 1);
    EXPECT_LE(checked, 4);
    EXPECT_EQ(checked + slowed, kAtOnce);
}

TEST_P(WebTest, SessionsEndAfterTwoHoursIdleOrTwelveAfterTheLogin) {
    Start();
    struct Case {
        std::int64_t Idle;
        std::int64_t Age;
        int Expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 200},
        {2 * kHour - 300, 2 * kHour - 300, 200},
        {2 * kHour + 60, 2 * kHour + 60, 303},
        {3 * kHour, 3 * kHour, 303},
        {60, 12 * kHour - 300, 200},
        {60, 12 * kHour + 60, 303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("idle " + std::to_string(c.Idle) + " s, " + std::to_string(c.Age) + " s old");
        const std::string cookie = LogIn();
        const std::string token = cookie.substr(cookie.find('=') + 1);
        {
            auto index = Index::Open(db_);
            const std::int64_t now = std::time(nullptr);
            index->Session() << index->Sql("UPDATE web_sessions SET last_seen = ?, created = ? WHERE token_sha256 = ?"),
                Poco::Data::Keywords::bind(static_cast<Poco::Int64>(now - c.Idle)),
                Poco::Data::Keywords::bind(static_cast<Poco::Int64>(now - c.Age)),
                Poco::Data::Keywords::bind(Sha256Hex(token)), Poco::Data::Keywords::now;
        }
        EXPECT_EQ(Get("/", cookie).Status, c.Expected);
    }
}

// Whether text is valid UTF-8 and holds none of the characters that make
// it read otherwise than it is (bidi overrides and isolates, zero-width and
// format characters, C0 and C1 controls but line ends).
::testing::AssertionResult PlainReadableUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(at);
        std::size_t size = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                            : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (size == 0 || at + size > text.size())
            return ::testing::AssertionFailure() << "no UTF-8 at byte " << at;
        std::uint32_t c = size == 1 ? lead : lead & (0xFF >> (size + 1));
        for (std::size_t i = 1; i < size; ++i) {
            if ((byte(at + i) & 0xC0) != 0x80)
                return ::testing::AssertionFailure() << "no UTF-8 at byte " << at;
            c = (c << 6) | (byte(at + i) & 0x3F);
        }
        if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF)
            return ::testing::AssertionFailure() << "U+" << std::hex << c << " at byte " << std::dec << at << ": "
                                                 << text.substr(at > 60 ? at - 60 : 0, 120);
        at += size;
    }
    return ::testing::AssertionSuccess();
}

TEST_P(WebTest, ValuesThatDeceiveAreShownEscapedOnEveryPage) {
    // A machine whose every value from a mail holds markup, bidi and
    // invisible characters, an archive with such entry names, a rejected
    // mail with such a detail.
    const std::string rlo = "\xE2\x80\xAE", pdf = "\xE2\x80\xAC", zwsp = "\xE2\x80\x8B", lri = "\xE2\x81\xA6",
                      bom = "\xEF\xBB\xBF", nel = "\xC2\x85";
    const std::string serial = "BIDI" + zwsp + "-6";
    const std::string customer = "Bidi " + rlo + "evil" + pdf + " Co";
    index_ = Index::Open(db_);
    const std::string zip = MakeZip({{rlo + "gol.exe", "x"},
                                     {"<img src=x onerror=alert(1)>.log", "y"},
                                     {"tab\there" + bom + nel + "\x01.log", "z"}});
    Accept(serial, customer, "Line " + lri + "1", now_ - 2 * kHour, 0, zip, "DISK" + nel + "-A");
    Accept(serial, customer, "Line " + lri + "1", now_ - kHour, 0, zip, "DISK" + rlo + "-B");
    TransmissionRecord r;
    r.Received = now_ - kHour;
    r.Source = "test:";
    r.SourceKey = "rejected-bidi";
    r.RawSha256 = Sha256Hex("rejected-bidi");
    r.RawSize = 10;
    r.Status = "rejected";
    r.Reason = "not-ours";
    // Bytes that are no UTF-8: the index keeps them as visible text, alike on
    // both databases.
    r.Detail = "an " + rlo + "evil" + pdf + " detail \xFF\xFE and \x1B[31m";
    index_->Record(r, nullptr);
    index_.reset();

    Start();
    const std::string cookie = LogIn();
    const std::string machineUrl = "/machine?serial=BIDI%E2%80%8B-6";
    struct Page {
        std::string Path;
        std::vector<std::string> Shows;
    };
    const std::vector<Page> pages = {
        {"/", {"Bidi &lt;U+202E&gt;evil&lt;U+202C&gt; Co", "BIDI&lt;U+200B&gt;-6", "Line &lt;U+2066&gt;1"}},
        {"/?customer=" + UrlEncode(customer), {"BIDI&lt;U+200B&gt;-6"}},
        {machineUrl,
         {"<span id=\"serial\">BIDI&lt;U+200B&gt;-6</span>", "Bidi &lt;U+202E&gt;evil&lt;U+202C&gt; Co",
          "DISK&lt;U+0085&gt;-A", "DISK&lt;U+202E&gt;-B", "<td class=\"entry\">&lt;U+202E&gt;gol.exe</td>",
          "<td class=\"entry\">&lt;img src=x onerror=alert(1)&gt;.log</td>",
          "<td class=\"entry\">tab&lt;U+0009&gt;here&lt;U+FEFF&gt;&lt;U+0085&gt;&lt;U+0001&gt;.log</td>",
          // The form sends the serial back exactly as it is.
          "name=\"serial\" value=\"BIDI&#x200B;-6\""}},
        {"/rejected",
         {"an &lt;U+202E&gt;evil&lt;U+202C&gt; detail \\xFF\\xFE and &lt;U+001B&gt;[31m"}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.Path);
        const HttpReply r = Get(page.Path, cookie);
        ASSERT_EQ(r.Status, 200);
        EXPECT_TRUE(PlainReadableUtf8(r.Body));
        EXPECT_EQ(r.Body.find("<img"), std::string::npos);
        for (const std::string& shown : page.Shows)
            EXPECT_NE(r.Body.find(shown), std::string::npos) << shown;
    }
    // The watch form, sent as a browser sends it, changes that machine.
    const std::string csrf = Between(Get(machineUrl, cookie).Body, "name=\"csrf\" value=\"", "\"");
    const HttpReply changed = Post("/machine/watch", cookie, "csrf=" + csrf + "&serial=BIDI%E2%80%8B-6&period=2h");
    EXPECT_EQ(changed.Status, 303) << changed.Body;
    EXPECT_NE(Get(machineUrl, cookie).Body.find("Period 2 h"), std::string::npos);
}

// An archive of 512 MiB of zeros (deflated 1000:1) and 6 MiB of noise
// (stored): within the receiver's limits on size and ratio, and work to
// unpack.
std::string LargeUnpackingZip() {
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::size_t kZeroChunks = 512;
    const std::string zeros(kChunk, '\0');
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string packed;
    std::string out(kChunk, '\0');
    std::uint32_t zeroCrc = crc32(0, nullptr, 0);
    for (std::size_t i = 0; i < kZeroChunks; ++i) {
        zeroCrc = static_cast<std::uint32_t>(crc32(zeroCrc, reinterpret_cast<const Bytef*>(zeros.data()), kChunk));
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        s.avail_in = kChunk;
        const int flush = i + 1 == kZeroChunks ? Z_FINISH : Z_NO_FLUSH;
        do {
            s.next_out = reinterpret_cast<Bytef*>(out.data());
            s.avail_out = kChunk;
            deflate(&s, flush);
            packed.append(out.data(), kChunk - s.avail_out);
        } while (s.avail_out == 0);
    }
    deflateEnd(&s);
    std::string noise(6 * kChunk, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (char& c : noise) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    struct Item {
        std::string Name;
        std::uint16_t Method;
        std::uint32_t Crc;
        const std::string* Data;
        std::uint64_t Size;
    };
    const Item items[] = {
        {"zeros.bin", 8, zeroCrc, &packed, kZeroChunks * kChunk},
        {"noise.bin", 0, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(noise.data()), static_cast<uInt>(noise.size()))),
         &noise, noise.size()},
    };
    std::string zip, directory;
    for (const Item& e : items) {
        const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
        Put32(zip, 0x04034B50);
        Put16(zip, 20);
        Put16(zip, 0);
        Put16(zip, e.Method);
        Put32(zip, 0);
        Put32(zip, e.Crc);
        Put32(zip, static_cast<std::uint32_t>(e.Data->size()));
        Put32(zip, static_cast<std::uint32_t>(e.Size));
        Put16(zip, static_cast<std::uint32_t>(e.Name.size()));
        Put16(zip, 0);
        zip += e.Name + *e.Data;
        Put32(directory, 0x02014B50);
        Put16(directory, 20);
        Put16(directory, 20);
        Put16(directory, 0);
        Put16(directory, e.Method);
        Put32(directory, 0);
        Put32(directory, e.Crc);
        Put32(directory, static_cast<std::uint32_t>(e.Data->size()));
        Put32(directory, static_cast<std::uint32_t>(e.Size));
        Put16(directory, static_cast<std::uint32_t>(e.Name.size()));
        Put32(directory, 0);
        Put32(directory, 0);
        Put32(directory, 0x20);
        Put32(directory, offset);
        directory += e.Name;
    }
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(zip.size());
    zip += directory;
    Put32(zip, 0x06054B50);
    Put32(zip, 0);
    Put16(zip, 2);
    Put16(zip, 2);
    Put32(zip, static_cast<std::uint32_t>(directory.size()));
    Put32(zip, directoryOffset);
    Put16(zip, 0);
    return zip;
}

double OwnCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_P(WebTest, AMachinePageListsItsArchiveWithoutUnpackingIt) {
    const std::string zip = LargeUnpackingZip();
    index_ = Index::Open(db_);
    const std::int64_t id = Accept("BIG-8", "Gamma", "Line 1", now_ - kHour, 0, zip);
    index_.reset();
    // What unpacking it once costs here: the receiver's own check of it.
    std::string path;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Path("store")))
        if (entry.path().filename().string().rfind("BIG-8_", 0) == 0)
            path = entry.path().string();
    ASSERT_FALSE(path.empty());
    double unpackCpu = 0;
    {
        ZipFacts facts;
        Refusal refusal;
        const double before = OwnCpuSeconds();
        ASSERT_TRUE(CheckZipFile(path, ReceiverLimits{}, facts, refusal)) << refusal.Detail;
        ASSERT_GT(facts.UnpackedBytes, 500u << 20);
        unpackCpu = OwnCpuSeconds() - before;
    }
    Start();
    const std::string cookie = LogIn();
    ASSERT_EQ(Get("/", cookie).Status, 200);
    const double before = server_->CpuSeconds();
    constexpr int kViews = 4;
    for (int i = 0; i < kViews; ++i) {
        const HttpReply r = Get("/machine?serial=BIG-8&t=" + std::to_string(id), cookie);
        ASSERT_EQ(r.Status, 200);
        EXPECT_NE(r.Body.find("<td class=\"entry\">zeros.bin</td><td class=\"n\">512.0 MB</td>"), std::string::npos);
        EXPECT_NE(r.Body.find("<td class=\"entry\">noise.bin</td><td class=\"n\">6.0 MB</td>"), std::string::npos);
    }
    const double used = server_->CpuSeconds() - before;
    // Four views cost less than one unpacking.
    EXPECT_LT(used, unpackCpu) << "unpacking once: " << unpackCpu << " s";
    std::printf("four views of a machine page: %.2f CPU s; unpacking its archive once: %.2f CPU s\n", used, unpackCpu);
}

TEST_P(WebTest, AnUnknownMachineIsNotFoundWithoutBuildingTheListAgain) {
    Start();
    const std::string cookie = LogIn();
    auto built = [&] { return Between(Get("/", cookie).Body, "<span id=\"built\">(as of ", " UTC)"); };
    // The list is built at most every 10 s: the look is decided only when
    // the three requests fit well within that.
    bool decided = false;
    for (int attempt = 0; attempt < 5 && !decided; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        const std::string first = built();
        ASSERT_FALSE(first.empty());
        // A list built in an earlier second than the request would be built
        // again for a machine it does not hold.
        const std::time_t next = std::time(nullptr) + 1;
        while (std::time(nullptr) < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(Get("/machine?serial=NOPE-" + std::to_string(attempt), cookie).Status, 404);
        const std::string second = built();
        if (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
            decided = true;
            EXPECT_EQ(second, first);
        }
    }
    EXPECT_TRUE(decided);
    // A machine newer than the list is found at once.
    index_ = Index::Open(db_);
    Accept("NEW-9", "Gamma", "Line 1", now_, 1000);
    index_.reset();
    const std::time_t next = std::time(nullptr) + 1;
    while (std::time(nullptr) < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Get("/machine?serial=NEW-9", cookie).Status, 200);
}

TEST_P(WebTest, ABrowserLogsInFiltersSortsAndReadsAMachine) {
    Start();
    const char* screenshots = std::getenv("EMAILCLIENT_WEB_SCREENSHOTS");
    const auto run = test::RunCommand(
        std::string(EMAILCLIENT_TEST_PYTHON) + " " + test::Quote(EMAILCLIENT_WEB_BROWSER_SCRIPT) + " --url " +
        test::Quote(server_->Url) + " --user anna --password-file " + test::Quote(dir_.Path("password")) +
        " --expect UP-1=up,LATE-2=late,SILENT-3=silent,PAUSED-4=paused,NEVER-5=never_heard" +
        " --script-customer " + test::Quote(kScriptCustomer) + " --chart-points 43 --entry logs/machine.log" +
        (screenshots && GetParam() == "sqlite" ? " --screenshots " + test::Quote(screenshots) : std::string()));
    EXPECT_EQ(run.ExitCode, 0) << run.Output << dir_.Read("server.log");
}

TEST(WebTls, HttpsServesWithSecureCookies) {
    test::TempDir dir;
    const std::string store = dir.Path("store");
    fs::create_directories(store);
    const auto made = test::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                                       " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                       test::Quote(dir.Path("key.pem")) + " -out " + test::Quote(dir.Path("cert.pem")));
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    dir.Write("password", kPassword + "\n");
    const std::string common = " --store " + test::Quote(store) + " --config /dev/null";
    const auto added = test::RunCommand(test::Quote(kProgram) + " user add anna --password-file " +
                                        test::Quote(dir.Path("password")) + common);
    ASSERT_EQ(added.ExitCode, 0) << added.Output;
    Server server({"serve", "--listen", "127.0.0.1:0", "--store", store, "--config", "/dev/null", "--tls-cert",
                   dir.Path("cert.pem"), "--tls-key", dir.Path("key.pem")},
                  dir.Path("server.log"));
    ASSERT_GT(server.Port, 0) << dir.Read("server.log");
    EXPECT_EQ(server.Url.rfind("https://", 0), 0u) << server.Url;
    Poco::Net::initializeSSL();
    {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                                 dir.Path("cert.pem"), Poco::Net::Context::VERIFY_RELAXED);
        Poco::Net::HTTPSClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.Port), context);
        const HttpReply form = Exchange(session, "GET", "/login", "", "", {});
        EXPECT_EQ(form.Status, 200);
        EXPECT_NE(SetCookieOf(form.SetCookies, "sr_login").find("; Secure"), std::string::npos);
        EXPECT_EQ(form.Header("Strict-Transport-Security"), "max-age=31536000");
        const std::string csrf = Between(form.Body, "name=\"csrf\" value=\"", "\"");
        const HttpReply ok = Exchange(session, "POST", "/login", "sr_login=" + csrf, "csrf=" + csrf +
                                      "&user=anna&password=correct+horse+battery", {});
        EXPECT_EQ(ok.Status, 303) << ok.Body;
        EXPECT_NE(SetCookieOf(ok.SetCookies, "sr_session").find("; Secure"), std::string::npos);
    }
    // Plain HTTP on the TLS port gets no page.
    Poco::Net::HTTPClientSession plain("127.0.0.1", static_cast<Poco::UInt16>(server.Port));
    plain.setTimeout(Poco::Timespan(5, 0));
    EXPECT_ANY_THROW(Exchange(plain, "GET", "/login", "", "", {}));
    EXPECT_EQ(server.Stop(), 0) << dir.Read("server.log");
    Poco::Net::uninitializeSSL();
}

TEST(WebUsers, UserCommandsCheckNamesAndPasswords) {
    test::TempDir dir;
    const std::string common = " --store " + test::Quote(dir.Path("store")) + " --config /dev/null </dev/null";
    dir.Write("short", "short\n");
    dir.Write("good", kPassword + "\n");
    const std::string program = test::Quote(kProgram);
    struct Case {
        std::string Arguments;
        int Exit;
        std::string Says;
    };
    const std::vector<Case> cases = {
        {"user add anna", 2, "--password-file"},
        {"user add anna --password-file " + test::Quote(dir.Path("short")), 1, "at least 10"},
        {"user add 'a b' --password-file " + test::Quote(dir.Path("good")), 1, "may hold only"},
        {"user add anna --password-file " + test::Quote(dir.Path("missing")), 1, "cannot read a password"},
        {"user add anna --password-file " + test::Quote(dir.Path("good")), 0, "added"},
        {"user add anna --password-file " + test::Quote(dir.Path("good")), 1, "already"},
        {"user list", 0, "anna"},
        {"user remove bert", 1, "no user bert"},
    };
    auto run = [&](const Case& c) {
        const auto result = test::RunCommand(program + " " + c.Arguments + common);
        EXPECT_EQ(result.ExitCode, c.Exit) << c.Arguments << "\n" << result.Output;
        EXPECT_NE(result.Output.find(c.Says), std::string::npos) << c.Arguments << "\n" << result.Output;
    };
    for (const Case& c : cases)
        run(c);
    // The index keeps a salted PBKDF2 hash, never the password.
    const auto dump = test::RunCommand("sqlite3 " + test::Quote(dir.Path("store") + "/index.sqlite") + " .dump");
    EXPECT_EQ(dump.Output.find(kPassword), std::string::npos);
    EXPECT_NE(dump.Output.find("'pbkdf2-sha256:600000:"), std::string::npos) << dump.Output;
    run({"user remove anna", 0, "removed"});
    run({"user list", 0, ""});
}

TEST_P(WebTest, StatusLinesNameTheirStatusAndSpeakOurVersion) {
    Start();
    const std::string cookie = LogIn();
    const std::string form = "csrf=x&user=anna&password=y";
    struct Case {
        std::string Request;
        std::string StatusLine;
    };
    const std::vector<Case> cases = {
        {"GET /login HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 303 See Other"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 303 See Other"},
        {"GET /no-such-page HTTP/1.1\r\nHost: a\r\nConnection: close\r\nCookie: " + cookie + "\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
        {"POST /login HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
         "HTTP/1.1 403 Forbidden"},
        {"POST /login HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 20000\r\n\r\n" + std::string(20000, 'x'),
         "HTTP/1.1 413 Request Entity Too Large"},
        {"DELETE / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET /?q=%00 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // The client's version token never comes back.
        {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET / HTTP/9.9\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET / XTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / <b>/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"POST /login HTTP/1.1\r\nHost: a\r\nContent-Length: 12abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40 * 1024, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        // Refused as soon as it passes the bound, not at its time-out.
        {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40 * 1024, 'b'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
        const std::string answer = RawExchange(server_->Port, c.Request);
        EXPECT_EQ(FirstLine(answer), c.StatusLine) << c.Request.substr(0, 120);
    }
    // A HEAD gets the head with the length of the body it does not get.
    const std::string head = RawExchange(server_->Port, "HEAD /login HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(FirstLine(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST_P(WebTest, ParametersWithControlCharactersOrBrokenUtf8AreRefusedWithAReason) {
    Start();
    const std::string cookie = LogIn();
    const std::string csrf = Between(Get("/", cookie).Body, "name=\"csrf\" value=\"", "\"");
    ASSERT_EQ(csrf.size(), 64u);
    struct Case {
        std::string Method;
        std::string Target; // path and query
        std::string Form;
        int Status;
        std::string Says;
    };
    const std::vector<Case> cases = {
        {"GET", "/machine?serial=UP-1%00zzz", "", 400, "holds a NUL byte"},
        {"GET", "/machine?serial=UP-1%FF", "", 400, "is not valid UTF-8"},
        {"GET", "/?q=%C3%28", "", 400, "is not valid UTF-8"},
        {"GET", "/?q=%C0%AF", "", 400, "is not valid UTF-8"},        // overlong '/'
        {"GET", "/?q=%ED%A0%80", "", 400, "is not valid UTF-8"},     // a surrogate
        {"GET", "/?q=%F4%90%80%80", "", 400, "is not valid UTF-8"},  // past U+10FFFF
        {"GET", "/?q=%E2%82", "", 400, "is not valid UTF-8"},        // cut short
        {"GET", "/?q=a%01b", "", 400, "holds a control character"},
        {"GET", "/?q=a%0Ab", "", 400, "holds a control character"},
        {"GET", "/?q=a%7Fb", "", 400, "holds a control character"},
        {"GET", "/?q=a%C2%85b", "", 400, "holds a control character"}, // U+0085, C1
        {"GET", "/?q%00=1", "", 400, "A parameter&#39;s name holds a NUL byte"},
        {"GET", "/rejected?page=1&x=%00", "", 400, "&quot;x&quot; holds a NUL byte"},
        {"POST", "/machine/watch", "serial=UP-1%00zzz&period=2h&csrf=" + csrf, 400, "&quot;serial&quot; holds a NUL byte"},
        {"POST", "/machine/watch", "serial=UP-1%C3&period=2h&csrf=" + csrf, 400, "&quot;serial&quot; is not valid UTF-8"},
        {"POST", "/login", "user=anna%00&password=x&csrf=x", 400, "&quot;user&quot; holds a NUL byte"},
        // Text that is fine passes.
        {"GET", "/?q=%C3%A9t%C3%A9", "", 200, "value=\"été\""},
        {"GET", "/?q=%F0%9F%98%80+%E0%A0%80", "", 200, "value=\"😀 ࠀ\""},
        {"GET", "/machine?serial=UP-1", "", 200, "Period 24 h"},
    };
    for (const Case& c : cases) {
        const HttpReply r = c.Method == "GET" ? Get(c.Target, cookie) : Post(c.Target, cookie, c.Form);
        EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Target << " " << c.Form;
        EXPECT_NE(r.Body.find(c.Says), std::string::npos) << c.Method << " " << c.Target << " " << c.Form << "\n"
                                                          << r.Body.substr(0, 2000);
    }
    // Neither form above changed the machine.
    EXPECT_NE(Get("/machine?serial=UP-1", cookie).Body.find("Period 24 h, grace 24 h"), std::string::npos);
    EXPECT_EQ(dir_.Read("server.log").find("failed"), std::string::npos) << dir_.Read("server.log");
}

TEST(WebForms, TextProblemFollowsUtf8ToItsEdges) {
    struct Case {
        std::string Text;
        std::string Problem;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ASCII ~", ""},
        {"\x7E", ""},
        {"\xC2\xA0", ""},                 // U+00A0, the first after C1
        {"\xC2\x9F", "holds a control character"}, // U+009F
        {"\xC2\x80", "holds a control character"}, // U+0080
        {"\xC1\xBF", "is not valid UTF-8"},  // overlong 2-byte
        {"\xE0\xA0\x80", ""},             // U+0800
        {"\xE0\x9F\xBF", "is not valid UTF-8"}, // overlong 3-byte
        {"\xED\x9F\xBF", ""},             // U+D7FF
        {"\xED\xA0\x80", "is not valid UTF-8"}, // U+D800
        {"\xED\xBF\xBF", "is not valid UTF-8"}, // U+DFFF
        {"\xEE\x80\x80", ""},             // U+E000
        {"\xF0\x90\x80\x80", ""},         // U+10000
        {"\xF0\x8F\xBF\xBF", "is not valid UTF-8"}, // overlong 4-byte
        {"\xF4\x8F\xBF\xBF", ""},         // U+10FFFF
        {"\xF4\x90\x80\x80", "is not valid UTF-8"},
        {"\xF5\x80\x80\x80", "is not valid UTF-8"},
        {"\x80", "is not valid UTF-8"},   // a lone continuation byte
        {"\xE2\x82", "is not valid UTF-8"},
        {"\xE2\x28\xA1", "is not valid UTF-8"},
        {std::string("a\0b", 3), "holds a NUL byte"},
        {"\t", "holds a control character"},
        {"\x1F", "holds a control character"},
        {"\x7F", "holds a control character"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(webserver::TextProblem(c.Text), c.Problem) << testing::PrintToString(c.Text);
}

TEST_P(WebTest, XForwardedForIsBelievedOnlyFromATrustedProxy) {
    // Failed logins claiming another address: the address the server logs
    // for them (what an admin's blocking tools act on) is the real peer's
    // unless that peer is the trusted proxy; the fifth try of one name is
    // slowed whatever address it claims.
    HttpReply last;
    auto fiveTries = [&] {
        const HttpReply form = Get("/login");
        const std::string loginCookie = "sr_login=" + CookieValue(form.SetCookies, "sr_login");
        const std::string csrf = Between(form.Body, "name=\"csrf\" value=\"", "\"");
        for (int i = 0; i < 5; ++i)
            last = Exchange(*session_, "POST", "/login", loginCookie,
                            "csrf=" + csrf + "&user=nobody&password=wrong+password",
                            {{"X-Forwarded-For", "198.51.100." + std::to_string(i + 1)}});
        return last.Status;
    };
    const std::string fromPeer = "statusReceiver: failed login for nobody from 127.0.0.1\n";
    const std::string fromHeader = "statusReceiver: failed login for nobody from 198.51.100.1\n";
    Start();
    EXPECT_EQ(fiveTries(), 429);
    EXPECT_EQ(last.Reason, "Too Many Requests");
    EXPECT_EQ(server_->Stop(), 0);
    EXPECT_GE(Count(dir_.Read("server.log"), fromPeer), 1) << "without trusted-proxy the header is no address\n"
                                                           << dir_.Read("server.log");
    EXPECT_EQ(Count(dir_.Read("server.log"), fromHeader), 0) << dir_.Read("server.log");
    Start({"--trusted-proxy", "192.0.2.1"});
    EXPECT_EQ(fiveTries(), 429);
    EXPECT_EQ(server_->Stop(), 0);
    EXPECT_GE(Count(dir_.Read("server.log"), fromPeer), 1) << "the peer is not the trusted proxy\n"
                                                           << dir_.Read("server.log");
    EXPECT_EQ(Count(dir_.Read("server.log"), fromHeader), 0) << dir_.Read("server.log");
    Start({"--trusted-proxy", "127.0.0.1"});
    EXPECT_EQ(fiveTries(), 429);
    EXPECT_EQ(server_->Stop(), 0);
    EXPECT_EQ(Count(dir_.Read("server.log"), fromHeader), 1) << "behind the trusted proxy the header names the client\n"
                                                             << dir_.Read("server.log");
    EXPECT_EQ(Count(dir_.Read("server.log"), fromPeer), 0) << dir_.Read("server.log");
}

// statusReceiver serve on its own store, plain or over HTTPS, for the tests
// of its connections.
class WebConnections : public ::testing::TestWithParam<bool> {
protected:
    void Serve(const std::vector<std::string>& extra) {
        fs::create_directories(dir_.Path("store"));
        Index::Open(dir_.Path("store") + "/index.sqlite").reset();
        std::vector<std::string> arguments = {"serve", "--listen", "127.0.0.1:0", "--store", dir_.Path("store"),
                                              "--config", "/dev/null"};
        if (GetParam()) {
            const auto made = test::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                                               " -keyout " + test::Quote(dir_.Path("key.pem")) + " -out " +
                                               test::Quote(dir_.Path("cert.pem")));
            ASSERT_EQ(made.ExitCode, 0) << made.Output;
            arguments.insert(arguments.end(), {"--tls-cert", dir_.Path("cert.pem"), "--tls-key", dir_.Path("key.pem")});
            Poco::Net::initializeSSL();
            context_ = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                              Poco::Net::Context::VERIFY_NONE);
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_ = std::make_unique<Server>(arguments, dir_.Path("server.log"));
        ASSERT_GT(server_->Port, 0) << dir_.Read("server.log");
    }
    ~WebConnections() override {
        server_.reset();
        if (context_)
            Poco::Net::uninitializeSSL();
    }

    // The seconds a normal client waits for the login page on a new
    // connection; -1 when it got no page.
    double NormalRequest() {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        if (context_)
            session = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", static_cast<Poco::UInt16>(server_->Port),
                                                                     context_);
        else
            session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", static_cast<Poco::UInt16>(server_->Port));
        session->setTimeout(Poco::Timespan(60, 0));
        try {
            const HttpReply r = Exchange(*session, "GET", "/login", "", "", {});
            if (r.Status != 200 || r.Body.find("name=\"csrf\"") == std::string::npos)
                return -1;
        } catch (const Poco::Exception&) {
            return -1;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // The slow client started in the background; its first line ("open N")
    // read.
    FILE* StartSlowClients(const std::string& groups, int maxSeconds, const std::string& more = "") {
        const std::string command = std::string(EMAILCLIENT_TEST_PYTHON) + " " +
                                    test::Quote(EMAILCLIENT_SLOW_HTTP_CLIENT_SCRIPT) + " --port " +
                                    std::to_string(server_->Port) + (GetParam() ? " --tls" : "") + " --groups " +
                                    groups + " --every 1 --max-seconds " + std::to_string(maxSeconds) + more + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        char line[4096];
        if (pipe && std::fgets(line, sizeof line, pipe))
            opened_ = line;
        return pipe;
    }

    // The slow client's summary once it ended.
    static std::string Summary(FILE* pipe) {
        std::string text;
        char line[65536];
        while (std::fgets(line, sizeof line, pipe))
            text = line;
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        return text;
    }

    test::TempDir dir_;
    std::unique_ptr<Server> server_;
    Poco::Net::Context::Ptr context_;
    std::string opened_;
};

INSTANTIATE_TEST_SUITE_P(Transport, WebConnections, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "https" : "http"; });

// A number from the slow client's JSON summary: "key": NUMBER after the
// mode's name.
double SummaryNumber(const std::string& summary, const std::string& mode, const std::string& key) {
    const std::size_t at = summary.find("\"" + mode + "\": {");
    if (at == std::string::npos)
        return -1;
    const std::size_t value = summary.find("\"" + key + "\": ", at);
    if (value == std::string::npos)
        return -1;
    try {
        return std::stod(summary.substr(value + key.size() + 4));
    } catch (const std::exception&) {
        return -1;
    }
}

TEST_P(WebConnections, SlowClientsHoldNoWorkerAndEachRequestHasOneDeadline) {
    // A time-out of 3 s for the whole request; the tricklers send something
    // every second, so a time-out per read would never end them.
    Serve({"--web-request-timeout", "3s", "--web-threads", "4"});
    FILE* slow = StartSlowClients("silent:70,lines:70,bytes:60", 90);
    ASSERT_NE(slow, nullptr);
    ASSERT_EQ(opened_, "open 200\n") << opened_;
    // While all 200 are open (none has yet reached its 3 s), a normal client
    // is answered within the second the page promises.
    std::vector<double> waits;
    for (int i = 0; i < 3; ++i)
        waits.push_back(NormalRequest());
    for (double wait : waits) {
        EXPECT_GE(wait, 0) << "no page while 200 slow connections were open";
        EXPECT_LT(wait, 1.0) << "seconds for the login page while 200 slow connections were open";
    }
    std::printf("login page with 200 slow connections open (%s): %.3f s, %.3f s, %.3f s\n",
                GetParam() ? "https" : "http", waits[0], waits[1], waits[2]);
    const std::string summary = Summary(slow);
    for (const std::string mode : {"silent", "lines", "bytes"}) {
        EXPECT_EQ(SummaryNumber(summary, mode, "closed"), SummaryNumber(summary, mode, "count")) << mode << summary;
        // Never before the request's time (the load of the machine only
        // makes it later).
        EXPECT_GE(SummaryNumber(summary, mode, "first"), 2.9) << mode << summary;
        // And by it: 10 s to spare for a loaded machine, where a time-out
        // per read, or none, would leave them open to the script's end.
        EXPECT_LT(SummaryNumber(summary, mode, "last"), 13.0) << mode << summary;
    }
    // Who sent part of a request is told why.
    EXPECT_NE(summary.find("\"HTTP/1.1 408 Request Timeout\": 70"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"HTTP/1.1 408 Request Timeout\": 60"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"still_open\": []"), std::string::npos) << summary;
    std::printf("slow client: %s", summary.c_str());
    // And the page is still there.
    EXPECT_GE(NormalRequest(), 0);
    EXPECT_EQ(server_->Stop(), 0) << dir_.Read("server.log");
}

TEST_P(WebConnections, BeyondItsBoundTheConnectionIdleLongestIsClosedFirst) {
    Serve({"--web-connections", "16"});
    // Idle ones first, the longest idle first (the first 16 have been
    // silent for 1.5 s when the next 8 come); where none is idle (each sends
    // a header line every second), the one whose request began first.
    const std::vector<std::pair<std::string, int>> runs = {{"silent:16,silent:8", 24}, {"lines:40", 40}};
    for (const auto& [groups, total] : runs) {
        FILE* slow = StartSlowClients(groups, 4, " --pause 1.5");
        ASSERT_NE(slow, nullptr);
        ASSERT_EQ(opened_, "open " + std::to_string(total) + "\n") << groups << " " << opened_;
        EXPECT_GE(NormalRequest(), 0) << "no page with the connections at their bound";
        const std::string summary = Summary(slow);
        // The script ends after 4 s, far from the 15 s time-out: the ones
        // closed were closed to make room, the oldest first.
        const std::size_t open = summary.find("\"still_open\": [");
        ASSERT_NE(open, std::string::npos) << summary;
        std::vector<int> stillOpen;
        std::string list = summary.substr(open + 15, summary.find(']', open) - open - 15);
        for (std::size_t at = 0; at < list.size();) {
            stillOpen.push_back(std::stoi(list.substr(at)));
            at = list.find(',', at);
            at = at == std::string::npos ? list.size() : at + 1;
        }
        EXPECT_LE(stillOpen.size(), 16u) << groups << " " << summary;
        EXPECT_GE(stillOpen.size(), 8u) << groups << " " << summary;
        // The newest are the ones left: indices total - n ... total - 1.
        for (std::size_t i = 0; i < stillOpen.size(); ++i)
            EXPECT_EQ(stillOpen[i], static_cast<int>(total - stillOpen.size() + i)) << groups << " " << summary;
    }
    EXPECT_EQ(server_->Stop(), 0) << dir_.Read("server.log");
}

TEST(WebSettings, ASecondServerOnTheSamePortIsRefused) {
    // Two servers sharing a port would each get some of the connections.
    test::TempDir dir;
    fs::create_directories(dir.Path("store"));
    Index::Open(dir.Path("store") + "/index.sqlite").reset();
    Server first({"serve", "--listen", "127.0.0.1:0", "--store", dir.Path("store"), "--config", "/dev/null"},
                 dir.Path("first.log"));
    ASSERT_GT(first.Port, 0) << dir.Read("first.log");
    const auto second = test::RunCommand("timeout 30 " + test::Quote(kProgram) + " serve --listen 127.0.0.1:" +
                                         std::to_string(first.Port) + " --store " + test::Quote(dir.Path("store")) +
                                         " --config /dev/null </dev/null");
    EXPECT_EQ(second.ExitCode, 1) << second.Output;
    EXPECT_NE(second.Output.find("cannot serve on 127.0.0.1:" + std::to_string(first.Port)), std::string::npos)
        << second.Output;
    EXPECT_EQ(first.Stop(), 0);
}

TEST(WebKeepAlive, AKeptConnectionServesAgainAndClosesQuietlyWhenIdle) {
    test::TempDir dir;
    fs::create_directories(dir.Path("store"));
    Index::Open(dir.Path("store") + "/index.sqlite").reset();
    // A request time-out of 60 s: the kept connection's own 5 s must be
    // what ends it.
    Server server({"serve", "--listen", "127.0.0.1:0", "--store", dir.Path("store"), "--config", "/dev/null",
                   "--web-request-timeout", "60s"},
                  dir.Path("server.log"));
    ASSERT_GT(server.Port, 0) << dir.Read("server.log");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Two requests in one write, then a third after both answers.
    const std::string request = "GET /login HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string twice = request + request;
    ASSERT_EQ(::send(fd, twice.data(), twice.size(), MSG_NOSIGNAL), static_cast<ssize_t>(twice.size()));
    std::string received;
    char buffer[4096];
    auto answers = [&] { return Count(received, "HTTP/1.1 200 OK\r\n"); };
    while (answers() < 2) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string body = "</html>";
    while (answers() < 3 || Count(received, body) < 3) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    // Then idle: closed without a word, well before the request time-out.
    const auto idleSince = std::chrono::steady_clock::now();
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    const double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - idleSince).count();
    EXPECT_EQ(n, 0) << std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_LT(idle, 30.0);
    ::close(fd);
    EXPECT_EQ(server.Stop(), 0) << dir.Read("server.log");
}

TEST(WebSettings, RequestTimeOutAndConnectionBoundAreChecked) {
    test::TempDir dir;
    fs::create_directories(dir.Path("store"));
    Index::Open(dir.Path("store") + "/index.sqlite").reset();
    const std::string common = " --store " + test::Quote(dir.Path("store")) + " --config /dev/null </dev/null";
    for (const std::string bad : {"--web-request-timeout 0s", "--web-request-timeout 2h", "--web-request-timeout soon",
                                  "--web-connections 8", "--web-connections many"}) {
        const auto run = test::RunCommand(test::Quote(kProgram) + " serve --listen 127.0.0.1:0 " + bad + common);
        EXPECT_EQ(run.ExitCode, 2) << bad << "\n" << run.Output;
        EXPECT_NE(run.Output.find(bad.substr(2, bad.find(' ') - 2)), std::string::npos) << run.Output;
    }
}

} // namespace
