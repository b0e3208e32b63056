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

// Writes bytes into a file of the program's own folder: as its whole new
// content (Replace) or at its end (Append), creating it when missing. A
// symbolic link in the file's place is removed, never written through. False
// with the OS's reason (no path) on failure.
enum class WriteMode { Replace, Append };
bool WriteOwnFile(const std::string& path, const std::string& bytes, WriteMode mode,
                  std::string* error = nullptr);

// The OS's text for the last error of the calling thread.
std::string LastErrorText();

} // namespace platform
