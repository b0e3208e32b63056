#pragma once

// The mailbox of the maker's machine status server. Compared with recipient
// addresses exactly, letter case included.
inline constexpr const char* StatusServerAddress = "machine-status@status.example.com";

// The marker file of the last successful delivery to the status server, named
// without a folder: it lands in the current directory, the data folder.
inline constexpr const char* EmailTokenFileName = "emailToken.txt";
