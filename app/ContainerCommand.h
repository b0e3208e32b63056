#pragma once

#include <cstdio>
#include <string>

// emailClient --encode FILE.zip [OUT.ezip] and --decode FILE.ezip [OUT.zip]:
// the encoded container for the people who receive the mails, without a
// window.
//
// The output defaults to the input with its extension swapped (".zip" and
// ".ezip"; other names get the new extension appended). An existing output is
// replaced only with force, only when it is a regular file (never a link, even
// a dangling one, a folder, a device or a FIFO), and never when it is the
// input itself. The result is written to a temporary file beside the output
// and renamed to it only when complete, so a failure leaves no half-written
// file and an old output untouched; without force that rename never replaces
// a file that appeared meanwhile. Encoding takes only a ZIP archive, not one
// already encoded; decoding takes only a container that passes every check of
// DecodeEzipFile.
//
// 0 when the output was written, 1 when not; the reason goes to messages.
int RunEncodeContainer(const std::string& input, std::string output, bool force,
                       std::FILE* messages);
int RunDecodeContainer(const std::string& input, std::string output, bool force,
                       std::FILE* messages);

// The default output of a conversion to extension (".zip" or ".ezip").
std::string ContainerOutputPath(const std::string& input, const std::string& extension);
