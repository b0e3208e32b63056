#pragma once

#include "settings/Settings.h"
#include "transmission/StatusReport.h"

#include <string>

// Where a line's attachment is made: dataFolder (ending in the path
// separator) and the line's attachment file name.
std::string AttachmentPathIn(const std::string& dataFolder, const TCTPLineCFG& line,
                             const TSettings& Settings);

// Packs the line's folders, filtered as Settings (the caller's snapshot)
// says, and encodes the archive into AttachmentPath; every step is told
// through ReportStatus. 0 on success; -1 when the build failed, and then
// neither the archive nor the attachment is left behind. Never throws.
int BuildAttachment(const std::string& AttachmentPath, const TCTPLineCFG& LineConfig,
                    const TSettings& Settings, const TStatusReporter& ReportStatus);
