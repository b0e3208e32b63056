// The attachment builder on Windows against files that another program holds
// open: a log that the machine software keeps open for writing is read and
// packed; a file held without any sharing is left out with a red line naming
// it, and everything else still goes out.
#include "../archive/ArchiveTestSupport.h"
#include "archive/EzipContainer.h"
#include "platform/Process.h"
#include "settings/Settings.h"
#include "transmission/AttachmentBuilder.h"
#include "transmission/SendAllDataThread.h"
#include "transmission/StatusServer.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace archive_test;

// file_holder (FileHolder.cpp) holding a file until the object goes; its
// signal files go to a folder of their own, outside what is packed.
class HeldFile {
public:
    // Starts the holder and returns once it has signalled that the file is held, or after about 30
    // seconds without a signal. A timeout does not throw, so callers must check Held() before
    // relying on the lock.
    HeldFile(const std::string& mode, const fs::path& file, const fs::path& signals)
        : ready_(signals / file.filename()), release_(signals / file.filename()) {
        fs::create_directories(signals);
        // += appends to the file name without a separator: current.log becomes current.log.held.
        // Files with different names can therefore share one signals folder.
        ready_ += ".held";
        release_ += ".release";
        platform::ProcessRequest request;
        request.Program =
            test::U8String(fs::absolute(test::U8Path(EMAILCLIENT_FILE_HOLDER)).make_preferred());
        request.Arguments = {mode, test::U8String(file), test::U8String(ready_),
                             test::U8String(release_)};
        // The call runs on a thread of its own so that the constructor can go on to wait for the
        // signal while the holder is at work. The request is captured by copy because the local
        // one ends with the constructor. Starting the thread in the body, not in the initializer
        // list, ensures that result_ already exists when it is written.
        runner_ = std::thread([this, request] { result_ = platform::RunProcess(request); });
        const auto started = std::chrono::steady_clock::now();
        while (!fs::exists(ready_) &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held_ = fs::exists(ready_);
    }
    ~HeldFile() {
        // The order matters: the release file lets the holder finish, and the join waits for that.
        // Without the file the join could block, and removing it before the join could take it
        // away unseen.
        WriteFile(release_, "");
        runner_.join();
        // The overloads with an error code keep a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove(ready_, ignored);
        fs::remove(release_, ignored);
    }
    // The running thread holds this object's address, so the object must not be copied or moved.
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool Held() const { return held_; }

private:
    fs::path ready_;
    fs::path release_;
    std::thread runner_;
    platform::ProcessResult result_;
    bool held_ = false;
};

TEST(AttachmentBuilderWindows, AFileHeldByAnotherProgramIsReadWhenSharedAndLeftOutWhenNot) {
    Settings = TSettings{};
    Settings.CustomerName = "Cust";
    TempDir dir;
    const fs::path data = dir.Path() / "data";
    fs::create_directories(data);
    // The program runs in its data folder.
    struct Cwd {
        // Restores the working folder on every way out, a failed ASSERT included. It is declared
        // after dir and so runs before dir is destroyed; Windows does not remove a folder that is
        // some process's working folder.
        fs::path old = fs::current_path();
        ~Cwd() { fs::current_path(old); }
    } cwd;
    fs::current_path(data);
    std::vector<std::string> mails;
    TTransportSet transports;
    transports.MachineAccount = [&mails](auto& a, auto&, auto&, auto& r, auto&, auto&) {
        mails.push_back(r + " " + a);
        return std::string();
    };
    // preferred_separator is a wide character on Windows, hence the cast; the result is a
    // backslash.
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    auto thread = std::make_shared<TSendAllDataThread>(transports, TMainThreadInvoker{},
                                                       data.string() + separator);
    thread->Now = [] { return 46000.5; };
    std::vector<StatusReport> lines;
    thread->SetStatusCallback([&lines](const StatusReport& r) { lines.push_back(r); });

    TCTPLineCFG& line = Settings.SingleMachine;
    line.Name = "L";
    const fs::path f1 = dir.Path() / "m" / "f1";
    const fs::path f2 = dir.Path() / "m" / "f2";
    WriteFile(f1 / "a.txt", "a");
    WriteFile(f1 / "b_locked.txt", "nobody else may read this");
    WriteFile(f1 / "c.txt", "c");
    WriteFile(f2 / "d.txt", "d");
    line.Folders[0] = f1.string();
    line.Folders[1] = f2.string();
    Settings.ClientType = SingleMachineClient;

    // The test never writes current.log itself; its content, checked at the end, comes from the
    // holder. Both holders are declared after dir, so they let go of their files before it is
    // destroyed.
    const HeldFile log("log", f1 / "current.log", dir.Path() / "signals");
    const HeldFile locked("deny", f1 / "b_locked.txt", dir.Path() / "signals");
    ASSERT_TRUE(log.Held());
    ASSERT_TRUE(locked.Held());

    EXPECT_EQ(thread->SendAllData(), -1) << "something was left out";
    const fs::path ezip = data / "Cust - L.ezip";
    ASSERT_EQ(mails.size(), 1u); // the status server's
    EXPECT_EQ(mails[0], std::string(StatusServerAddress) + " " + ezip.string());
    std::vector<std::string> red;
    for (const StatusReport& r : lines)
        if (r.Color == clRed)
            red.push_back(r.Text);
    // Both belong to b_locked.txt, the file and the summary; current.log, though open elsewhere,
    // must not cause one.
    ASSERT_EQ(red.size(), 2u);
    // Windows refuses the open itself (a sharing violation).
    EXPECT_EQ(red[0].rfind("Cannot open file \"" + (f1 / "b_locked.txt").string() +
                               "\" for reading: ",
                           0),
              0u)
        << red[0];
    EXPECT_NE(red[0].find(" - not packed"), std::string::npos) << red[0];
    EXPECT_EQ(red[1], "The attachment " + ezip.string() + " lacks what could not be packed");

    const fs::path decoded = dir.Path() / "decoded.zip";
    ASSERT_EQ(DecodeEzipFile(ezip.string(), decoded.string()), 0);
    std::map<std::string, std::string> packed;
    for (const ZipEntry& entry : ReadArchive(decoded))
        packed[entry.name] = Inflate(entry);
    // The names are gathered before packed is indexed below, since operator[] would add an empty
    // entry for a missing name.
    std::set<std::string> names;
    for (const auto& [name, content] : packed)
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"f1/", "f1/a.txt", "f1/c.txt", "f1/current.log", "f2/",
                                            "f2/d.txt"}));
    EXPECT_EQ(packed["f1/current.log"], "exposure 1 started\r\n");
    EXPECT_EQ(packed["f2/d.txt"], "d");
}

} // namespace
