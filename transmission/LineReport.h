#pragma once

#include "settings/Settings.h"

#include <string>

// The body of a line's mail: "<KEY>=value" lines (CRLF) naming the customer,
// the line and this machine, from Settings (the caller's snapshot) and the
// machine's disk serial number. Control characters in a value (line breaks
// above all) become spaces: every value stays on its own line.
std::string LineReport(const TCTPLineCFG& LineConfig, const TSettings& Settings,
                       const std::string& DiskSerial);
