// Command-line front of the archive writer and the container, for timing
// them against other tools from a script:
//
//   archive_bench zip OUT.zip FOLDER [--threads N] [--mask MASK] [--root ROOT]
//                     [--priority background|normal]
//   archive_bench encode ARCHIVE CONTAINER
//   archive_bench decode CONTAINER ARCHIVE
//
// "zip" archives FOLDER with its subfolders as its own root and the mask "*"
// unless told otherwise, as the attachment builder would, at normal priority
// unless told otherwise (the builder's default is background).
#include "archive/ArchiveWriter.h"
#include "archive/EzipContainer.h"
#include "platform/ThreadPriority.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Usage() {
    std::fprintf(
        stderr,
        "usage: archive_bench zip OUT.zip FOLDER [--threads N] [--mask MASK] [--root ROOT]\n"
        "                         [--priority background|normal]\n"
        "       archive_bench encode ARCHIVE CONTAINER\n"
        "       archive_bench decode CONTAINER ARCHIVE\n");
    return 2;
}

int Zip(int argc, char** argv) {
    if (argc < 4)
        return Usage();
    const std::string out = argv[2];
    std::string folder = argv[3];
    std::string mask = "*";
    std::string root;
    unsigned threads = 0;
    bool background = false;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--threads")
            threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (option == "--mask")
            mask = argv[i + 1];
        else if (option == "--root")
            root = argv[i + 1];
        else if (option == "--priority" && std::string(argv[i + 1]) == "background")
            background = true;
        else if (option == "--priority" && std::string(argv[i + 1]) == "normal")
            background = false;
        else
            return Usage();
    }
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    if (root.empty())
        root = folder;
    // As the attachment builder does it.
    const platform::BackgroundScope scope(background);
    ArchiveWriter writer(threads, background);
    int status = 0;
    try {
        writer.ArchiveCreate(out);
        writer.ArchiveAddFolder(folder, root, mask, true);
    } catch (const ArchiveError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    std::string error;
    if (!writer.ArchiveClose(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        status = 1;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage();
    const std::string command = argv[1];
    if (command == "zip")
        return Zip(argc, argv);
    if ((command == "encode" || command == "decode") && argc == 4) {
        std::string error;
        const int rc = command == "encode" ? EncodeEzipFile(argv[2], argv[3], &error)
                                           : DecodeEzipFile(argv[2], argv[3], &error);
        if (rc != 0)
            std::fprintf(stderr, "%s\n", error.c_str());
        return rc == 0 ? 0 : 1;
    }
    return Usage();
}
