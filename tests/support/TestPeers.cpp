/*
 * Runs the peers that the tests talk to and inspects what they leave behind: an SMTP test server,
 * certificates, and child processes. On POSIX the server and openssl are started directly; on
 * Windows the same requests go to a broker over loopback, and PeerPath turns the paths it answers
 * into ones a Windows program can open. The constructor starts the server without waiting for it,
 * Port then reads the announced port numbers, and Mails and the Session methods read the files the
 * server writes into its output folder. Destroying the server object ends the server.
 */
#include "TestPeers.h"

#include "TempDir.h"
#include "platform/Process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
// Windows programs run under Wine and cannot start Linux programs: the test
// server and openssl run on the Linux side, started by smtp_broker.py (a CTest
// fixture), reached over loopback.
#include <Poco/Net/Net.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <windows.h>

#include <tlhelp32.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

// Takes each backslash together with the character after it, so an escaped backslash followed by n
// yields a backslash and an n, not a line feed. A lone backslash at the end of the text is kept.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A final line feed adds no empty line: "a\nb\n" gives "a" and "b". Session relies on this when it
// compares the last line with "closed".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

#ifndef _WIN32
// Runs a program to its end; throws when it fails.
void Run(const std::vector<std::string>& command) {
    // The pointers refer to the strings in command, which outlive the spawn. The const_cast only
    // satisfies the signature; posix_spawnp does not change the texts.
    std::vector<char*> argv;
    for (const std::string& s : command)
        argv.push_back(const_cast<char*>(s.c_str()));
    // The argument list must end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp looks the program up in PATH, so a bare "openssl" is enough. It returns the
    // error number instead of setting errno.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + command[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(command[0] + " failed");
}
#endif

#ifdef _WIN32

// The port comes from a file. A missing, empty or non-numeric file makes atoi return 0, which is
// reported as a missing broker.
Poco::Net::StreamSocket ConnectToBroker() {
    Poco::Net::initializeNetwork();
    const std::string portFile = ReadWholeFile(PeerPath(EMAILCLIENT_SMTP_BROKER_PORT_FILE));
    const int port = std::atoi(portFile.c_str());
    if (port <= 0)
        throw std::runtime_error("no SMTP test broker: run the tests through ctest");
    return Poco::Net::StreamSocket(
        Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
}

// One line from the broker without its end; false at the end of the stream.
bool ReadLine(Poco::Net::StreamSocket& socket, std::string& line) {
    // Reads byte by byte so that nothing after the line feed is taken from the socket; the next
    // call finds it there. An empty line gives true with an empty text, and an unfinished last
    // line still counts as a line.
    line.clear();
    char c = 0;
    while (socket.receiveBytes(&c, 1) == 1) {
        if (c == '\n')
            return true;
        line += c;
    }
    return !line.empty();
}

// An empty line closes the request: {"certificates"} is sent as "certificates\n\n".
void SendRequest(Poco::Net::StreamSocket& socket, const std::vector<std::string>& lines) {
    std::string request;
    for (const std::string& line : lines)
        request += line + "\n";
    request += "\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
}
#endif

} // namespace

// Unused natively, where the test starts its server itself.
struct TSmtpTestServer::TBrokerLink {
#ifdef _WIN32
    // Stays open as long as the server object lives: the constructor sends the options and reads
    // the folder over it, and Port reads the port lines that follow.
    Poco::Net::StreamSocket Socket;
#endif
};

