#include "transmission/AttachmentBuilder.h"
#include "transmission/AttachmentName.h"

#include "archive/ArchiveWriter.h"
#include "archive/EzipContainer.h"
#include "archive/FileMask.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/ThreadPriority.h"

#include <cstring>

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

// The folder that holds path, with its trailing separator.
std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of(platform::PathDelimiter());
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// Longest file name (in bytes) every supported file system takes: 255 bytes
// on POSIX, 255 UTF-16 units on Windows, which 255 UTF-8 bytes never exceed.
constexpr std::size_t kMaxFileName = 255;

std::string PlainName(const std::string& name) {
    const char* reserved = platform::ReservedFileNameCharacters();
    std::string plain(name);
    for (char& c : plain) {
        const auto byte = static_cast<unsigned char>(c);
        // Both separators everywhere: the name travels to Windows peers.
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || std::strchr(reserved, c))
            c = '_';
    }
    return plain;
}

// Cuts text to at most size bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, std::size_t size) {
    if (text.size() <= size)
        return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
        --size;
    return text.substr(0, size);
}

} // namespace

std::string AttachmentFileName(const std::string& customerName, const std::string& lineName) {
    static const std::string separator = " - ";
    static const std::string extension = ".ezip";
    std::string customer = PlainName(customerName);
    std::string line = PlainName(lineName);
    const std::size_t room = kMaxFileName - separator.size() - extension.size();
    if (customer.size() + line.size() > room) {
        // Each name keeps half the room, and what one does not need the other.
        const std::size_t half = room / 2;
        if (line.size() <= half)
            customer = CutUtf8(customer, room - line.size());
        else if (customer.size() <= half)
            line = CutUtf8(line, room - customer.size());
        else {
            customer = CutUtf8(customer, half);
            line = CutUtf8(line, room - customer.size());
        }
    }
    return customer + separator + line + extension;
}

std::string AttachmentPathIn(const std::string& dataFolder, const TCTPLineCFG& line,
                             const TSettings& Settings) {
    return dataFolder + AttachmentFileName(Settings.CustomerName, line.Name);
}

int BuildAttachment(const std::string& AttachmentPath, const TCTPLineCFG& LineConfig,
                    const TSettings& Settings, const TStatusReporter& ReportStatus,
                    const std::function<bool()>& StopRequested) {
    ReportStatus("Creating Attachment for " + LineConfig.Name + " - File name: " + AttachmentPath,
                 clBlack, true, true);
    const std::string zipPath = ZipPathOf(AttachmentPath);
    // A build that fails leaves neither file: nothing half-written, and no
    // attachment of an earlier day, is there to be mailed later.
    auto fail = [&](const std::string& reason) {
        ReportStatus(reason, clRed, true, true);
        platform::DeleteFileIfPresent(zipPath);
        platform::DeleteFileIfPresent(AttachmentPath);
        return -1;
    };
    // Whatever cannot be packed is told in red and left out; the rest still
    // goes out, and the result says that something is missing.
    bool incomplete = false;
    // The machine's own programs go first: the compression threads run at
    // background priority, and this thread reads, writes and encodes in the
    // idle disk class (it runs the window or the schedule afterwards).
    const platform::BackgroundScope background(Settings.PackInBackground);
    ArchiveWriter writer(0, Settings.PackInBackground);
    writer.SetStopCheck(StopRequested);
    writer.SetSkipHandler([&](const std::string&, const std::string& message) {
        incomplete = true;
        ReportStatus(message + " - not packed", clRed, true, true);
    });
    // The data folder holds the settings (with the machine account's password)
    // and the attachment being built: a packed folder that contains it must
    // not mail them, nor pack yesterday's attachment into today's.
    const std::string dataFolder = FolderOf(AttachmentPath);
    if (!dataFolder.empty())
        writer.ExcludeFolder(dataFolder);

    // Without a selected filter every file is packed: a mask that matches any
    // path (a full-path "*.*" would miss files without a dot in their path).
    std::vector<std::string> masks;
    if (AnyFileFilterActive(Settings)) {
        for (const TFileFilter& filter : Settings.FileFilters) {
            if (filter.Active != 1)
                continue;
            std::string error;
            if (FileMask::Compile(filter.Wildcard, &error)) {
                masks.push_back(filter.Wildcard);
            } else {
                incomplete = true;
                ReportStatus("File filter \"" + filter.Name + "\" not used: " + error, clRed, true,
                             true);
            }
        }
    } else {
        masks.push_back("*");
    }
    try {
        writer.ArchiveCreate(zipPath);
        for (const std::string& folder : LineConfig.Folders) {
            if (folder.empty())
                continue;
            const std::string root = RootFolderOf(folder);
            for (const std::string& mask : masks)
                writer.ArchiveAddFolder(folder, root, mask, LineConfig.UseSubFolders);
            ReportStatus("Adding Folder " + folder + " to " + AttachmentPath, clBlack, true, true);
        }
    } catch (const std::exception& e) {
        if (StopRequested && StopRequested()) {
            // Closed before it is removed: an open file cannot be removed
            // everywhere.
            writer.ArchiveClose();
            return fail(std::string("The attachment was not finished: ") + e.what());
        }
        incomplete = true;
        ReportStatus(std::string("Error occured during ZIP file creation!. Error code : ") +
                         e.what(),
                     clRed, true, true);
    }
    if (writer.ExcludedFolderMet())
        ReportStatus("The data folder " + dataFolder +
                         " is not packed: it holds the program's settings and attachments",
                     clBlue, true, true);
    // The writer keeps the central directory until the close: an archive whose
    // close failed is incomplete and must not go out.
    std::string error;
    if (!writer.ArchiveClose(&error))
        return fail(error);
    if (EncodeEzipFile(zipPath, AttachmentPath, &error, StopRequested) != 0)
        return fail(error);
    if (incomplete) {
        ReportStatus("The attachment " + AttachmentPath + " lacks what could not be packed",
                     clRed, true, true);
        return AttachmentIncomplete;
    }
    return 0;
}
