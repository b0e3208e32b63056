/*
 * Reads a program's version out of an ELF file without loading or running it. ReadFileVersion
 * opens the file, has ElfFile decode the header and the section table, loads the table of section
 * names, and looks for the version section by name. FindVersionNote then walks that section's
 * notes and fills in the four version parts. Each multi-byte number goes through Reader, whose
 * byte order comes from the file itself. Sizes and offsets are checked against limits or the bytes
 * at hand before they are used, and failures end as errno values in the caller's error code.
 */
#include "platform/VersionInfo.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

// The build puts the version into the section below as one ELF note (see
// VersionNote.cpp.in): owner "emailClient", type 1, four 16-bit parts. The
// file is read through its section headers, so the version is found in any
// copy of the program, also one that does not run on this machine.

namespace platform {

namespace {

constexpr char kVersionSectionName[] = ".note.emailclient.version";
constexpr char kVersionNoteOwner[] = "emailClient";
constexpr std::uint32_t VersionNoteType = 1;

// Sanity limits against damaged files; real values are far below them.
constexpr std::uint64_t MaxSectionCount = 1u << 20;
// This limit and the next bound the buffers ReadContents allocates: 16 MiB for the section names,
// 64 KiB for notes.
constexpr std::uint64_t MaxNameTableSize = 1u << 24;
constexpr std::uint64_t MaxNoteSectionSize = 1u << 16;

// Reads integers in the byte order the file declares.
class Reader {
public:
    explicit Reader(bool bigEndian) : BigEndian(bigEndian) {}

    // The most significant byte is taken first, whichever end it stands at. The bytes 01 02 give
    // 0x0102 in a big-endian file; in a little-endian one index runs 1, 0 and gives 0x0201. At
    // most 8 bytes fit the result.
    std::uint64_t Read(const unsigned char* p, int bytes) const {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const int index = BigEndian ? i : bytes - 1 - i;
            value = (value << 8) | p[index];
        }
        return value;
    }

private:
    bool BigEndian;
};

// One form for 32-bit and 64-bit files, with the narrower fields widened. Name is an offset into
// the name table, not a text.
struct SectionHeader {
    std::uint32_t Name = 0;
    std::uint64_t Offset = 0;
    std::uint64_t Size = 0;
    std::uint32_t Link = 0;
};

// Borrows the stream, which must outlive it. The calls build on one another: ReadHeader sets the
// byte order and table position, ReadSectionTable needs both, and the name table's index is valid
// only after that one succeeded.
class ElfFile {
public:
    explicit ElfFile(std::ifstream& in) : In(in) {}

    // Fills the fields from the file header; false when it is no ELF file.
    bool ReadHeader() {
        unsigned char ident[16];
        if (!ReadAt(0, ident, sizeof ident))
            return false;
        // The literal is in two pieces because E is a hex digit too and would otherwise become
        // part of the \x7f escape.
        if (std::memcmp(ident,
                        "\x7f"
                        "ELF",
                        4) != 0)
            return false;
        // Byte 4 tells the word size (1 for 32 bits, 2 for 64), byte 5 the byte order (1
        // little-endian, 2 big-endian). Other values are refused, as the layout would be unknown.
        if (ident[4] != 1 && ident[4] != 2)
            return false;
        if (ident[5] != 1 && ident[5] != 2)
            return false;
        Is64 = ident[4] == 2;
        // Must be set before the first multi-byte field is read below.
        Bytes = Reader(ident[5] == 2);

        unsigned char header[64];
        const std::size_t headerSize = Is64 ? 64 : 52;
        if (!ReadAt(0, header, headerSize))
            return false;
        if (Is64) {
            SectionTableOffset = Bytes.Read(header + 0x28, 8);
            SectionEntrySize = Bytes.Read(header + 0x3A, 2);
            SectionCount = Bytes.Read(header + 0x3C, 2);
            NameSectionIndex = Bytes.Read(header + 0x3E, 2);
        } else {
            SectionTableOffset = Bytes.Read(header + 0x20, 4);
            SectionEntrySize = Bytes.Read(header + 0x2E, 2);
            SectionCount = Bytes.Read(header + 0x30, 2);
            NameSectionIndex = Bytes.Read(header + 0x32, 2);
        }
        return true;
    }

