#pragma once

#include <string>

namespace platform {

// Forces the file's data to stable storage. False with a reason on failure.
bool FlushFileToDisk(const std::string& path, std::string* error = nullptr);

// Replaces target by source in one step: a reader sees either the old or the
// new file, never a mixture, also after a crash or power cut.
bool ReplaceFileAtomically(const std::string& source, const std::string& target,
                           std::string* error = nullptr);

// Reads a whole file. False (never an exception) when it cannot be read,
// also when the path names a folder.
bool ReadWholeFile(const std::string& path, std::string& bytes);

// The OS's text for the last error of the calling thread.
std::string LastErrorText();

} // namespace platform
