// The version note as the ELF reader finds it, in files built here byte by
// byte for both word sizes and byte orders.
#include "platform/VersionInfo.h"
#include "settings/Identity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Bytes = std::string;

// Collects bytes in Out, with the byte order fixed once for all numbers, so the builders below
// need no branch of their own for it.
class ByteWriter {
public:
    explicit ByteWriter(bool bigEndian) : BigEndian(bigEndian) {}
    void Put(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            // For the value 0x0102 in two bytes the shifts are 8, 0 in big-endian order, giving 01
            // 02, and 0, 8 in little-endian order, giving 02 01.
            const int shift = BigEndian ? 8 * (size - 1 - i) : 8 * i;
            Out += static_cast<char>((value >> shift) & 0xFF);
        }
    }
    void Raw(const Bytes& bytes) { Out += bytes; }
    // Counts from the start of Out, so a block padded here stays aligned in a file only if it is
    // placed at a multiple of 4.
    void PadTo4() {
        while (Out.size() % 4 != 0)
            Out += '\0';
    }
    Bytes Out;

private:
    bool BigEndian;
};

struct Section {
    std::string Name;
    Bytes Data;
};

struct Layout {
    bool Is64;
    bool BigEndian;
};

// Lays out one ELF note: three 4-byte numbers, the owner with its ending zero, then the
// description, both padded to 4. The sizes count the ending zero but not the padding. For
// "emailClient" and an 8-byte version that is 12 + 12 + 8 = 32 bytes.
Bytes Note(Layout layout, const std::string& owner, std::uint32_t type, const Bytes& desc) {
    ByteWriter w(layout.BigEndian);
    w.Put(owner.size() + 1, 4);
    w.Put(desc.size(), 4);
    w.Put(type, 4);
    w.Raw(owner + '\0');
    w.PadTo4();
    w.Raw(desc);
    w.PadTo4();
    return w.Out;
}

// Four 2-byte numbers in the file's byte order, 8 bytes in all.
Bytes VersionDesc(Layout layout, std::uint16_t a, std::uint16_t b, std::uint16_t c,
                  std::uint16_t d) {
    ByteWriter w(layout.BigEndian);
    for (std::uint16_t part : {a, b, c, d})
        w.Put(part, 2);
    return w.Out;
}

