#pragma once

// statusReceiver as the program tests start it, and the counts they take of
// what a run left behind in a store, a Maildir or its own output.

#include "ReceiverTestSupport.h"
#include "RunCommand.h"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace receivertest {

inline const std::string kReceiverProgram =
    std::string(EMAILCLIENT_BINARY_DIR) + "/receiver/statusReceiver";

// One run with no input; `environment` (NAME=value ...) goes before the
// program on the shell's command line.
inline test::RunResult Receiver(const std::string& arguments, const std::string& environment = "") {
    return test::RunCommand(environment + " " + test::Quote(kReceiverProgram) + " " + arguments +
                            " </dev/null");
}

// Regular files below `folder` whose path ends in `tail`; 0 for a folder that
// does not exist (yet).
inline int CountFiles(const std::string& folder, const std::string& tail = "") {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
        if (entry.is_regular_file() && entry.path().string().ends_with(tail))
            ++n;
    return n;
}

// Mails in a Maildir folder, without Dovecot's own index files.
inline int MailsIn(const std::string& folder) {
    return CountFiles(folder + "/new") + CountFiles(folder + "/cur");
}

// How often `what` stands in `text`, overlaps included.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The archives a store holds, by content.
inline std::set<std::string> StoredArchives(const std::string& store) {
    std::set<std::string> zips;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store))
        if (entry.path().extension() == ".zip")
            zips.insert(ReadAll(entry.path().string()));
    return zips;
}

} // namespace receivertest
