// One forced transmission of one machine, for tests that run it in a process
// of its own (under the write fault shim). Prints every status line as
// "<colour> <text>", every mail as "mail <recipient> <attachment size>", and
// at the end "result <n>".
//
//   attachment_child DATA_FOLDER MACHINE_FOLDER
#include "settings/Settings.h"
#include "transmission/SendAllDataThread.h"

#include <cstdio>
#include <filesystem>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: attachment_child DATA_FOLDER MACHINE_FOLDER\n");
        return 2;
    }
    Settings = TSettings{};
    Settings.CustomerName = "Cust";
    Settings.ClientType = SingleMachineClient;
    Settings.SingleMachine.Name = "Line";
    Settings.SingleMachine.Active = true;
    Settings.SingleMachine.UseSubFolders = true;
    Settings.SingleMachine.Folders[0] = argv[2];
    Settings.RecipientActive = {true, false, false};
    Settings.RecipientEmail = {"r@example.com", "", ""};

    auto mail = [](const std::string& attachment, const std::string& recipient) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(attachment, ec);
        std::printf("mail %s %lld\n", recipient.c_str(), ec ? -1LL : static_cast<long long>(size));
        return std::string();
    };
    TTransportSet transports;
    transports.MachineAccount = [&](auto& a, auto&, auto&, auto& r, auto&, auto&) {
        return mail(a, r);
    };
    auto thread = std::make_shared<TSendAllDataThread>(transports, TMainThreadInvoker{}, argv[1]);
    thread->Now = [] { return 46000.5; };
    thread->SetStatusCallback([](const StatusReport& r) {
        std::printf("%06x %s\n", static_cast<unsigned>(r.Color), r.Text.c_str());
    });
    const int result = thread->SendAllData();
    std::printf("result %d\n", result);
    return 0;
}
