#pragma once

#include <string>

// The file name of a line's attachment: customer name, " - ", line name,
// ".ezip". Both names come from the settings, so whatever they hold is made a
// plain name in the data folder: control characters and characters that file
// names cannot hold (separators included) become "_", and a name too long for
// the file system is shortened. A name without such characters is used as it
// is; it is the name the status server sees.
std::string AttachmentFileName(const std::string& customerName, const std::string& lineName);