// Either branch ends with a folder that this object itself created, which matters because the
// destructor deletes it with all its contents.
TTempFolder::TTempFolder() {
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                           ("emailclient-" + std::to_string(random()));
        // False means the name is already taken, so another random one is tried. Other errors
        // throw from this overload.
        if (std::filesystem::create_directory(path)) {
            path_ = path.string();
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "emailclient-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TTempFolder::~TTempFolder() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A missing key and a field with an empty value both give an empty string; All tells them apart by
// returning no entry for the missing key.
std::string TReceivedMail::Get(const std::string& key) const {
    const auto it = Fields.find(key);
    return it == Fields.end() ? std::string() : it->second;
}

std::vector<std::string> TReceivedMail::All(const std::string& key) const {
    std::vector<std::string> out;
    const auto range = Fields.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(it->second);
    return out;
}

TSmtpTestServer::TSmtpTestServer(const std::vector<std::string>& options)
    : TSmtpTestServer(TServerVariants{{options}}) {}

// The variants are flattened into one argument list with "--variant" between them: {{"a"}, {"b",
// "c"}} becomes a --variant b c. Their number is kept because Port must know how many port lines
// to expect.
TSmtpTestServer::TSmtpTestServer(const TServerVariants& variantList)
    : variants_(variantList.List.size()) {
    const std::vector<std::vector<std::string>>& variants = variantList.List;
#ifdef _WIN32
    std::vector<std::string> options;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0)
            options.push_back("--variant");
        options.insert(options.end(), variants[i].begin(), variants[i].end());
    }
    broker_ = std::make_unique<TBrokerLink>(TBrokerLink{ConnectToBroker()});
    SendRequest(broker_->Socket, options);
    std::string folder;
    // The first answer line is the output folder as the Linux side names it; the port lines come
    // after it and are left for Port.
    if (!ReadLine(broker_->Socket, folder))
        throw std::runtime_error("the SMTP test broker did not answer");
    outFolder_ = PeerPath(folder);
#else
    outFolder_ = folder_.Path();
    std::vector<std::string> command = {EMAILCLIENT_TEST_PYTHON, EMAILCLIENT_SMTP_SERVER_SCRIPT,
                                        "--out", folder_.Path()};
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0)
            command.push_back("--variant");
        command.insert(command.end(), variants[i].begin(), variants[i].end());
    }
    std::vector<char*> argv;
    for (const std::string& s : command)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    // Close-on-exec keeps these descriptors out of every program the test starts. A child holding
    // a copy of in[1] would otherwise keep the server's input from ending. The dup2 actions below
    // give the server its two ends without the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Port quotes this file in its exception when the server gives no usable port.
    const std::string errorLog = folder_.File("server.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the server's ends. If out[1] stayed open here, Port would wait forever
    // on a server that died before announcing its ports.
    close(in[0]);
    close(out[1]);
    // The destructor does not run for an object whose constructor threw, so the remaining ends are
    // closed by hand.
    if (error != 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error("cannot start the SMTP test server");
    }
    stdin_ = in[1];
    stdout_ = out[0];
#endif
}

