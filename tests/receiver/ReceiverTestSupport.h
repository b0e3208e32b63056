/*
 * Builds test input from the inside out, as byte strings in memory. MakeZip turns entries into an
 * archive, Ezip wraps that in the client's container, and MakeMail joins an info block and base64
 * attachments into a complete message. Faults are put in through the arguments, such as a wrong
 * checksum, odd flags or extra headers, while lengths and offsets are computed from the data
 * given. Apart from this, the fixture functions unpack a stored Maildir and list its mails.
 */
#pragma once

// Builders of mails, archives and info blocks for the receiver's tests: small,
// exact, and able to hold the faults a hostile sender would put in.

#include "archive/EzipContainer.h"
#include "transmission/InfoBlock.h"

#include "TempDir.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace receivertest {

inline std::string FixtureTar() {
    return std::string(EMAILCLIENT_TEST_DATA_DIR) + "/receiver/real-mail-system-maildir.tar";
}

// Unpacks the six real mails; returns the Maildir (with new/, cur/, tmp/).
inline std::string ExtractFixture(const test::TempDir& dir, const std::string& name = "fixture") {
    // Each name gives a folder of its own, so one test can unpack the fixture several times side
    // by side.
    const std::string target = dir.Path(name);
    std::filesystem::create_directories(target);
    const std::string command = "tar -xf '" + FixtureTar() + "' -C '" + target + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("cannot unpack " + FixtureTar());
    const std::string maildir = target + "/maildir-sample/Maildir";
    // Creating a folder that already exists is no error, so this holds whether or not the archive
    // brings cur/ and tmp/. The new/ folder must come from the archive.
    std::filesystem::create_directories(maildir + "/cur");
    std::filesystem::create_directories(maildir + "/tmp");
    return maildir;
}

inline std::vector<std::string> FixtureMails(const std::string& maildir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(maildir + "/new"))
        files.push_back(entry.path().string());
    // A directory is read in no particular order; sorting gives tests the same mail at the same
    // index on every run.
    std::sort(files.begin(), files.end());
    return files;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ZipEntry {
    std::string Name;
    std::string Data;
    // Has no effect on an entry without data, which is stored in any case.
    bool Deflate = true;
    // Written as given into both headers; the data itself is not changed to match.
    std::uint16_t Flags = 0;
    std::int64_t CrcDelta = 0; // added to the true CRC-32 in both headers
};

// Low byte first, as ZIP wants it: 0x1234 becomes 34 12. Higher bits are dropped.
inline void Put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Negative window bits give a raw deflate stream without zlib's header and checksum, the form a
// ZIP entry holds. The buffer is sized by deflateBound, so a single call with Z_FINISH can take
// the whole input; total_out then cuts it to the real length.
inline std::string Deflate(const std::string& data) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// A ZIP archive laid out as the client writes it.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
    // Headers and data go into zip while the matching central directory grows beside it, to be
    // appended after the last entry.
    std::string zip, directory;
    for (const ZipEntry& e : entries) {
        // The sum is cut to 32 bits, so a delta of 1 on 0xFFFFFFFF gives 0. Any delta that is not
        // a multiple of 2^32 makes the checksum wrong, and equally so in both headers.
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.Data.data()), static_cast<uInt>(e.Data.size())) + e.CrcDelta);
        const bool deflate = e.Deflate && !e.Data.empty();
        const std::string stored = deflate ? Deflate(e.Data) : e.Data;
        // Taken before the local header is written, because the directory must point at its first
        // byte. In GoodZip the first entry starts at 0 and takes 30 header bytes plus 5 for its
        // name, so the second starts at 35.
        const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
        Put32(zip, 0x04034B50);
        Put16(zip, 20);
        Put16(zip, e.Flags);
        Put16(zip, deflate ? 8 : 0);
        // One 32-bit zero fills two 16-bit fields, time and date.
        Put32(zip, 0);
        Put32(zip, crc);
        Put32(zip, static_cast<std::uint32_t>(stored.size()));
        Put32(zip, static_cast<std::uint32_t>(e.Data.size()));
        Put16(zip, static_cast<std::uint32_t>(e.Name.size()));
        Put16(zip, 0);
        zip += e.Name + stored;
        Put32(directory, 0x02014B50);
        Put16(directory, 20);
        Put16(directory, 20);
        Put16(directory, e.Flags);
        Put16(directory, deflate ? 8 : 0);
        Put32(directory, 0);
        Put32(directory, crc);
        Put32(directory, static_cast<std::uint32_t>(stored.size()));
        Put32(directory, static_cast<std::uint32_t>(e.Data.size()));
        Put16(directory, static_cast<std::uint32_t>(e.Name.size()));
        // Again pairs of 16-bit fields: the lengths of extra field and comment, then disk number
        // and internal attributes.
        Put32(directory, 0);
        Put32(directory, 0);
        Put32(directory, 0x20);
        Put32(directory, offset);
        directory += e.Name;
    }
    // Must be read before the directory is appended, or it would point at the end of the archive.
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(zip.size());
    zip += directory;
    Put32(zip, 0x06054B50);
    Put32(zip, 0);
    // The end record has 16 bits for the count, so 70000 entries would be written as 4464.
    Put16(zip, static_cast<std::uint32_t>(entries.size() & 0xFFFF));
    Put16(zip, static_cast<std::uint32_t>(entries.size() & 0xFFFF));
    Put32(zip, static_cast<std::uint32_t>(directory.size()));
    Put32(zip, directoryOffset);
    Put16(zip, 0);
    return zip;
}