    bool ReadSectionTable(std::vector<SectionHeader>& sections) {
        // Zero is how ELF marks a file without a section table.
        if (SectionTableOffset == 0)
            return false;
        // Entries may be larger than the known layout: the declared size is the stride from one to
        // the next, and only the known part of each is read.
        const std::uint64_t minimumEntrySize = Is64 ? 64 : 40;
        if (SectionEntrySize < minimumEntrySize)
            return false;

        // More than 0xff00 sections: the count and the name table's index
        // move into the first section header.
        SectionHeader first;
        if (!ReadSection(0, first))
            return false;
        std::uint64_t count = SectionCount;
        if (count == 0)
            count = first.Size;
        std::uint64_t nameIndex = NameSectionIndex;
        if (nameIndex == 0xFFFF)
            nameIndex = first.Link;
        // Bounds the allocation below and ensures that the name table's index lies inside the
        // vector.
        if (count == 0 || count > MaxSectionCount || nameIndex >= count)
            return false;

        sections.resize(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i)
            if (!ReadSection(i, sections[static_cast<std::size_t>(i)]))
                return false;
        NameSection = static_cast<std::size_t>(nameIndex);
        return true;
    }

    std::size_t NameSectionIndexResolved() const { return NameSection; }

    bool ReadContents(const SectionHeader& section, std::uint64_t limit,
                      std::vector<unsigned char>& data) {
        // Checked before the resize, so that a damaged size cannot ask for a huge buffer.
        if (section.Size > limit)
            return false;
        data.resize(static_cast<std::size_t>(section.Size));
        // An empty section succeeds without touching the file.
        return data.empty() || ReadAt(section.Offset, data.data(), data.size());
    }

    const Reader& Endian() const { return Bytes; }

private:
    bool ReadSection(std::uint64_t index, SectionHeader& section) {
        // Keeps offset plus index times entry size from wrapping round 64 bits. The division
        // relies on ReadSectionTable having refused an entry size of zero.
        if (index >
            (std::numeric_limits<std::uint64_t>::max() - SectionTableOffset) / SectionEntrySize)
            return false;
        unsigned char entry[64];
        const std::size_t entrySize = Is64 ? 64 : 40;
        if (!ReadAt(SectionTableOffset + index * SectionEntrySize, entry, entrySize))
            return false;
        section.Name = static_cast<std::uint32_t>(Bytes.Read(entry, 4));
        if (Is64) {
            section.Offset = Bytes.Read(entry + 0x18, 8);
            section.Size = Bytes.Read(entry + 0x20, 8);
            section.Link = static_cast<std::uint32_t>(Bytes.Read(entry + 0x28, 4));
        } else {
            section.Offset = Bytes.Read(entry + 0x10, 4);
            section.Size = Bytes.Read(entry + 0x14, 4);
            section.Link = static_cast<std::uint32_t>(Bytes.Read(entry + 0x18, 4));
        }
        return true;
    }

    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) {
        // A larger offset would turn negative in the cast.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()))
            return false;
        // A read past the end leaves error flags on the stream, and with them set the next seek
        // and read would fail too.
        In.clear();
        In.seekg(static_cast<std::streamoff>(offset));
        In.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
        return In.good() && In.gcount() == static_cast<std::streamsize>(size);
    }

    std::ifstream& In;
    Reader Bytes{false};
    bool Is64 = false;
    std::uint64_t SectionTableOffset = 0;
    std::uint64_t SectionEntrySize = 0;
    std::uint64_t SectionCount = 0;
    std::uint64_t NameSectionIndex = 0;
    std::size_t NameSection = 0;
};

// Rounds up to a multiple of four, the padding between note parts: 9 becomes 12, 12 stays 12.
std::size_t Align4(std::size_t n) {
    return (n + 3) & ~static_cast<std::size_t>(3);
}

