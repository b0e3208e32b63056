// statusReceiver: reads the status mailbox, recognises, checks, files and
// indexes the client's transmissions, and answers questions about them.

#include "receiver/cli/CommandSettings.h"
#include "receiver/cli/Commands.h"

#include <Poco/Exception.h>

#include <cstdio>
#include <cstring>
#include <new>

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)) {
        std::fputs(UsageText().c_str(), stdout);
        return command::kDone;
    }
    try {
        return RunCommand(ParseCommandLine(argc, argv, AllValueFlags()));
    } catch (const command::Usage& e) {
        std::fprintf(stderr, "statusReceiver: %s\n\n%s", e.what(), UsageText().c_str());
        return command::kUsage;
    } catch (const Poco::Exception& e) {
        // Poco's what() is the class's name only ("PostgreSQL"): the message is the reason.
        std::fprintf(stderr, "statusReceiver: the index failed: %s\n",
                     e.message().empty() ? e.displayText().c_str() : e.message().c_str());
        return command::kFailure;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "statusReceiver: out of memory; the run stopped (the mails not yet read stay for the"
                             " next run)\n");
        return command::kFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "statusReceiver: %s\n", e.what());
        return command::kFailure;
    }
}
