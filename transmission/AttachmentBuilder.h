#pragma once

#include "settings/Settings.h"
#include "transmission/StatusReport.h"

#include <functional>
#include <string>

// Where a line's attachment is made: dataFolder (ending in the path
// separator) and the line's attachment file name.
std::string AttachmentPathIn(const std::string& dataFolder, const TCTPLineCFG& line,
                             const TSettings& Settings);

// The result of a build whose attachment was written without something that
// should be in it (a file that could not be read, an invalid filter mask, an
// archive that could not take more); each was told in red.
constexpr int AttachmentIncomplete = 1;

// Packs the line's folders, filtered as Settings (the caller's snapshot)
// says, and encodes the archive into AttachmentPath; every step is told
// through ReportStatus. The folder of AttachmentPath (the data folder) is
// never packed. 0 on success; AttachmentIncomplete when the attachment was
// written but lacks something; -1 when the build failed, and then neither the
// archive nor the attachment is left behind. Never throws.
// StopRequested, when given, is asked between files, pieces and blocks: true
// ends the build as a failure that leaves neither file behind.
int BuildAttachment(const std::string& AttachmentPath, const TCTPLineCFG& LineConfig,
                    const TSettings& Settings, const TStatusReporter& ReportStatus,
                    const std::function<bool()>& StopRequested = {});
