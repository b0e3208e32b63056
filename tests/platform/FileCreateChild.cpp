// Creates the file named by its argument the way the program creates its own
// files, for a test that preloads a shim racing the creation.
#include "platform/FileSystem.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    platform::File file;
    std::string error;
    if (!file.Create(argv[1], platform::File::Sharing::Exclusive, &error)) {
        std::printf("refused: %s\n", error.c_str());
        return 1;
    }
    const char text[] = "own data\n";
    if (!file.Write(text, sizeof text - 1, &error)) {
        std::printf("not written: %s\n", error.c_str());
        return 1;
    }
    std::printf("created\n");
    return 0;
}