// Blocks on the first call until every variant has announced its port, one per line in the order
// of the variants, or the output ends. The numbers are cached in ports_, so later calls only look
// them up.
int TSmtpTestServer::Port(std::size_t variant) const {
#ifdef _WIN32
    std::string line;
    while (ports_.size() < variants_ && ReadLine(broker_->Socket, line))
        ports_.push_back(std::atoi(line.c_str()));
#else
    // A descriptor of -1 marks the output as already read and closed; the destructor checks the
    // same value.
    if (stdout_ >= 0) {
        std::string line;
        char c = 0;
        while (ports_.size() < variants_ && read(stdout_, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            ports_.push_back(std::atoi(line.c_str()));
            line.clear();
        }
        close(stdout_);
        stdout_ = -1;
    }
#endif
    // Too few lines mean the server ended early, and a line that is not a number became 0. Both
    // are reported with the server's error output.
    if (variant >= ports_.size() || ports_[variant] <= 0)
        throw std::runtime_error("the SMTP test server did not start: " +
                                 ReadWholeFile(File(0, "server.err")));
    return ports_[variant];
}

TSmtpTestServer::~TSmtpTestServer() {
#ifdef _WIN32
    // Closing the connection ends the server; the broker removes its folder.
    if (broker_)
        broker_->Socket.close();
#else
    if (stdout_ >= 0)
        close(stdout_);
    // Ends the server's input, then gives it up to 500 waits of 10 ms, about 5 s, to exit by
    // itself.
    close(stdin_);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught or ignored, so the blocking waitpid after it returns and leaves no
    // zombie behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
#endif
}

// Variant 0 writes directly into the output folder, the others into subfolders: variant 2 and
// "session-1.log" give outFolder_ + "/variant-2/session-1.log".
std::string TSmtpTestServer::File(std::size_t variant, const std::string& name) const {
    const std::string base = variant == 0 ? outFolder_
                                          : outFolder_ + "/variant-" + std::to_string(variant);
    return base + "/" + name;
}

std::vector<TReceivedMail> TSmtpTestServer::Mails(std::size_t variant) const {
    std::vector<TReceivedMail> mails;
    // Messages are numbered from 1 without gaps; the first number that has no .txt file ends the
    // list.
    for (int n = 1;; ++n) {
        const std::string base = File(variant, "message-" + std::to_string(n));
        if (!std::filesystem::exists(test::U8Path(base + ".txt")))
            break;
        TReceivedMail mail;
        mail.Raw = ReadWholeFile(base + ".eml");
        for (const std::string& line : Lines(ReadWholeFile(base + ".txt"))) {
            // Only the first equals sign separates key and value, so a value may contain more of
            // them. Lines without one are skipped.
            const std::size_t eq = line.find('=');
            // The value of "part-file" is a path written by the server, so it is unescaped first
            // and then converted for this side; other values are only unescaped.
            if (eq != std::string::npos)
                mail.Fields.emplace(line.substr(0, eq), line.compare(0, eq, "part-file") == 0
                                                            ? PeerPath(Unescape(line.substr(eq + 1)))
                                                            : Unescape(line.substr(eq + 1)));
        }
        mails.push_back(std::move(mail));
    }
    return mails;
}

std::vector<std::string> TSmtpTestServer::Session(int n, std::size_t variant) const {
    const std::string path = File(variant, "session-" + std::to_string(n) + ".log");
    std::vector<std::string> lines;
    // The server notes the close a moment after the client's; 10 s is a
    // safety net, not a figure under test.
    for (int i = 0; i < 1000; ++i) {
        // The whole log is read again each time. A file that does not exist yet reads as empty and
        // simply means another wait. If "closed" never comes, the lines found so far are returned
        // without an error.
        lines = Lines(ReadWholeFile(path));
        if (!lines.empty() && lines.back() == "closed")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
}

// Unlike Session this does not wait, so it also suits a connection that is still open.
std::vector<std::string> TSmtpTestServer::SessionSoFar(int n, std::size_t variant) const {
    return Lines(ReadWholeFile(File(variant, "session-" + std::to_string(n) + ".log")));
}

int TSmtpTestServer::SessionCount(std::size_t variant) const {
    int n = 0;
    // Session logs are numbered from 1, and counting stops at the first missing number.
    while (std::filesystem::exists(File(variant, "session-" + std::to_string(n + 1) + ".log")))
        ++n;
    return n;
}

#ifdef _WIN32
const TTestCertificates& TestCertificates() {
    static TTestCertificates certificates;
    static std::once_flag once;
    // call_once makes one set for the whole process. If the lambda throws, the flag stays unset
    // and the next call tries again.
    std::call_once(once, [] {
        Poco::Net::StreamSocket broker = ConnectToBroker();
        SendRequest(broker, {"certificates"});
        std::string folder;
        if (!ReadLine(broker, folder) || folder.empty())
            throw std::runtime_error("the SMTP test broker made no certificates");
        const std::string dir = PeerPath(folder);
        certificates = {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key",
                        dir + "/other.pem"};
    });
    return certificates;
}

int ClosedPort() {
    Poco::Net::initializeNetwork();
    // Port 0 lets the system choose a free port. It must be read before the socket is closed;
    // afterwards this socket no longer listens on it.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int port = socket.address().port();
    socket.close();
    return port;
}

// Handles of this process: Windows' descriptors.
int OpenDescriptorCount() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return static_cast<int>(count);
}

std::vector<pid_t> ChildProcesses() {
    std::vector<pid_t> children;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        throw std::runtime_error("no process list");
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == self)
            children.push_back(static_cast<pid_t>(entry.th32ProcessID));
    CloseHandle(snapshot);
    return children;
}

bool ChildRunning(pid_t child) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
    if (process == nullptr)
        return false;
    // A process handle becomes signalled when the process ends, so a zero wait that times out
    // means it is still running.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

bool EndChild(pid_t child) {
    const HANDLE process =
        OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
    if (process == nullptr)
        return false;
    // TerminateProcess only starts the ending, so the process counts as ended only once its handle
    // is signalled, within 10 s.
    const bool ended = TerminateProcess(process, 1) &&
                       WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

int RunCallRecord(const std::string& folder, const std::string& recordFile) {
    wchar_t system[MAX_PATH] = {};
    // cmd.exe is named by its full path in the system folder, so no search path decides which one
    // runs. The /d switch below keeps AutoRun commands from the registry out of the test.
    if (GetSystemDirectoryW(system, MAX_PATH) == 0)
        return -1;
    platform::ProcessRequest request;
    request.Program = test::U8String(std::filesystem::path(system) / "cmd.exe");
    request.Arguments = {"/d", "/c", recordFile};
    request.WorkingDirectory = folder;
    const platform::ProcessResult result = platform::RunProcess(request);
    return result.Exited ? result.ExitCode : -1;
}
#else
const TTestCertificates& TestCertificates() {
    // Static, so the certificate files stay until the process exits and are then removed with the
    // folder.
    static TTempFolder folder;
    static TTestCertificates certificates;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string dir = folder.Path();
        const std::string ca = dir + "/ca.pem", caKey = dir + "/ca.key";
        const std::string csr = dir + "/server.csr", ext = dir + "/server.ext";
        certificates = {ca, dir + "/server.pem", dir + "/server.key", dir + "/other.pem"};
        WriteWholeFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                            "basicConstraints=CA:FALSE\n"
                            "keyUsage=digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n");
        // Makes the self-signed CA that signs both server certificates. With -nodes the key is not
        // encrypted, so openssl asks for no passphrase.
        Run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             caKey,
             "-out",
             ca,
             "-days",
             "2",
             "-subj",
             "/CN=emailClient Test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
        // Makes the server's key and a signing request. The request is used twice below, so
        // KeyFile fits both certificates.
        Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", certificates.KeyFile, "-out", csr, "-subj", "/CN=localhost"});
        Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
             "-out", certificates.CertFile, "-days", "2", "-extfile", ext});
        // The same key, certified for another name only.
        WriteWholeFile(ext, "subjectAltName=DNS:other.test\n");
        Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
             "-out", certificates.OtherNameCertFile, "-days", "2", "-extfile", ext});
    });
    return certificates;
}

