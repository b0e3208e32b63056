/*
 * Serves the status pages over HTTP or HTTPS until a stop signal arrives. ServeWeb binds the
 * socket, builds the one App that the requests share and gives HttpConnections a callback that
 * makes a short-lived Handler per request. There Route picks the answer and returns it as a Reply,
 * and Send writes it out once the index lease has been given back. Apart from /login and /metrics,
 * which check their own credentials, a request needs a session, and a POST also the session's form
 * token. Settings changes invalidate the shared overview, so that the next page shows them.
 */
#include "receiver/web/WebServer.h"

#include "receiver/store/Index.h"
#include "receiver/watch/Metrics.h"
#include "receiver/store/Store.h"
#include "receiver/web/Users.h"
#include "receiver/web/Forms.h"
#include "receiver/web/HttpConnections.h"
#include "receiver/web/IndexPool.h"
#include "receiver/web/LoginThrottle.h"
#include "receiver/web/WebPages.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <sys/resource.h>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using namespace webserver;

namespace {

// The bound of a form's body, used by ReadForm and, through ConnectionLimits, by the connection
// layer too, so that both refuse at the same size.
constexpr std::size_t kMaxFormBytes = 16 * 1024;
// A body up to this size is read and dropped before the refusal, so that
// the client reads the answer instead of a reset connection.
constexpr std::size_t kMaxDrainedBytes = 1024 * 1024;
constexpr const char* kSessionCookie = "sr_session";
constexpr const char* kLoginCookie = "sr_login";
// The browser's device token: sent only to /login.
constexpr const char* kDeviceCookie = "sr_device";
// One year, as the cookie's Max-Age in seconds.
constexpr std::int64_t kDeviceCookieSeconds = 365 * 86400;

// What the requests share. ServeWeb holds it on its stack and the handlers refer to it, so it has
// to outlive the server object.
struct App {
    explicit App(const WebSettings& s)
        : Settings(s), Pool(s.Database), StoreRoot(s.StoreRoot),
          Overview(s.Defaults, s.OverviewMaxAgeSeconds),
          Secure(!s.TlsCertificate.empty() || s.SecureCookie) {}
    WebSettings Settings;
    IndexPool Pool;
    Store StoreRoot;
    OverviewCache Overview;
    LoginThrottle Throttle;
    DeviceTokens Devices;
    // Whether cookies carry the Secure attribute: when this process speaks TLS itself, or when
    // SecureCookie asks for it, as behind a proxy that ends the HTTPS connection. Over plain HTTP
    // a browser would as a rule not send such a cookie back.
    bool Secure;
};

// An answer as data: Route and its helpers fill it without touching the connection, so an
// exception on the way can still be turned into a 500 page.
struct Reply {
    HTTPResponse::HTTPStatus Status = HTTPResponse::HTTP_OK;
    std::string ContentType = "text/html; charset=utf-8";
    std::string Body;
    // A list of pairs, not a map, because a name may occur more than once: a login can set three
    // cookies.
    std::vector<std::pair<std::string, std::string>> Headers;
    Download File; // sent instead of the body when found
    bool Close = false; // the request's body was left unread
};

// 303 makes the browser fetch the location with GET, so a reload after a POST does not send the
// form again. The location goes into the header as it stands; callers encode the values they put
// in.
Reply Redirect(const std::string& location) {
    Reply r;
    r.Status = HTTPResponse::HTTP_SEE_OTHER;
    r.Headers.push_back({"Location", location});
    r.Body = "";
    r.ContentType = "text/plain; charset=utf-8";
    return r;
}

Reply Page(HTTPResponse::HTTPStatus status, std::string body) {
    Reply r;
    r.Status = status;
    r.Body = std::move(body);
    return r;
}

// Lives for one request and keeps no state but the reference to the App.
class Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(App& app) : app_(app) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        Reply reply;
        // Declared outside the try block so that the catch blocks can still reach the lease Route
        // took.
        std::unique_ptr<IndexPool::Lease> lease;
        try {
            reply = Route(request, lease);
        } catch (const Poco::Exception& e) {
            // Null when the failure came before Route took a lease. Otherwise the pool is told
            // that this lease ended in an error, since the failure may have left its index in the
            // middle of something.
            if (lease)
                lease->Broken();
            std::fprintf(stderr, "statusReceiver: %s %s failed: %s\n", request.getMethod().c_str(),
                         Printable(request.getURI()).c_str(), e.displayText().c_str());
            reply = Page(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                         MessagePage("Internal error", "The request failed; the server's log tells why.", nullptr));
        } catch (const std::exception& e) {
            if (lease)
                lease->Broken();
            std::fprintf(stderr, "statusReceiver: %s %s failed: %s\n", request.getMethod().c_str(),
                         Printable(request.getURI()).c_str(), e.what());
            reply = Page(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                         MessagePage("Internal error", "The request failed; the server's log tells why.", nullptr));
        }
        // Ends the lease before the answer is written: the Reply holds its own strings, and a slow
        // client or a long download must not keep an index from other requests.
        lease.reset();
        Send(reply, response);
    }

