#include "transmission/SendAllDataThread.h"

#include "archive/ArchiveWriter.h"
#include "archive/EzipContainer.h"
#include "platform/Paths.h"

namespace {

// The archive beside the attachment: the extension of the last path component
// replaced by ".zip", or ".zip" appended when it has none.
std::string ZipPathOf(const std::string& attachmentPath) {
    const char delimiter = platform::PathDelimiter();
    const size_t component = attachmentPath.find_last_of(delimiter);
    const size_t dot = attachmentPath.find_last_of('.');
    if (dot == std::string::npos || (component != std::string::npos && dot < component))
        return attachmentPath + ".zip";
    return attachmentPath.substr(0, dot) + ".zip";
}

// The folder cut behind its last separator (or drive colon on Windows): the
// entries carry the folder's own name unless it was given with a trailing
// separator.
std::string RootFolderOf(const std::string& folder) {
    const char delimiter = platform::PathDelimiter();
    const std::string cuts = delimiter == '\\' ? std::string("\\:") : std::string(1, delimiter);
    const size_t cut = folder.find_last_of(cuts);
    return cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
}

} // namespace

int TSendAllDataThread::CreateAttachment(const std::string& AttachmentPath, TCTPLineCFG LineConfig,
                                         const TSettings& Settings) {
    ReportStatus("Creating Attachment for " + LineConfig.Name + " - File name: " + AttachmentPath,
                 clBlack, true, true);
    const std::string zipPath = ZipPathOf(AttachmentPath);
    ArchiveWriter writer;
    try {
        writer.ArchiveCreate(zipPath);
        for (const std::string& folder : LineConfig.Folders) {
            if (folder.empty())
                continue;
            const std::string root = RootFolderOf(folder);
            if (AnyFileFilterActive(Settings)) {
                for (const TFileFilter& filter : Settings.FileFilters)
                    if (filter.Active == 1)
                        writer.ArchiveAddFolder(folder, root, filter.Wildcard,
                                                LineConfig.UseSubFolders);
            } else {
                writer.ArchiveAddFolder(folder, root, "*.*", LineConfig.UseSubFolders);
            }
            ReportStatus("Adding Folder " + folder + " to " + AttachmentPath, clBlack, true, true);
        }
    } catch (const std::exception& e) {
        ReportStatus(std::string("Error occured during ZIP file creation!. Error code : ") +
                         e.what(),
                     clBlack, true, true);
    }
    writer.ArchiveClose();
    return EncodeEzipFile(zipPath, AttachmentPath);
}