// Walks the notes of one section for ours.
bool FindVersionNote(const std::vector<unsigned char>& data, const Reader& bytes,
                     FileVersion& version) {
    std::size_t at = 0;
    // The three 4-byte sizes and type make up the 12. The subtraction cannot wrap, as at never
    // passes the end of the data.
    while (data.size() - at >= 12) {
        const std::uint64_t nameSize = bytes.Read(&data[at], 4);
        const std::uint64_t descSize = bytes.Read(&data[at + 4], 4);
        const std::uint64_t type = bytes.Read(&data[at + 8], 4);
        at += 12;
        const std::size_t left = data.size() - at;
        // The plain size is compared first, so the rounding only sees a value already bounded by
        // the section.
        if (nameSize > left || Align4(static_cast<std::size_t>(nameSize)) > left)
            return false;
        const std::size_t nameEnd = at + Align4(static_cast<std::size_t>(nameSize));
        if (descSize > data.size() - nameEnd)
            return false;
        // The owner's size counts its terminating zero: 11 letters make 12. Our note is thus 12 +
        // 12 + 8 = 32 bytes, with the version at offset 24. Testing the size first ensures that
        // memcmp has 12 bytes to read.
        const bool ours =
            nameSize == sizeof kVersionNoteOwner &&
            std::memcmp(&data[at], kVersionNoteOwner, sizeof kVersionNoteOwner) == 0 &&
            type == VersionNoteType && descSize == 8;
        if (ours) {
            const unsigned char* desc = &data[nameEnd];
            version.Major = static_cast<std::uint16_t>(bytes.Read(desc, 2));
            version.Minor = static_cast<std::uint16_t>(bytes.Read(desc + 2, 2));
            version.Release = static_cast<std::uint16_t>(bytes.Read(desc + 4, 2));
            version.Build = static_cast<std::uint16_t>(bytes.Read(desc + 6, 2));
            return true;
        }
        const std::size_t descEnd = nameEnd + static_cast<std::size_t>(descSize);
        if (descEnd == data.size())
            break;
        // The last note may lack its padding; without the clamp, at would pass the end and the
        // loop's subtraction would wrap.
        at = std::min(Align4(descEnd), data.size());
    }
    return false;
}

bool Fail(std::error_code& error, int code) {
    error.assign(code, std::system_category());
    return false;
}

} // namespace

// On failure version is left as it was. ENOEXEC stands for a file whose ELF structure cannot be
// read, ENODATA for a readable one without the note.
bool ReadFileVersion(const std::string& path, FileVersion& version, std::error_code& error) {
    error.clear();
    // Cleared so that an older error is not reported; a stream that fails without setting errno
    // gives ENOENT.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fail(error, errno != 0 ? errno : ENOENT);

    ElfFile elf(in);
    if (!elf.ReadHeader())
        return Fail(error, ENOEXEC);
    std::vector<SectionHeader> sections;
    if (!elf.ReadSectionTable(sections))
        return Fail(error, ENOEXEC);
    std::vector<unsigned char> names;
    if (!elf.ReadContents(sections[elf.NameSectionIndexResolved()], MaxNameTableSize, names))
        return Fail(error, ENOEXEC);

    for (const SectionHeader& section : sections) {
        if (section.Name >= names.size())
            continue;
        const char* name = reinterpret_cast<const char*>(&names[section.Name]);
        const std::size_t left = names.size() - section.Name;
        // The comparison includes the terminating zero, 26 bytes in all, so a longer name with the
        // same beginning does not match.
        if (left < sizeof kVersionSectionName ||
            std::memcmp(name, kVersionSectionName, sizeof kVersionSectionName) != 0)
            continue;
        std::vector<unsigned char> data;
        // An unreadable section or one without our note does not end the search; a later section
        // of the same name may still match.
        if (elf.ReadContents(section, MaxNoteSectionSize, data) &&
            FindVersionNote(data, elf.Endian(), version))
            return true;
    }
    return Fail(error, ENODATA);
}

} // namespace platform
