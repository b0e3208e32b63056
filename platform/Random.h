#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Fills the buffer with bytes from the operating system's cryptographic random
// source. False, with the reason in *error, when the source gives nothing.
bool FillRandomBytes(void* buffer, std::size_t size, std::string* error = nullptr);

} // namespace platform
