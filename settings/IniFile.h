#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// An INI file that behaves like the Windows profile functions: section and key
// names match without regard to ASCII letter case (in every locale), the first of duplicate
// sections or keys wins, values are trimmed and lose one pair of enclosing quotes, and a value is
// read up to 2047 characters. Writing changes the file line by line: lines it
// does not write (comments, unknown keys and sections) stay as they are, a new
// key goes after the last entry of its section and a new section at the end.
// Lines are read up to LF, CR LF or a lone CR and written with CR LF.
class TIniFile {
public:
    TIniFile() = default;
    // Reads the file if it exists; a missing or unreadable file reads as empty.
    explicit TIniFile(std::string path);

    static TIniFile FromText(const std::string& text, std::string path = {});

    const std::string& FileName() const { return path_; }

    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    std::vector<std::string> ReadSection(const std::string& section) const;

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def) const;
    // Decimal or hexadecimal ("0x", "0X", "$"); anything else, or a value out of
    // the 32-bit range, gives def.
    std::int32_t ReadInteger(const std::string& section, const std::string& key,
                             std::int32_t def) const;
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;
    // The regional short date [blank long time], or a form another locale
    // wrote (platform::TryStoredStrToDateTime); anything else gives def.
    double ReadDateTime(const std::string& section, const std::string& key, double def) const;

    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, std::int32_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);
    // The regional short date with a four-digit year [blank long time].
    void WriteDateTime(const std::string& section, const std::string& key, double value);
    void DeleteKey(const std::string& section, const std::string& key);
    // Passes the value of every entry, as a read gives it (trimmed, without its
    // enclosing quotes), to change; an entry whose value change alters is
    // rewritten as key=new value in its place.
    void TransformValues(const std::function<std::string(const std::string&)>& change);

    // The whole file as text: lines joined with CR LF, no break after the last.
    std::string Text() const;

    // Writes the file to disk. Throws std::runtime_error naming the file when
    // the file system refuses.
    void UpdateFile() const;

    static bool ParseInteger(const std::string& text, std::int32_t& value);

private:
    // A section's header with the lines up to the next header. The first
    // block holds the lines before any header and has none.
    struct Block {
        bool HasHeader = false;
        std::string Header;
        std::vector<std::string> Lines;
        // Folded key -> index in Lines of the first entry of that key.
        std::unordered_map<std::string, size_t> Keys;
    };
    // Every name is looked up in these indexes, built once when the text is
    // read and kept up to date by the writes: reading all settings is one
    // pass over the file, however many sections and keys it holds.
    const Block* FindBlock(const std::string& section) const;
    Block* FindBlock(const std::string& section);
    static void IndexKeys(Block& block);
    void AddBlock(Block block);
    bool Lookup(const std::string& section, const std::string& key, std::string& value) const;

    std::string path_;
    std::vector<Block> blocks_;
    // Folded section name -> index in blocks_ of its first block.
    std::unordered_map<std::string, size_t> sections_;
};