// A relocatable-looking ELF file: header, section contents, the section name
// table, then the section headers (null entry, the given ones, the names).
Bytes BuildElf(Layout layout, const std::vector<Section>& sections) {
    const std::size_t headerSize = layout.Is64 ? 64 : 52;
    const std::size_t entrySize = layout.Is64 ? 64 : 40;

    // The table starts with a zero byte, so offset 0 is the empty name that the null entry uses
    // and the first real name begins at 1.
    Bytes names(1, '\0');
    std::vector<std::size_t> nameOffsets;
    for (const Section& s : sections) {
        nameOffsets.push_back(names.size());
        names += s.Name + '\0';
    }
    const std::size_t namesName = names.size();
    names += std::string(".shstrtab") + '\0';

    ByteWriter body(layout.BigEndian);
    // Holds the place of the header, which needs the offset of the section table and can only be
    // filled in at the end.
    body.Raw(Bytes(headerSize, '\0'));
    std::vector<std::size_t> offsets;
    for (const Section& s : sections) {
        // Padding inside a note is counted from the start of its section, so each section has to
        // begin at a multiple of 4.
        body.PadTo4();
        offsets.push_back(body.Out.size());
        body.Raw(s.Data);
    }
    const std::size_t namesOffset = body.Out.size();
    body.Raw(names);
    // The 64-bit section headers hold 8-byte fields, so the table starts at a multiple of 8.
    while (body.Out.size() % 8 != 0)
        body.Out += '\0';
    const std::size_t tableOffset = body.Out.size();

    // Both word sizes have the same fields in the same order; only the six of word width differ.
    // That gives 4 * 4 + 6 * 8 = 64 bytes or 4 * 4 + 6 * 4 = 40, which matches entrySize.
    const auto entry = [&](std::size_t name, std::uint32_t type, std::size_t offset,
                           std::size_t size) {
        ByteWriter e(layout.BigEndian);
        const int word = layout.Is64 ? 8 : 4;
        e.Put(name, 4);
        e.Put(type, 4);
        e.Put(0, word);      // flags
        e.Put(0, word);      // address
        e.Put(offset, word); // offset
        e.Put(size, word);   // size
        e.Put(0, 4);         // link
        e.Put(0, 4);         // info
        e.Put(4, word);      // alignment
        e.Put(0, word);      // entry size
        body.Raw(e.Out);
    };
    // ELF reserves section index 0 for this empty entry.
    entry(0, 0, 0, 0);
    for (std::size_t i = 0; i < sections.size(); ++i)
        entry(nameOffsets[i], 7 /* SHT_NOTE */, offsets[i], sections[i].Data.size());
    entry(namesName, 3 /* SHT_STRTAB */, namesOffset, names.size());

    ByteWriter h(layout.BigEndian);
    // The literal is split because the E would otherwise be read as one more hex digit of \x7f.
    h.Raw(Bytes("\x7f"
                "ELF",
                4));
    // The class, byte order and version bytes and nine zeros fill the identification up to 16
    // bytes. They are single bytes, so the byte order does not touch them.
    h.Raw(Bytes(1, layout.Is64 ? 2 : 1));
    h.Raw(Bytes(1, layout.BigEndian ? 2 : 1));
    h.Raw(Bytes(1, 1));
    h.Raw(Bytes(9, '\0'));
    h.Put(1, 2); // ET_REL
    h.Put(62, 2);
    h.Put(1, 4);
    const int word = layout.Is64 ? 8 : 4;
    h.Put(0, word);           // entry
    h.Put(0, word);           // program headers
    h.Put(tableOffset, word); // section headers
    h.Put(0, 4);
    h.Put(headerSize, 2);
    h.Put(0, 2);
    h.Put(0, 2);
    h.Put(entrySize, 2);
    // The count includes the null entry and the names table. The index on the next line is that of
    // the names table, the last entry: with one section, 3 entries and index 2.
    h.Put(sections.size() + 2, 2);
    h.Put(sections.size() + 1, 2);
    // The header is exactly headerSize long, 64 or 52 bytes, so the replacement shifts none of the
    // offsets stored before.
    body.Out.replace(0, headerSize, h.Out);
    return body.Out;
}

// A file in the temporary folder that lives as long as the object. The destructor deletes it by
// path, so a copy would delete it too early.
class ScratchFile {
public:
    explicit ScratchFile(const Bytes& bytes) {
        std::string pattern = (fs::temp_directory_path() / "elf-version-XXXXXX").string();
        // mkstemp writes the chosen name over the X's, so pattern must be a writable buffer and
        // holds the real path afterwards.
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        close(fd);
        Path = pattern;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test reads the file.
        std::ofstream(Path, std::ios::binary) << bytes;
    }
    ~ScratchFile() { std::remove(Path.c_str()); }
    std::string Path;
};

const Layout kLayouts[] = {{true, false}, {false, false}, {true, true}, {false, true}};

std::string LayoutName(Layout layout) {
    return std::string(layout.Is64 ? "ELF64" : "ELF32") +
           (layout.BigEndian ? " big-endian" : " little-endian");
}

TEST(ElfVersion, ReadsTheFourPartsInEveryLayout) {
    struct Case {
        std::uint16_t Parts[4];
        const char* Text;
    };
    // The values expose a wrong byte order, as 256 would turn into 1 and 4097 into 272. 65535
    // exposes a part read as a signed number.
    const Case cases[] = {
        {{1, 0, 0, 0}, "1.0.0.0"},
        {{1, 2, 3, 4}, "1.2.3.4"},
        {{65535, 65535, 65535, 65535}, "65535.65535.65535.65535"},
        {{0, 10, 256, 4097}, "0.10.256.4097"},
    };
    for (Layout layout : kLayouts)
        for (const Case& c : cases) {
            SCOPED_TRACE(LayoutName(layout) + " " + c.Text);
            const Bytes desc = VersionDesc(layout, c.Parts[0], c.Parts[1], c.Parts[2], c.Parts[3]);
            // The section with a foreign note comes first, so the reader has to go on to the
            // second one.
            ScratchFile file(BuildElf(
                layout, {{".note.other", Note(layout, "GNU", 3, "abcdefgh")},
                         {".note.emailclient.version", Note(layout, "emailClient", 1, desc)}}));
            EXPECT_EQ(GetFileVersionText(file.Path), c.Text);
        }
}