private:
    // Makes request text fit for one log line: at most 200 bytes, with controls and non-ASCII
    // bytes as "?". A line break in it thus cannot start a forged log entry.
    static std::string Printable(const std::string& text) {
        std::string out;
        for (unsigned char c : text.substr(0, 200))
            out += c < 0x20 || c >= 0x7F ? '?' : static_cast<char>(c);
        return out;
    }

    // Sets the headers first, because they can no longer change once send() or sendBuffer() has
    // started the answer.
    void Send(Reply& reply, HTTPServerResponse& response) {
        response.setStatus(reply.Status);
        // No script at all; styles inline; images only inline SVG.
        response.set("Content-Security-Policy",
                     "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; form-action 'self';"
                     " frame-ancestors 'none'; base-uri 'none'");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        response.set("X-Frame-Options", "DENY");
        response.set("Cache-Control", "no-store");
        // Depends on the certificate and not on App::Secure: the header is sent only when this
        // process itself ends the TLS connection.
        if (!app_.Settings.TlsCertificate.empty())
            response.set("Strict-Transport-Security", "max-age=31536000");
        // add() keeps earlier headers of the same name; set() would leave only the last
        // Set-Cookie.
        for (const auto& [name, value] : reply.Headers)
            response.add(name, value);
        if (reply.Close)
            response.setKeepAlive(false);
        if (reply.File.Found) {
            std::ifstream in(reply.File.Path, std::ios::binary);
            std::error_code ec;
            const auto size = std::filesystem::file_size(reply.File.Path, ec);
            // The index may name a file that is gone from the disk or cannot be read. Nothing has
            // been sent yet, so the status can still become 404.
            if (!in || ec) {
                response.setStatus(HTTPResponse::HTTP_NOT_FOUND);
                response.setContentType("text/plain; charset=utf-8");
                response.sendBuffer("not found\n", 10);
                return;
            }
            response.setContentType(reply.File.ContentType);
            // The name is put between quotes without escaping, which relies on Download's rule
            // that it holds only letters, digits, dot, underscore and hyphen.
            response.set("Content-Disposition", "attachment; filename=\"" + reply.File.FileName + "\"");
            response.setContentLength64(static_cast<Poco::UInt64>(size));
            std::ostream& out = response.send();
            char buffer[64 * 1024];
            // The last read comes up short and ends the loop, but gcount() still tells how much to
            // write: a file of 100000 bytes goes out as 65536 and then 34464. A client that stops
            // reading ends it through out.
            while (in && out) {
                in.read(buffer, sizeof buffer);
                out.write(buffer, in.gcount());
            }
            return;
        }
        response.setContentType(reply.ContentType);
        response.sendBuffer(reply.Body.data(), reply.Body.size());
    }

    // A maxAge above 0 is a lifetime in seconds, 0 makes the browser delete the cookie, and a
    // negative one leaves Max-Age out, so that the cookie lasts for the browser session. Deleting
    // works only with the path the cookie was set with.
    std::string Cookie(const std::string& name, const std::string& value, const std::string& path,
                       std::int64_t maxAge) const {
        std::string cookie = name + "=" + value + "; Path=" + path + "; HttpOnly; SameSite=Strict";
        if (maxAge >= 0)
            cookie += "; Max-Age=" + std::to_string(maxAge);
        if (app_.Secure)
            cookie += "; Secure";
        return cookie;
    }

    // The address for the log of failed logins. X-Forwarded-For counts only when the peer is one
    // of the configured proxies, compared as text, since any client can send that header.
    std::string ClientAddress(HTTPServerRequest& request) const {
        const std::string peer = request.clientAddress().host().toString();
        const auto& proxies = app_.Settings.TrustedProxies;
        if (std::find(proxies.begin(), proxies.end(), peer) != proxies.end() && request.has("X-Forwarded-For")) {
            std::string forwarded = request.get("X-Forwarded-For");
            // The last entry is the one the nearest proxy added; those before it may come from the
            // client. "a, b" has its last comma at 1, which leaves " b" and, trimmed, "b". A blank
            // entry falls through to the peer's address.
            const std::size_t comma = forwarded.rfind(',');
            if (comma != std::string::npos)
                forwarded = forwarded.substr(comma + 1);
            const std::size_t a = forwarded.find_first_not_of(' ');
            const std::size_t b = forwarded.find_last_not_of(' ');
            if (a != std::string::npos)
                return forwarded.substr(a, std::min<std::size_t>(b - a + 1, 64));
        }
        return peer;
    }

    // The body of a POST form, bounded; false when it is too large or not a form.
    static bool ReadForm(HTTPServerRequest& request, Fields& fields, HTTPResponse::HTTPStatus& status) {
        // Set before the checks, so that a wrong content type and fields that do not parse both
        // report 400; only the size checks change it. The caller reads it only when the result is
        // false.
        status = HTTPResponse::HTTP_BAD_REQUEST;
        // Compares the beginning only, so that a parameter such as "; charset=utf-8" may follow.
        if (request.getContentType().rfind("application/x-www-form-urlencoded", 0) != 0)
            return false;
        // A declared length is judged before anything is read. Above kMaxDrainedBytes the body
        // stays unread, and that is why callers set Close on a failed read.
        if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(kMaxFormBytes)) {
            status = HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE;
            if (request.getContentLength64() <= static_cast<Poco::Int64>(kMaxDrainedBytes)) {
                char sink[16 * 1024];
                std::istream& in = request.stream();
                // A short last read fails but still has bytes, hence the second condition: 20000
                // bytes come as 16384 and 3616, and the read after that gets 0 and ends the loop.
                while (in.read(sink, sizeof sink) || in.gcount() > 0) {
                }
            }
            return false;
        }
        // One byte more than allowed, for bodies without a declared length: exactly 16384 bytes
        // pass, while a longer body fills all 16385 and is recognised as too large without reading
        // the rest.
        std::string body(kMaxFormBytes + 1, '\0');
        std::istream& in = request.stream();
        in.read(body.data(), static_cast<std::streamsize>(body.size()));
        body.resize(static_cast<std::size_t>(in.gcount()));
        if (body.size() > kMaxFormBytes) {
            status = HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE;
            return false;
        }
        return ParseFields(body, fields);
    }

    // The context is null on the login path, where there is no session yet.
    Reply Forbidden(const PageContext* context) {
        return Page(HTTPResponse::HTTP_FORBIDDEN,
                    MessagePage("Forbidden", "The form's token is missing or wrong; load the page again.", context));
    }

    Reply NotFound(const PageContext* context) {
        return Page(HTTPResponse::HTTP_NOT_FOUND, MessagePage("Not found", "There is no such page or file.", context));
    }

    // Decides in a fixed order: method, URI, metrics, login, session, form token, then the page.
    // The lease is handed out through the parameter, so that handleRequest can mark it broken or
    // end it.
    Reply Route(HTTPServerRequest& request, std::unique_ptr<IndexPool::Lease>& lease) {
        const std::string& method = request.getMethod();
        // HEAD takes the same way through the pages as GET.
        const bool get = method == "GET" || method == "HEAD";
        const bool post = method == "POST";
        if (!get && !post) {
            Reply r = Page(HTTPResponse::HTTP_METHOD_NOT_ALLOWED, MessagePage("Not allowed", "", nullptr));
            r.Headers.push_back({"Allow", "GET, HEAD, POST"});
            return r;
        }
        Poco::URI uri;
        try {
            uri = Poco::URI(request.getURI());
        } catch (const Poco::SyntaxException&) {
            return Page(HTTPResponse::HTTP_BAD_REQUEST, MessagePage("Bad request", "", nullptr));
        }
        const std::string path = uri.getPath();
        Fields query;
        // Gets the query still percent-encoded, so that a %26 inside a value is not mistaken for
        // the & between two fields.
        if (!ParseFields(uri.getRawQuery(), query))
            return Page(HTTPResponse::HTTP_BAD_REQUEST, MessagePage("Bad request", "", nullptr));
        const std::int64_t now = std::time(nullptr);

        // Comes before the lease and the session, because a metrics client shows a bearer token
        // instead of a cookie. A POST to this path goes on below like one to an unknown page.
        if (path == "/metrics" && get)
            return Metrics(request, lease, now);

        // Taken only now, so that requests refused above do not occupy an index of the pool.
        lease = app_.Pool.Take();
        Index& index = **lease;
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        const std::string token = cookies.get(kSessionCookie, "");
        std::optional<WebSession> session;
        if (!token.empty())
            session = FindSession(index, token, now);

        // Has to come before the session check below, whose redirect to /login would otherwise
        // lead back to itself.
        if (path == "/login") {
            if (session && get)
                return Redirect("/");
            if (post)
                return Login(request, index, cookies, now);
            // A second tab, or the browser's second fetch of the page, keeps
            // the token the first one got.
            std::string kept = cookies.get(kLoginCookie, "");
            // Accepts only the form Login asks for, 64 characters, and of these only lowercase hex
            // digits, because the value goes back into the page and a Set-Cookie header. Anything
            // else is cleared and LoginForm draws a new token.
            if (kept.size() != 64 || kept.find_first_not_of("0123456789abcdef") != std::string::npos)
                kept.clear();
            return LoginForm("", HTTPResponse::HTTP_OK, kept);
        }
        if (!session) {
            Reply r = Redirect("/login");
            // The body of a POST has not been read here; on a connection kept open its bytes would
            // be taken for the next request.
            r.Close = post;
            return r;
        }
        const PageContext context{session->User, session->Csrf, now};

        Fields form;
        if (post) {
            HTTPResponse::HTTPStatus status;
            if (!ReadForm(request, form, status)) {
                Reply r = Page(status, MessagePage("Bad request", "The form could not be read.", &context));
                r.Close = true;
                return r;
            }
            // Checked before any path is looked at, so that each POST action below, and any added
            // there, is covered.
            if (!SameSecret(Field(form, "csrf"), session->Csrf))
                return Forbidden(&context);
            if (path == "/logout") {
                // Ends the session in the index as well as in the browser: deleting the cookie
                // alone would leave a copied token valid.
                EndSession(index, token);
                Reply r = Redirect("/login");
                r.Headers.push_back({"Set-Cookie", Cookie(kSessionCookie, "", "/", 0)});
                return r;
            }
            if (path == "/machine/watch")
                return ChangeWatch(index, form, context);
            return NotFound(&context);
        }

        if (path == "/") {
            OverviewQuery q;
            q.Customer = Field(query, "customer");
            q.State = Field(query, "state");
            static const std::vector<std::string> kStates = {"up", "late", "silent", "paused", "never_heard"};
            // An unknown state becomes "", which lists all machines; an unknown sort column
            // likewise leaves the default "customer" in place.
            if (std::find(kStates.begin(), kStates.end(), q.State) == kStates.end())
                q.State.clear();
            q.Search = Field(query, "q").substr(0, 200);
            static const std::vector<std::string> kSorts = {"state", "customer", "line", "serial",
                                                            "ctp",   "version",  "age",  "size"};
            const std::string sort = Field(query, "sort");
            if (std::find(kSorts.begin(), kSorts.end(), sort) != kSorts.end())
                q.Sort = sort;
            q.Descending = Field(query, "dir") == "desc";
            q.Page = PageNumber(Field(query, "page"));
            // The pointer Get returns is a temporary that lives to the end of this statement, so
            // the snapshot stays valid while the page is built, even if another thread publishes a
            // newer one.
            return Page(HTTPResponse::HTTP_OK, OverviewPage(*app_.Overview.Get(index, now), q, context));
        }
        if (path == "/machine") {
            MachineQuery q;
            q.Serial = Field(query, "serial");
            q.Page = PageNumber(Field(query, "page"));
            // Without a usable id, Transmission stays 0 and the page lists the last accepted one.
            if (const auto id = ParseId(Field(query, "t")))
                q.Transmission = *id;
            // Set by the redirect at the end of ChangeWatch.
            if (Field(query, "saved") == "1")
                q.Message = "The watch settings were changed.";
            return MachineReply(index, q, context, HTTPResponse::HTTP_OK);
        }
        if (path == "/rejected")
            return Page(HTTPResponse::HTTP_OK, RejectedPage(index, PageNumber(Field(query, "page")), context));

        // Downloads: by the index's number only; the path comes from the index.
        const std::string archivePrefix = "/archive/";
        // What follows the prefix has to be an id as a whole; "/archive/17" looks up 17. A bad id
        // and an unknown one give the same 404.
        if (path.rfind(archivePrefix, 0) == 0) {
            const auto id = ParseId(path.substr(archivePrefix.size()));
            Reply r;
            if (id)
                r.File = FindArchive(index, app_.StoreRoot, *id);
            return r.File.Found ? r : NotFound(&context);
        }
        const std::string rejectedPrefix = "/rejected/";
        const std::string mailSuffix = "/mail";
        // The length check leaves at least one character for the id: "/rejected/5/mail" has 16
        // characters, 10 for the prefix and 5 for the suffix. "/rejected/mail" has 14, where both
        // share a slash, and the unsigned subtraction below would wrap around.
        if (path.rfind(rejectedPrefix, 0) == 0 && path.size() > rejectedPrefix.size() + mailSuffix.size() &&
            path.compare(path.size() - mailSuffix.size(), mailSuffix.size(), mailSuffix) == 0) {
            const auto id = ParseId(path.substr(rejectedPrefix.size(), path.size() - rejectedPrefix.size() - mailSuffix.size()));
            Reply r;
            if (id)
                r.File = FindRejectedMail(index, app_.StoreRoot, *id);
            return r.File.Found ? r : NotFound(&context);
        }
        return NotFound(&context);
    }

    // Shared by the plain view of a machine and by ChangeWatch, which shows its error on the same
    // page with status 400.
    Reply MachineReply(Index& index, const MachineQuery& q, const PageContext& context,
                       HTTPResponse::HTTPStatus status) {
        auto snapshot = app_.Overview.Get(index, context.Now);
        if (!snapshot->BySerial.count(q.Serial)) {
            // Perhaps newer than the overview's list; one the index does
            // not know is no reason to build the whole list again.
            if (!MachineKnown(index, q.Serial))
                return NotFound(&context);
            // A list built in this very second is not built again. Invalidate has to come first,
            // or Get could return the same snapshot because it is still within its maximum age.
            if (snapshot->Built < context.Now) {
                app_.Overview.Invalidate();
                snapshot = app_.Overview.Get(index, context.Now);
            }
        }
        std::string page = MachinePage(index, app_.StoreRoot, *snapshot, q, context);
        // MachinePage returns "" for a machine it does not find.
        if (page.empty())
            return NotFound(&context);
        return Page(status, std::move(page));
    }

    // Changes only the fields the form filled in. All are parsed before anything is stored, so one
    // bad value leaves the settings as they were, and the first error found is the one shown.
    Reply ChangeWatch(Index& index, const Fields& form, const PageContext& context) {
        MachineQuery q;
        q.Serial = Field(form, "serial");
        WatchSettingChange change;
        std::string error;
        // An empty field leaves the optional unset, meaning no change, while "default" stores 0. A
        // bad value sets the error only if there is none yet.
        auto duration = [&](const char* name, const char* title, std::optional<std::int64_t>& into) {
            const std::string value = Field(form, name);
            std::int64_t seconds = 0;
            if (value.empty())
                return;
            if (value == "default")
                into = 0;
            else if (ParseDuration(value, seconds))
                into = seconds;
            else if (error.empty())
                error = std::string("The ") + title + " needs a duration such as 90m, 24h or 7d, or \"default\".";
        };
        duration("period", "period", change.Period);
        duration("grace", "grace", change.Grace);
        const std::string pause = Field(form, "pause_until");
        std::int64_t until = 0;
        // "none" ends a pause by storing 0, while an empty field leaves the present pause alone.
        if (pause == "none")
            change.PausedUntil = 0;
        else if (!pause.empty() && ParseUtcTime(pause, until))
            change.PausedUntil = until;
        else if (!pause.empty() && error.empty())
            error = "The pause needs a date (2027-01-07 or 2027-01-07T08:00:00Z) or \"none\".";
        // Tests whether the optionals are set and not what they hold, so a 0 from "default" or
        // "none" counts as a change.
        if (error.empty() && !change.Period && !change.Grace && !change.PausedUntil)
            error = "Nothing to change: give a period, a grace or a pause.";
        if (error.empty() && !SetMachineWatch(index, q.Serial, change, error)) {
            // A refusal that came without a reason still needs a text, because the check below
            // tells failure from success by the error string alone.
            if (error.empty())
                error = "The settings were not changed.";
        }
        if (!error.empty()) {
            q.Message = error;
            q.MessageIsError = true;
            return MachineReply(index, q, context, HTTPResponse::HTTP_BAD_REQUEST);
        }
        // Before the redirect, so that the page the browser loads next is built with the new
        // settings.
        app_.Overview.Invalidate();
        return Redirect("/machine?serial=" + UrlValue(q.Serial) + "&saved=1");
    }

    Reply LoginForm(const std::string& message, HTTPResponse::HTTPStatus status, std::string csrf = "") {
        Reply r;
        // Callers pass the present token to keep it: after a failed try, login forms open in other
        // tabs still match the cookie. Only an empty one is replaced.
        if (csrf.empty())
            csrf = RandomHex(32);
        r.Status = status;
        r.Body = LoginPage(csrf, message);
        // Double submit: the form's token must come back with the cookie.
        r.Headers.push_back({"Set-Cookie", Cookie(kLoginCookie, csrf, "/login", 3600)});
        return r;
    }

    // Goes from the cheap checks to the costly one: form, token, shape of the name, throttle and
    // only then the password.
    Reply Login(HTTPServerRequest& request, Index& index, const Poco::Net::NameValueCollection& cookies,
                std::int64_t now) {
        Fields form;
        HTTPResponse::HTTPStatus status;
        if (!ReadForm(request, form, status)) {
            Reply r = Page(status, MessagePage("Bad request", "The form could not be read.", nullptr));
            r.Close = true;
            return r;
        }
        const std::string expected = cookies.get(kLoginCookie, "");
        // The length check also refuses a missing cookie; without it an empty cookie would equal a
        // form field that is empty too.
        if (expected.size() != 64 || !SameSecret(Field(form, "csrf"), expected))
            return Forbidden(nullptr);
        const std::string user = Field(form, "user");
        const std::string password = Field(form, "password");
        std::string why;
        // Gives the same answer as a wrong password. The throttle is not asked, so such a try
        // counts against no key.
        if (!ValidUserName(user, why) || password.empty())
            return LoginForm("Wrong user name or password.", HTTPResponse::HTTP_UNAUTHORIZED, expected);
        // A browser this user logged in with before counts its own failures;
        // every other try counts against the name. No key by address: behind
        // a proxy every client has the proxy's.
        const std::string device = cookies.get(kDeviceCookie, "");
        // The cookie serves as a key only when the token is known for this very user. A made-up
        // one falls back to the name's key, so inventing tokens does not give fresh tries. The
        // prefixes keep the two kinds of key apart.
        const bool knownDevice = !device.empty() && app_.Devices.Knows(device, user);
        const std::string key = knownDevice ? "device:" + device : "user:" + user;
        // Returns the seconds still to wait, 0 when the try may go ahead. Asked before the
        // password is checked, so a blocked key is refused even with the right one. The outcome is
        // reported below under the same key.
        const std::int64_t wait = app_.Throttle.Begin(key, now);
        if (wait > 0) {
            Reply r = LoginForm("Too many failed logins: try again in " + std::to_string(wait) + " s.",
                                HTTPResponse::HTTP_TOO_MANY_REQUESTS, expected);
            r.Headers.push_back({"Retry-After", std::to_string(wait)});
            return r;
        }
        if (!CheckUserPassword(index, user, password)) {
            // Reads the clock again instead of using now, which was taken before the password
            // check and may be behind by the time that took.
            app_.Throttle.Failed(key, std::time(nullptr));
            // For the admin's tools (fail2ban and the like) that block addresses.
            std::fprintf(stderr, "statusReceiver: failed login for %s from %s\n", user.c_str(),
                         Printable(ClientAddress(request)).c_str());
            return LoginForm("Wrong user name or password.", HTTPResponse::HTTP_UNAUTHORIZED, expected);
        }
        app_.Throttle.Succeeded(key);
        WebSession session;
        const std::string token = CreateSession(index, user, now, session);
        Reply r = Redirect("/");
        // With -1 the cookie has no Max-Age, so the browser drops it when its session ends.
        r.Headers.push_back({"Set-Cookie", Cookie(kSessionCookie, token, "/", -1)});
        r.Headers.push_back({"Set-Cookie", Cookie(kLoginCookie, "", "/login", 0)});
        // A known browser keeps its token. One that is new, or known only for another user, gets a
        // fresh token that replaces the old cookie.
        if (!knownDevice) {
            const std::string fresh = RandomHex(32);
            app_.Devices.Remember(fresh, user);
            r.Headers.push_back({"Set-Cookie", Cookie(kDeviceCookie, fresh, "/login", kDeviceCookieSeconds)});
        }
        return r;
    }

    // Without a configured token the path answers 404 like an unknown page, so metrics are off
    // unless set up. The lease is taken only after the token has matched.
    Reply Metrics(HTTPServerRequest& request, std::unique_ptr<IndexPool::Lease>& lease, std::int64_t now) {
        if (app_.Settings.MetricsToken.empty())
            return NotFound(nullptr);
        const std::string authorization = request.get("Authorization", "");
        const std::string prefix = "Bearer ";
        if (authorization.rfind(prefix, 0) != 0 ||
            !SameSecret(authorization.substr(prefix.size()), app_.Settings.MetricsToken)) {
            Reply r;
            r.Status = HTTPResponse::HTTP_UNAUTHORIZED;
            r.ContentType = "text/plain; charset=utf-8";
            r.Body = "a bearer token is needed\n";
            r.Headers.push_back({"WWW-Authenticate", "Bearer realm=\"statusReceiver metrics\""});
            return r;
        }
        lease = app_.Pool.Take();
        Reply r;
        r.ContentType = "text/plain; version=0.0.4; charset=utf-8";
        r.Body = MetricsText(**lease, now, app_.Settings.Defaults);
        return r;
    }

    // Stays valid because ServeWeb stops the server before its App goes out of scope.
    App& app_;
};

