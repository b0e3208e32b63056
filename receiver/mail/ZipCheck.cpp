/*
 * Walks a ZIP archive once, front to back, and accepts it only if each record starts where the one
 * before it ended. CheckZipFile reads through a Reader that counts bytes, keeps an Entry for each
 * local record, then holds the central directory and the end record against that list. Entry data
 * passes through in chunks to be counted and checksummed, and is not kept. Names are judged as the
 * records are read, and Quote makes them printable for a refusal. The signature that ends one
 * phase is the one the next phase starts from, so the phases cannot be reordered.
 */
#include "receiver/mail/ZipCheck.h"
#include "receiver/mail/Utf8.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::size_t kChunk = 64 * 1024;

// ZIP numbers are little-endian, so they are put together byte by byte whatever the host's order:
// 50 4B 03 04 reads as 0x04034B50.
std::uint32_t U16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t U32(const unsigned char* p) {
    // The top byte is widened to unsigned before the shift: as a plain int, a value of 0x80 or
    // more would run into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// What a local record declares, kept until the central directory's copy is compared with it field
// by field.
struct Entry {
    std::string Name;
    std::uint32_t Flags = 0;
    std::uint32_t Method = 0;
    std::uint32_t Crc = 0;
    std::uint64_t Compressed = 0;
    std::uint64_t Uncompressed = 0;
    // Where the record starts in the file, its signature included.
    std::uint64_t Offset = 0;
};

// Counts what it hands out instead of asking the file, so the file must stand at its first byte
// when a Reader is made, and be read through the Reader alone from then on. It does not own the
// file.
class Reader {
public:
    explicit Reader(std::FILE* file) : file_(file) {}
    bool Exact(void* buffer, std::size_t size) {
        // Names, extra fields and comments may be empty, and the data() of an empty vector may be
        // null, so fread is not called for them.
        if (size == 0)
            return true;
        if (std::fread(buffer, 1, size, file_) != size)
            return false;
        position_ += size;
        return true;
    }
    std::uint64_t Position() const { return position_; }
    bool AtEnd() {
        const int c = std::fgetc(file_);
        if (c == EOF)
            return true;
        // The byte goes back and position_ stays as it was, so asking changes nothing for a later
        // read.
        std::ungetc(c, file_);
        return false;
    }

private:
    std::FILE* file_;
    std::uint64_t position_ = 0;
};

std::string Quote(const std::string& name) {
    std::string out = "\"";
    // VisibleUtf8 has already dealt with NUL and malformed bytes; this adds the other controls and
    // the quote itself, so a name cannot end its own quotation: a"b becomes "a\x22b". Bytes from
    // 0x80 up now belong to valid sequences and pass.
    for (unsigned char c : VisibleUtf8(name)) {
        if (c < 0x20 || c == 0x7F || c == '"') {
            static const char* kHex = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The Info-ZIP Unicode Path field (0x7075) gives an entry a second name that
// unzip and others prefer to the one checked. An archive of ours has no
// need of it; one whose second name differs from the first is refused.
bool UnicodePathAgrees(const std::vector<unsigned char>& extra, const std::string& name, std::string& other) {
    std::size_t at = 0;
    // An extra field is a run of blocks: a two-byte tag, a two-byte size, then that many bytes.
    // Fewer than four bytes left over cannot hold a block and are ignored.
    while (at + 4 <= extra.size()) {
        const std::uint32_t tag = U16(extra.data() + at);
        const std::size_t size = U16(extra.data() + at + 2);
        if (at + 4 + size > extra.size())
            break; // a reader stops here as well
        if (tag == 0x7075) {
            // version (1 byte), CRC-32 of the name (4), the name in UTF-8
            if (size < 5)
                return false;
            // The name starts after 4 bytes of block header and 5 of version and CRC-32: a block
            // of size 13 holds an 8-byte name at offset 9. It is stored before the comparison so
            // that the caller can quote it. The loop goes on after a match, as a later block could
            // disagree.
            other.assign(reinterpret_cast<const char*>(extra.data() + at + 9), size - 5);
            if (other != name)
                return false;
        }
        at += 4 + size;
    }
    return true;
}

} // namespace

// The first rule broken decides the reason, worded to follow "has" in the caller's message. `why`
// is left alone when the name passes.
bool IsSafeEntryName(const std::string& name, std::string* why) {
    auto fail = [&](const char* text) {
        if (why)
            *why = text;
        return false;
    };
    if (name.empty())
        return fail("an empty name");
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return fail("a control character");
    if (name.front() == '/' || name.front() == '\\')
        return fail("an absolute path");
    // The next test would refuse this too; coming first, it only gives the closer reason: "C:x"
    // has a drive letter, "ab:c" a colon.
    if (name.size() >= 2 && name[1] == ':')
        return fail("a drive letter");
    if (name.find(':') != std::string::npos)
        return fail("a colon");
    std::size_t start = 0;
    // The bound is inclusive so that the part after a final separator is looked at as well. For
    // "dir/" that part is empty but ends at name.size(), which marks a folder and is allowed; in
    // "a//b" the empty part ends at 2, before the end, and is refused.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..")
            return fail("a \"..\" component");
        if (part.empty() && end < name.size())
            return fail("an empty path component");
        start = end + 1;
    }
    return true;
}

bool CheckZipFile(const std::string& path, const ReceiverLimits& limits, ZipFacts& facts,
                  Refusal& refusal, std::vector<ZipEntryFacts>* listed) {
    // UnpackedBytes is also the running total during the check, so after a refusal it may hold a
    // partial count. Entries and the list are filled only once the whole archive has passed.
    facts = ZipFacts{};
    if (listed)
        listed->clear();
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return Refuse(refusal, "zip-unreadable", "the archive cannot be opened");
    std::fseek(file.get(), 0, SEEK_END);
    const long archiveSize = std::ftell(file.get());
    std::fseek(file.get(), 0, SEEK_SET);
    // 22 bytes is an end record with no comment: 4 of signature and 18 more. A failed ftell gives
    // -1 and is refused here too, so archiveSize is positive when the expansion check converts it
    // to unsigned.
    if (archiveSize < 22)
        return Refuse(refusal, "zip-malformed", "too short for a ZIP archive");

    Reader in(file.get());
    std::vector<Entry> entries;
    std::vector<unsigned char> input(kChunk);
    std::vector<unsigned char> output(kChunk);
    unsigned char signature[4];

    // The local records.
    while (true) {
        if (!in.Exact(signature, 4))
            return Refuse(refusal, "zip-malformed", "the archive ends inside its records");
        // Any other signature ends the loop and stays in `signature` for the central directory to
        // look at. An archive without entries therefore gets past this loop.
        if (U32(signature) != kLocalSignature)
            break;
        Entry entry;
        entry.Offset = in.Position() - 4;
        // The signature is already read, so the offsets into this header are 4 less than those
        // counted from the record's start. The same holds for the central and end records below.
        unsigned char header[26];
        if (!in.Exact(header, sizeof header))
            return Refuse(refusal, "zip-malformed", "a local header is cut short");
        entry.Flags = U16(header + 2);
        entry.Method = U16(header + 4);
        entry.Crc = U32(header + 10);
        entry.Compressed = U32(header + 14);
        entry.Uncompressed = U32(header + 18);
        const std::size_t nameLength = U16(header + 22);
        const std::size_t extraLength = U16(header + 24);
        entry.Name.resize(nameLength);
        if (!in.Exact(entry.Name.data(), nameLength))
            return Refuse(refusal, "zip-malformed", "a local header is cut short");
        std::vector<unsigned char> extra(extraLength);
        if (!in.Exact(extra.data(), extraLength))
            return Refuse(refusal, "zip-malformed", "a local header is cut short");
        // Tested before the entry's data is read: with a limit of 100, the 101st header is refused
        // and nothing of it is inflated.
        if (entries.size() + 1 > limits.ZipEntries)
            return Refuse(refusal, "zip-too-many-entries",
                          "more than " + std::to_string(limits.ZipEntries) + " entries");
        // Bit 0 marks encryption and bit 6 strong encryption.
        if (entry.Flags & 0x41)
            return Refuse(refusal, "zip-encrypted", "the entry " + Quote(entry.Name) + " is encrypted");
        // With bit 3 set, the CRC-32 and sizes may follow the data instead of standing in the
        // header, and this forward pass needs the compressed size to know where the data ends.
        if (entry.Flags & 0x08)
            return Refuse(refusal, "zip-unsupported",
                          "the entry " + Quote(entry.Name) + " uses a data descriptor");
        // 0 is stored, 8 is deflate.
        if (entry.Method != 0 && entry.Method != 8)
            return Refuse(refusal, "zip-unsupported",
                          "the entry " + Quote(entry.Name) + " uses compression method " +
                              std::to_string(entry.Method));
        // This value in a size field says that the real size stands in a ZIP64 extra field.
        if (entry.Compressed == 0xFFFFFFFF || entry.Uncompressed == 0xFFFFFFFF)
            return Refuse(refusal, "zip-unsupported", "ZIP64 entries are not accepted");
        std::string why;
        if (!IsSafeEntryName(entry.Name, &why))
            return Refuse(refusal, "zip-unsafe-name", "the entry name " + Quote(entry.Name) + " has " + why);
        std::string unicodeName;
        if (!UnicodePathAgrees(extra, entry.Name, unicodeName))
            return Refuse(refusal, "zip-unicode-path",
                          "the entry " + Quote(entry.Name) + " carries another name in its Unicode Path field: " +
                              Quote(unicodeName));

        // The data, inflated and counted; declared sizes are only compared.
        z_stream stream{};
        // Negative window bits select raw deflate: data in a ZIP has no zlib header or trailer.
        if (entry.Method == 8 && inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return Refuse(refusal, "zip-unreadable", "the inflater cannot start");
        // Releases the inflater on each way out of this round, the many early refusals included. A
        // stored entry never started one, hence `active`.
        struct End {
            z_stream* s;
            bool active;
            ~End() {
                if (active)
                    inflateEnd(s);
            }
        } end{&stream, entry.Method == 8};
        std::uint64_t remaining = entry.Compressed;
        std::uint64_t produced = 0;
        std::uint32_t crc = crc32(0, nullptr, 0);
        // A stored entry has no end marker to wait for; a deflated one must reach Z_STREAM_END.
        bool finished = entry.Method == 0;
        // Runs after each piece of output, so a limit is noticed at most one chunk of 64 KiB too
        // late, whatever size the entry declares. The total runs over all entries: many small ones
        // count like one large one.
        auto count = [&](const unsigned char* data, std::size_t size) {
            crc = crc32(crc, data, static_cast<uInt>(size));
            produced += size;
            facts.UnpackedBytes += size;
            if (facts.UnpackedBytes > limits.UnpackedBytes)
                return Refuse(refusal, "zip-too-large-unpacked",
                              "more than " + std::to_string(limits.UnpackedBytes) + " bytes unpacked");
            // Below the floor any ratio is allowed, since short repetitive text packs very well.
            // Dividing avoids an overflow but rounds down: with a ratio of 100 and an archive of
            // 1,000 bytes, 100,099 bytes still pass and 100,100 are refused. ExpansionRatio must
            // not be zero.
            if (facts.UnpackedBytes > limits.ExpansionFloorBytes &&
                facts.UnpackedBytes / limits.ExpansionRatio > static_cast<std::uint64_t>(archiveSize))
                return Refuse(refusal, "zip-expansion-ratio",
                              "unpacks to more than " + std::to_string(limits.ExpansionRatio) +
                                  " times its size");
            return true;
        };
        while (remaining > 0) {
            // Never reads past the declared compressed size, so the next signature is read right
            // behind it: 200,000 bytes are taken as three chunks of 65,536 and one of 3,392.
            const std::size_t take = remaining < kChunk ? static_cast<std::size_t>(remaining) : kChunk;
            if (!in.Exact(input.data(), take))
                return Refuse(refusal, "zip-malformed", "the data of " + Quote(entry.Name) + " is cut short");
            remaining -= take;
            if (entry.Method == 0) {
                if (!count(input.data(), take))
                    return false;
                continue;
            }
            // Catches extra data when the stream ended exactly with the previous chunk; the test
            // after the inflate loop catches it within one chunk.
            if (finished)
                return Refuse(refusal, "zip-malformed",
                              "the data of " + Quote(entry.Name) + " goes on after its deflate stream");
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(take);
            // Inflate until this chunk is used up and no output is pending.
            do {
                stream.next_out = output.data();
                stream.avail_out = static_cast<uInt>(output.size());
                const int result = inflate(&stream, Z_NO_FLUSH);
                // Z_BUF_ERROR only says that no progress was possible. It comes up when the round
                // before filled the output exactly and nothing was left to write, so it is no sign
                // of damage.
                if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                    return Refuse(refusal, "zip-corrupt", "the data of " + Quote(entry.Name) + " does not inflate");
                if (!count(output.data(), output.size() - stream.avail_out))
                    return false;
                if (result == Z_STREAM_END) {
                    finished = true;
                    break;
                }
            } while (stream.avail_out == 0);
            if (finished && stream.avail_in > 0)
                return Refuse(refusal, "zip-malformed",
                              "the data of " + Quote(entry.Name) + " goes on after its deflate stream");
        }
        // The declared data is used up but the stream has not ended. A deflated entry with a
        // compressed size of 0 ends here too, as its read loop never ran.
        if (entry.Method == 8 && !finished)
            return Refuse(refusal, "zip-corrupt", "the deflate stream of " + Quote(entry.Name) + " is incomplete");
        if (produced != entry.Uncompressed)
            return Refuse(refusal, "zip-size-mismatch",
                          "the entry " + Quote(entry.Name) + " unpacks to " + std::to_string(produced) +
                              " bytes, not the " + std::to_string(entry.Uncompressed) + " declared");
        if (crc != entry.Crc)
            return Refuse(refusal, "zip-crc-mismatch", "the CRC-32 of " + Quote(entry.Name) + " does not match");
        entries.push_back(std::move(entry));
    }

    // The central directory: the same entries, in the same order.
    const std::uint64_t directoryStart = in.Position() - 4;
    std::size_t index = 0;
    // Surplus headers are refused inside the loop, missing ones after it, so each local record is
    // matched exactly once.
    while (U32(signature) == kCentralSignature) {
        unsigned char header[42];
        if (!in.Exact(header, sizeof header))
            return Refuse(refusal, "zip-malformed", "a central directory header is cut short");
        if (index >= entries.size())
            return Refuse(refusal, "zip-malformed", "the central directory lists more entries than the archive holds");
        const Entry& local = entries[index++];
        std::string name(U16(header + 24), '\0');
        // The extra field and the entry's comment, read in one go. Only the extra field is
        // examined, but both must be consumed to reach the next signature.
        std::vector<unsigned char> rest(U16(header + 26) + U16(header + 28));
        if (!in.Exact(name.data(), name.size()) || !in.Exact(rest.data(), rest.size()))
            return Refuse(refusal, "zip-malformed", "a central directory header is cut short");
        if (name != local.Name)
            return Refuse(refusal, "zip-malformed",
                          "the central directory names the entry " + Quote(local.Name) + " " + Quote(name));
        // Any difference would let a tool that trusts the directory see another archive than one
        // that reads the records. The last field is the disk number, 0 in an archive of one part.
        if (U16(header + 4) != local.Flags || U16(header + 6) != local.Method ||
            U32(header + 12) != local.Crc || U32(header + 16) != local.Compressed ||
            U32(header + 20) != local.Uncompressed || U32(header + 38) != local.Offset ||
            U16(header + 30) != 0)
            return Refuse(refusal, "zip-malformed",
                          "the central directory does not match the record of " + Quote(local.Name));
        // The directory has an extra field of its own, which may differ from the local one, so it
        // needs its own look for a second name.
        const std::vector<unsigned char> extra(rest.begin(), rest.begin() + U16(header + 26));
        std::string unicodeName;
        if (!UnicodePathAgrees(extra, name, unicodeName))
            return Refuse(refusal, "zip-unicode-path",
                          "the entry " + Quote(name) + " carries another name in its Unicode Path field: " +
                              Quote(unicodeName));
        // Made on Unix, the upper half of the external attributes is the
        // file's mode: an extracting tool makes a link or a device of it.
        constexpr std::uint32_t kUnixHost = 3;
        // Attributes of 0xA1FF0000 give the mode 0120777 and the type 0120000, a symbolic link.
        // 0100000 is a regular file and 0040000 a folder; 0 means that no type was recorded, and
        // is accepted.
        const std::uint32_t type = (U32(header + 34) >> 16) & 0170000;
        if ((U16(header + 0) >> 8) == kUnixHost && type != 0 && type != 0100000 && type != 0040000)
            return Refuse(refusal, type == 0120000 ? "zip-link-entry" : "zip-special-entry",
                          "the entry " + Quote(name) +
                              (type == 0120000 ? " is a symbolic link" : " is not a file or a folder"));
        if (!in.Exact(signature, 4))
            return Refuse(refusal, "zip-malformed", "the archive has no end record");
    }
    if (index != entries.size())
        return Refuse(refusal, "zip-malformed", "the central directory lists fewer entries than the archive holds");
    if (U32(signature) != kEndSignature)
        return Refuse(refusal, "zip-malformed", "unexpected data where the end record belongs");
    // The position is already past the end record's signature, hence the 4. A directory at 1000
    // with one header of 46 bytes and a 5-byte name leaves the position at 1055: 1055 - 4 - 1000 =
    // 51.
    const std::uint64_t directorySize = in.Position() - 4 - directoryStart;
    unsigned char end[18];
    if (!in.Exact(end, sizeof end))
        return Refuse(refusal, "zip-malformed", "the end record is cut short");
    std::vector<unsigned char> comment(U16(end + 16));
    if (!in.Exact(comment.data(), comment.size()))
        return Refuse(refusal, "zip-malformed", "the archive comment is cut short");
    // Both disk numbers must be 0 and both entry counts must match. The counts have 16 bits, so an
    // archive of more than 65,535 entries cannot pass, whatever the limit says.
    if (U16(end + 0) != 0 || U16(end + 2) != 0 || U16(end + 4) != entries.size() ||
        U16(end + 6) != entries.size() || U32(end + 8) != directorySize ||
        U32(end + 12) != directoryStart)
        return Refuse(refusal, "zip-malformed", "the end record does not describe the archive");
    // The comment's declared length has been consumed by now, so even one more byte is foreign to
    // the archive.
    if (!in.AtEnd())
        return Refuse(refusal, "zip-malformed", "data follows the end record");
    facts.Entries = entries.size();
    if (listed)
        for (const Entry& e : entries)
            listed->push_back({VisibleUtf8(e.Name), e.Compressed, e.Uncompressed});
    return true;
}
