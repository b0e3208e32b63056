// The outside tools the archive tests check with (the shell, unzip, Python's
// zipfile): POSIX only; the readers in ArchiveTestSupport.cpp serve Windows too.
#include "ArchiveTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace archive_test {

namespace {

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

int Run(const std::string& command, std::string* output) {
    TempDir dir;
    const fs::path log = dir.Path() / "output.txt";
    const int status = std::system((command + " >" + Quote(log.string()) + " 2>&1").c_str());
    if (output)
        *output = ReadFile(log);
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int PythonCheck(const fs::path& zip, const fs::path& outDir, std::string* output) {
    const std::string script = std::string(EMAILCLIENT_TEST_DATA_DIR) + "/archive/zipcheck.py";
    return Run(Quote(EMAILCLIENT_TEST_PYTHON) + " " + Quote(script) + " " + Quote(zip.string()) +
                   " " + Quote(outDir.string()),
               output);
}

int UnzipTest(const fs::path& zip, std::string* output) {
    return Run("unzip -tq " + Quote(zip.string()), output);
}

} // namespace archive_test