bool IsLoopback(const Poco::Net::SocketAddress& address) {
    return address.host().isLoopback();
}

// Each connection holds a descriptor; a low soft limit would refuse
// connections long before the server's own bound.
void RaiseOpenFileLimit(std::size_t needed) {
    rlimit limit{};
    // Leaves the limit alone when it cannot be read or is already high enough; it is only ever
    // raised.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed)
        return;
    // The soft limit may go no higher than the hard one: with 1064 needed, a hard limit of 4096
    // gives 1064, one of 512 gives 512. If the call fails, the server goes on with the old limit.
    limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

// Blocks until SIGINT or SIGTERM. Returns 0 after such a stop, 1 when the socket or TLS cannot be
// set up and 2 when the listen setting is no address. An exception from opening the database goes
// to the caller.
int ServeWeb(const WebSettings& settings) {
    // Brought up to date, and a broken database named, before listening.
    Index::Open(settings.Database);
    Poco::Net::SocketAddress address;
    try {
        address = Poco::Net::SocketAddress(settings.Listen);
    } catch (const Poco::Exception& e) {
        std::fprintf(stderr, "statusReceiver: listen needs HOST:PORT, not \"%s\" (%s)\n", settings.Listen.c_str(),
                     e.displayText().c_str());
        return 2;
    }
    App app(settings);

    // SIGINT and SIGTERM are waited for below; every thread started from
    // here on inherits the blocked mask.
    sigset_t stopSignals;
    // sigwait needs the signals blocked in all threads: one that had them unblocked could receive
    // the signal, whose default action ends the process without the orderly stop.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<Poco::Net::ServerSocket> socket;
    // Declared out here because HttpConnections gets only the raw context from it; this pointer
    // has to hold it while the server runs.
    Poco::Net::Context::Ptr context;
    const bool tls = !settings.TlsCertificate.empty();
    try {
    if (tls) {
        Poco::Net::initializeSSL();
        // Poco takes the key file before the certificate. VERIFY_NONE means that clients are not
        // asked for a certificate; they identify themselves by the login.
        context = new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, settings.TlsKey, settings.TlsCertificate, "",
            Poco::Net::Context::VERIFY_NONE, 9, false, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:!aNULL:!MD5:!RC4:!3DES");
        context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
        context->preferServerCiphers();
    }
    // Without SO_REUSEPORT (Poco sets it with the address): a second server
    // on the port is an error, not a share of the connections.
    socket = std::make_unique<Poco::Net::ServerSocket>();
    // The first flag allows the address to be bound again while old connections still linger, so a
    // restart need not wait; the second turns port sharing off.
    socket->bind(address, true, false);
    socket->listen(256);
    if (!tls && !IsLoopback(address))
        std::fprintf(stderr, "statusReceiver: serving plain HTTP on %s: meant for loopback behind a reverse proxy"
                             " that speaks HTTPS (or give tls-cert and tls-key)\n",
                     address.toString().c_str());
    } catch (const Poco::Exception& e) {
        std::fprintf(stderr, "statusReceiver: cannot serve on %s: %s\n", settings.Listen.c_str(), e.displayText().c_str());
        return 1;
    }
    // A client gone before its answer is written is a failed write, not
    // the end of the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Room beyond the connections themselves, as the listening socket, the database and files
    // being sent need descriptors too.
    RaiseOpenFileLimit(settings.MaxConnections + 64);

    ConnectionLimits limits;
    limits.Workers = settings.Threads;
    limits.RequestTimeout = std::chrono::seconds(settings.RequestTimeoutSeconds);
    limits.MaxConnections = settings.MaxConnections;
    limits.MaxBodyBytes = kMaxFormBytes;
    limits.MaxDrainedBytes = kMaxDrainedBytes;
    // Declared after the App, socket and context it uses, and so destroyed before them. The last
    // callback makes the pages for refusals by the connection layer, where no session is known.
    HttpConnections server(
        *socket, tls ? context->sslContext() : nullptr, limits,
        [&app](HTTPServerRequest& request, HTTPServerResponse& response) { Handler(app).handleRequest(request, response); },
        [](const std::string& title, const std::string& reason) { return MessagePage(title, reason, nullptr); });
    server.Start();
    // Asked of the socket and not taken from the settings: with port 0 the system picks the port,
    // and the line printed shows the real one.
    const Poco::Net::SocketAddress bound = socket->address();
    std::printf("statusReceiver: serving on %s://%s\n", tls ? "https" : "http", bound.toString().c_str());
    // Output to a pipe or file is buffered in blocks, and the line would otherwise stay there
    // while the server runs.
    std::fflush(stdout);

    int stopSignal = 0;
    // A signal that came during the start is still pending, because it was blocked, and is taken
    // here at once.
    sigwait(&stopSignals, &stopSignal);
    // Comes before the TLS library is shut down, since open connections still use it.
    server.Stop();
    if (tls)
        Poco::Net::uninitializeSSL();
    std::printf("statusReceiver: stopped\n");
    return 0;
}