int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the initialisation, so the system picks a free port, and
    // getsockname fetches it. The socket never listens, so a connection to that port is refused
    // unless something else takes it.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

bool ChildRunning(pid_t child) {
    int status = 0;
    // Zero means the child has not changed state. A child that has ended is reaped by this very
    // call, so EndChild returns false for it afterwards.
    return waitpid(child, &status, WNOHANG) == 0;
}

bool EndChild(pid_t child) {
    int status = 0;
    kill(child, SIGTERM);
    // Blocks until the child has ended and reaps it, so no zombie is left to show up in
    // ChildProcesses.
    return waitpid(child, &status, 0) == child;
}

int RunCallRecord(const std::string& folder, const std::string& recordFile) {
    const std::string record = ReadWholeFile(folder + "/" + recordFile);
    // The record must end with CR LF, otherwise nothing is run. The pair is cut off because sh
    // would take the CR as part of the last word: "exit 3\r\n" runs as "exit 3" and returns 3.
    if (record.size() < 2 || record.compare(record.size() - 2, 2, "\r\n") != 0)
        return -1;
    platform::ProcessRequest request;
    request.Program = "/bin/sh";
    request.Arguments = {"-c", record.substr(0, record.size() - 2)};
    request.WorkingDirectory = folder;
    const platform::ProcessResult result = platform::RunProcess(request);
    return result.Exited ? result.ExitCode : -1;
}

int OpenDescriptorCount() {
    int count = 0;
    // The count includes the descriptor the iteration itself opens. Every call has that extra one,
    // so two counts can still be compared.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

std::string ProcessStat(pid_t pid) {
    try {
        // The iterators in ReadWholeFile work on the stream buffer directly, so a failed read can
        // arrive here as an exception. A file that cannot be opened just gives an empty text.
        return ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::ios_base::failure&) {
        return ""; // it ended between the open and the read (ESRCH)
    }
}

bool ProcessEnds(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        const std::string stat = ProcessStat(pid);
        // A zombie counts as ended: the state follows the closing parenthesis of the name, as in
        // "42 (sh) Z 17". The loop waits about 3 s in all.
        if (stat.empty() || stat.find(") Z ") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<pid_t> ChildProcesses() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = ProcessStat(static_cast<pid_t>(std::stoi(name)));
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        const std::size_t close = stat.rfind(')');
        // An empty text, from a process that ended meanwhile, has no parenthesis and is skipped.
        if (close == std::string::npos)
            continue;
        // Searching from the right steps over parentheses inside the name: "42 (a) b) S 17" leaves
        // " S 17", so state is S and parent 17.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self)
            children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}
#endif

std::string PeerPath(const std::string& unixPath) {
#ifdef _WIN32
    // Wine shows the Linux root as drive Z:, so "/tmp/x" becomes "Z:/tmp/x". Paths that do not
    // start with a slash are left as they are.
    return unixPath.rfind("/", 0) == 0 ? "Z:" + unixPath : unixPath;
#else
    return unixPath;
#endif
}

std::string ReadWholeFile(const std::string& path) {
    // Names are UTF-8 as the program's are; a narrow name would be read in
    // the ANSI code page on Windows.
    std::ifstream in(test::U8Path(path), std::ios::binary);
    // A file that cannot be opened gives an empty string, not an error; the polling in Session
    // depends on this.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::string& content) {
    // Existing content is replaced, which lets TestCertificates reuse its extension file. Binary
    // mode writes line ends exactly as given.
    std::ofstream out(test::U8Path(path), std::ios::binary | std::ios::trunc);
    out << content;
}