TEST(ElfVersion, FindsOurNoteAfterOthersInTheSameSection) {
    const Layout layout{true, false};
    // The first note has our type but another owner, and its 3-byte description needs a byte of
    // padding that the reader must skip. The second has our owner and the right size but another
    // type.
    const Bytes section = Note(layout, "GNU", 1, "123") +
                          Note(layout, "emailClient", 2, "12345678") +
                          Note(layout, "emailClient", 1, VersionDesc(layout, 7, 6, 5, 4));
    ScratchFile file(BuildElf(layout, {{".note.emailclient.version", section}}));
    EXPECT_EQ(GetFileVersionText(file.Path), "7.6.5.4");
}

TEST(ElfVersion, FilesWithoutOurNoteHaveNoVersion) {
    const Layout layout{true, false};
    const Bytes desc = VersionDesc(layout, 1, 2, 3, 4);
    const Bytes good = Note(layout, "emailClient", 1, desc);
    Bytes oversized = good;
    // Byte 4 is the low byte of the description size in this little-endian note. It goes from 8 to
    // 100 while the section stays 32 bytes long.
    oversized[4] = 100; // description longer than the section

    struct Case {
        const char* What;
        Bytes File;
        int Error;
    };
    Bytes cutTable = BuildElf(layout, {{".note.emailclient.version", good}});
    // The section table ends the file, so the cut falls into its last entry, the one for the names
    // table.
    cutTable.resize(cutTable.size() - 10);
    Bytes badClass = BuildElf(layout, {{".note.emailclient.version", good}});
    // Byte 4 of the file is the word size, where BuildElf writes 1 or 2.
    badClass[4] = 3;

    // ENODATA stands for a readable ELF file without a matching note, ENOEXEC for a file whose
    // structure cannot be read. The last entry gives its length because the text holds a zero byte
    // that would otherwise end it.
    const std::vector<Case> cases = {
        {"no sections of ours",
         BuildElf(layout, {{".note.gnu.build-id", Note(layout, "GNU", 3, "12345678")}}), ENODATA},
        {"note in a section of another name", BuildElf(layout, {{".note.emailclient", good}}),
         ENODATA},
        {"section name that only starts like ours",
         BuildElf(layout, {{".note.emailclient.version2", good}}), ENODATA},
        {"note of another owner",
         BuildElf(layout, {{".note.emailclient.version", Note(layout, "emailClien", 1, desc)}}),
         ENODATA},
        {"note of another type",
         BuildElf(layout, {{".note.emailclient.version", Note(layout, "emailClient", 2, desc)}}),
         ENODATA},
        {"description of the wrong size",
         BuildElf(layout,
                  {{".note.emailclient.version", Note(layout, "emailClient", 1, desc + "xxxx")}}),
         ENODATA},
        {"note running past its section",
         BuildElf(layout, {{".note.emailclient.version", oversized}}), ENODATA},
        {"section table cut off", cutTable, ENOEXEC},
        {"unknown word size", badClass, ENOEXEC},
        {"no ELF file", Bytes("MZ\x90\0 this is no ELF file at all", 32), ENOEXEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ScratchFile file(c.File);
        // The text function hides the cause behind NoVersionText, so the error itself is checked
        // through ReadFileVersion.
        EXPECT_EQ(GetFileVersionText(file.Path), NoVersionText);
        platform::FileVersion version;
        std::error_code error;
        EXPECT_FALSE(platform::ReadFileVersion(file.Path, version, error));
        EXPECT_EQ(error.value(), c.Error) << error.message();
    }
}

TEST(ElfVersion, MissingFileReportsTheSystemError) {
    platform::FileVersion version;
    std::error_code error;
    EXPECT_FALSE(platform::ReadFileVersion("/nonexistent/emailClient", version, error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

} // namespace