// The container, made by the client's own encoder.
inline std::string Ezip(const std::string& zip) {
    // The encoder works on files, so the archive takes a detour through a temporary folder.
    test::TempDir dir;
    const std::string zipPath = dir.Write("a.zip", zip);
    std::string error;
    if (EncodeEzipFile(zipPath, dir.Path("a.ezip"), &error) != 0)
        throw std::runtime_error(error);
    return dir.Read("a.ezip");
}

inline std::string Base64(const std::string& data) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t line = 0;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indexes, with missing bytes
        // counted as 0 and shown as =. A lone "M" (0x4D) gives the indexes 19 and 16, hence
        // "TQ==". The casts keep bytes above 0x7F from turning negative.
        const std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                                (i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) << 8 : 0) |
                                (i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
        // A line is full after 19 groups, 76 characters or 57 bytes. The return adds a line end
        // regardless, so 57 bytes end in an empty line and empty data gives just a line end.
        if ((line += 4) >= 76) {
            out += "\r\n";
            line = 0;
        }
    }
    return out + "\r\n";
}

inline std::string InfoText(const std::string& customer = "Druckerei Test", const std::string& serial = "SN-1",
                            const std::string& disk = "DISK-1", const std::string& teamviewer = "111") {
    // The arguments are put in unchanged, so a value with a line break in it would start a new
    // line of the block.
    return "<CUSTOMER>=" + customer + "\r\n<LOCATION>=Town\r\n<LINE NAME>=Line One\r\n<LINE SERIAL>=" + serial +
           "\r\n<CTP TYPE>=CTP 800\r\n<TEAMVIEWER ID>=" + teamviewer +
           "\r\n<CUSTOMER CONTACT NAME>=Ann\r\n<CUSTOMER CONTACT PHONE>=1\r\n"
           "<CUSTOMER CONTACT EMAIL>=a@x\r\n<CLIENT SOFTWARE VERSION>=1.0.0.1\r\n<HDD SERIAL NUMBER>=" +
           disk + "\r\n";
}

// The values a watched machine's transmissions carry: only the serial and the
// customer tell machines apart.
inline InfoBlockValues WatchedMachineInfo(const std::string& serial, const std::string& customer) {
    InfoBlockValues v;
    v[InfoKey::Customer] = customer;
    v[InfoKey::LineName] = "Line 1";
    v[InfoKey::LineSerial] = serial;
    v[InfoKey::CtpType] = "CTP-8";
    v[InfoKey::ClientVersion] = "4.2";
    v[InfoKey::DiskSerial] = "disk";
    v[InfoKey::TeamviewerId] = "1";
    return v;
}

struct Attachment {
    // Stands unescaped between quotes in two headers of the part, so a test can also give it a
    // name no client would send.
    std::string Name;
    std::string Bytes;
};

// A mail as the client's transports send it: the info block as the text part,
// each attachment base64-encoded.
inline std::string MakeMail(const std::string& info, const std::vector<Attachment>& attachments,
                            const std::string& messageId = "<m1@test>", const std::string& extraHeaders = "") {
    // extraHeaders sits directly before MIME-Version, so each header in it must bring its own
    // CRLF. The boundary is fixed: no line of the info text may begin with --b1, or the text part
    // would end there.
    std::string mail = "From: client@test\r\nTo: status@test\r\nSubject: Line One\r\n"
                       "Date: Thu, 17 Dec 2026 11:47:12 +0000\r\nMessage-ID: " +
                       messageId + "\r\n" + extraHeaders +
                       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                       "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                       info + "\r\n";
    for (const Attachment& a : attachments)
        mail += "--b1\r\nContent-Type: application/octet-stream; name=\"" + a.Name +
                "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
                a.Name + "\"\r\n\r\n" + Base64(a.Bytes);
    // Base64 ends its output with a line end, so each boundary starts on a new line. Without
    // attachments the text part is the only one.
    return mail + "--b1--\r\n";
}

// A folder entry, stored, and one deflated file: both storage methods in the smallest valid
// archive.
inline std::string GoodZip(const std::string& text = "log line\n") {
    return MakeZip({{"logs/", "", false}, {"logs/a.log", text}});
}

} // namespace receivertest
