/*
 * Holds an INI file in memory as its own lines, grouped into one block per header, with two hash
 * indexes on top: folded section name to block, and folded key to line. FromText splits the text
 * and builds both indexes. Typed reads find the line through Lookup and parse its value, falling
 * back to the caller's default. Typed writes all end in WriteString, which edits the lines and the
 * indexes together, so the next read sees the change. The disk is not touched again until
 * UpdateFile writes the lines back.
 */
#include "settings/IniFile.h"

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <cctype>
#include <climits>
#include <fstream>
#include <stdexcept>

namespace {

// Counted in bytes and applied in Lookup, after the quotes are gone; TransformValues works on the
// uncut value.
constexpr size_t kMaxValueLength = 2047;
constexpr size_t npos = std::string::npos;

// Strips blanks and tabs, no other control characters. A string of blanks gives an empty one: b
// reaches e and the second loop has nothing left to do.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

// The section name of a header line "[name]", or false.
bool HeaderName(const std::string& raw, std::string& name) {
    const std::string t = Trim(raw);
    if (t.empty() || t[0] != '[')
        return false;
    const size_t close = t.find(']');
    // The name starts at index 1, so its length is close - 1: in "[Main]" the bracket is at 5 and
    // 4 characters are taken. Text after the bracket is ignored, and without a bracket the rest of
    // the line is the name.
    name = Trim(t.substr(1, close == npos ? npos : close - 1));
    return true;
}

// The key of an entry line "key=value", or false.
bool EntryKey(const std::string& raw, std::string& key) {
    const std::string t = Trim(raw);
    if (t.empty() || t[0] == ';')
        return false;
    // The first "=" splits the line, so "a=b=c" has the key "a" and the value "b=c". A line such
    // as "=x" counts as an entry with an empty key.
    const size_t eq = raw.find('=');
    if (eq == npos)
        return false;
    key = Trim(raw.substr(0, eq));
    return true;
}

// The value of an entry line: trimmed, without one pair of enclosing quotes.
std::string ValueOf(const std::string& raw) {
    // The caller must have found an "=" in the line, as EntryKey does. Blanks inside the quotes
    // survive, because the trimming comes before the quotes are removed. The size check keeps a
    // lone quote from being taken for both ends of a pair.
    std::string value = Trim(raw.substr(raw.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// Lines end at LF, CR LF or a CR alone, as the editors that prepare these
// files write them; CRs right before an LF belong to that line end (CR CR LF
// is what a CR LF file becomes after a pass through a tool that turns every LF
// into CR LF). A UTF-8 byte order mark, which some editors put first, is no
// part of the first line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // A line end at the very end of the text starts no further line: "a" with CR LF after it gives
    // one line, not two.
    while (start < text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        size_t next = end;
        // Looks past the whole run of CRs to see whether an LF follows. "a CR CR LF b" gives "a"
        // and "b"; "a CR CR b" has no LF, so it gives "a", an empty line and "b".
        while (next < text.size() && text[next] == '\r')
            ++next;
        if (next < text.size() && text[next] == '\n')
            start = next + 1; // CR... LF: one line end
        else
            start = end + 1; // a CR alone ends the line by itself
    }
    return lines;
}

} // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
    std::string text;
    // When the read fails, blocks_ stays empty and path_ is kept, so a later UpdateFile can still
    // create the file. FromText takes the path by value, so assigning its result over path_ does
    // no harm.
    if (platform::ReadWholeFile(path_, text))
        *this = FromText(text, path_);
}

TIniFile TIniFile::FromText(const std::string& text, std::string path) {
    TIniFile ini;
    ini.path_ = std::move(path);
    std::vector<std::string> lines = SplitLines(text);
    std::string name;
    size_t headers = 0;
    for (const std::string& line : lines)
        headers += HeaderName(line, name) ? 1 : 0;
    // Reserved, so that no block (with its index) is moved as the list grows.
    ini.blocks_.reserve(headers + 1);
    // Block 0 takes the lines before the first header and exists even when there are none; the
    // named sections therefore start at index 1.
    ini.blocks_.emplace_back();
    for (std::string& line : lines) {
        if (HeaderName(line, name)) {
            ini.AddBlock({});
            ini.blocks_.back().HasHeader = true;
            ini.blocks_.back().Header = std::move(line);
        } else {
            ini.blocks_.back().Lines.push_back(std::move(line));
        }
    }
    // Indexed after the lines are all in place, since the indexes store positions in them. A
    // repeated section keeps its own block, so Text writes it out, but no name leads to it.
    for (Block& block : ini.blocks_)
        IndexKeys(block);
    for (size_t i = 1; i < ini.blocks_.size(); ++i) {
        HeaderName(ini.blocks_[i].Header, name);
        ini.sections_.emplace(platform::AsciiLowerCopy(name), i); // the first one wins
    }
    return ini;
}

void TIniFile::AddBlock(Block block) {
    // May move the blocks in memory, which ends the life of any pointer from FindBlock; sections_
    // stores positions and stays right.
    blocks_.push_back(std::move(block));
}

void TIniFile::IndexKeys(Block& block) {
    block.Keys.clear();
    std::string key;
    for (size_t i = 0; i < block.Lines.size(); ++i)
        if (EntryKey(block.Lines[i], key))
            block.Keys.emplace(platform::AsciiLowerCopy(key), i); // the first one wins
}

const TIniFile::Block* TIniFile::FindBlock(const std::string& section) const {
    const auto found = sections_.find(platform::AsciiLowerCopy(section));
    return found == sections_.end() ? nullptr : &blocks_[found->second];
}

TIniFile::Block* TIniFile::FindBlock(const std::string& section) {
    const auto found = sections_.find(platform::AsciiLowerCopy(section));
    return found == sections_.end() ? nullptr : &blocks_[found->second];
}

// Leaves value alone when it returns false. An entry with nothing after its "=" is found and gives
// an empty string, so ReadString returns that and not the default.
bool TIniFile::Lookup(const std::string& section, const std::string& key,
                      std::string& value) const {
    const Block* block = FindBlock(section);
    if (!block)
        return false;
    const auto line = block->Keys.find(platform::AsciiLowerCopy(key));
    if (line == block->Keys.end())
        return false;
    value = ValueOf(block->Lines[line->second]);
    if (value.size() > kMaxValueLength)
        value.resize(kMaxValueLength);
    return true;
}

bool TIniFile::SectionExists(const std::string& section) const {
    return FindBlock(section) != nullptr;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    const Block* block = FindBlock(section);
    return block && block->Keys.count(platform::AsciiLowerCopy(key)) != 0;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
    std::vector<std::string> keys;
    const Block* block = FindBlock(section);
    if (!block)
        return keys;
    std::string k;
    // Goes through the lines and not the index, to give the keys in file order, in their own
    // letter case and with duplicates.
    for (const std::string& line : block->Lines)
        if (EntryKey(line, k))
            keys.push_back(k);
    return keys;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
    std::string value;
    return Lookup(section, key, value) ? value : def;
}

// Sets value only on success. Takes one sign, then an optional hexadecimal prefix, then digits up
// to the end: "-$10" is -16, while an empty text, "-" or "0x" alone fails.
bool TIniFile::ParseInteger(const std::string& text, std::int32_t& value) {
    const std::string t = Trim(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    int base = 10;
    if (i < t.size() && t[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= t.size())
        return false;
    unsigned long long magnitude = 0;
    for (; i < t.size(); ++i) {
        const char c = platform::AsciiLower(t[i]);
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        magnitude = magnitude * base + static_cast<unsigned>(digit);
        // Checked after every digit, so the 64-bit magnitude cannot overflow however long the text
        // is.
        if (magnitude > 0xFFFFFFFFull)
            return false;
    }
    if (base == 16) {
        // Hexadecimal spells the 32 bits, so $FFFFFFFF is -1.
        const auto bits = static_cast<std::uint32_t>(magnitude);
        std::int32_t v = static_cast<std::int32_t>(bits);
        value = negative ? static_cast<std::int32_t>(0u - bits) : v;
        return true;
    }
    // The negative side reaches one further: "-2147483648" is accepted and "2147483648" is not.
    // The negation below is done in long long because that magnitude does not fit in 32 bits.
    if (negative ? magnitude > 2147483648ull : magnitude > 2147483647ull)
        return false;
    value = negative ? static_cast<std::int32_t>(-static_cast<long long>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
    return true;
}

std::int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                                   std::int32_t def) const {
    std::string text;
    std::int32_t value;
    // The && keeps value from being read before ParseInteger has set it.
    if (Lookup(section, key, text) && ParseInteger(text, value))
        return value;
    return def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    // Any number but 0 is true, "-1" included; a word such as "true" is no number and gives def.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double TIniFile::ReadDateTime(const std::string& section, const std::string& key,
                              double def) const {
    std::string text;
    double value;
    if (Lookup(section, key, text) && platform::TryStoredStrToDateTime(text, value))
        return value;
    return def;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
    std::string entry = key + "=" + value;
    Block* block = FindBlock(section);
    if (!block) {
        Block added;
        added.HasHeader = true;
        added.Header = "[" + section + "]";
        added.Lines.push_back(std::move(entry));
        IndexKeys(added);
        // The size before AddBlock is the index the new block will get, so this line must come
        // first: with 3 blocks, the new one is number 3.
        sections_.emplace(platform::AsciiLowerCopy(section), blocks_.size());
        AddBlock(std::move(added));
        return;
    }
    const std::string folded = platform::AsciiLowerCopy(key);
    const auto line = block->Keys.find(folded);
    if (line != block->Keys.end()) {
        // The whole line is replaced, so the key takes the caller's spelling. Its position and
        // folded name stay the same, and the index needs no change.
        block->Lines[line->second] = std::move(entry);
        return;
    }
    // After the section's last non-blank line, so blank separators stay last.
    size_t at = block->Lines.size();
    // With the lines "a=1" and two blank ones, at stops at 1: the new entry goes there and the
    // blanks move to 2 and 3.
    while (at > 0 && Trim(block->Lines[at - 1]).empty())
        --at;
    block->Lines.insert(block->Lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    for (auto& indexed : block->Keys)
        if (indexed.second >= at)
            ++indexed.second;
    block->Keys.emplace(folded, at);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key,
                            std::int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::WriteDateTime(const std::string& section, const std::string& key, double value) {
    WriteString(section, key, platform::DateTimeToStoredStr(value));
}

// Visits every block, also the lines before the first header and repeated sections. Entries keep
// their line and key, so the indexes stay valid; an unchanged value leaves its line as it was,
// spacing and quotes included.
void TIniFile::TransformValues(const std::function<std::string(const std::string&)>& change) {
    std::string key;
    for (Block& block : blocks_)
        for (std::string& raw : block.Lines) {
            if (!EntryKey(raw, key))
                continue;
            const std::string value = ValueOf(raw);
            std::string changed = change(value);
            if (changed != value)
                raw = key + "=" + changed;
        }
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    Block* block = FindBlock(section);
    if (!block)
        return;
    const auto line = block->Keys.find(platform::AsciiLowerCopy(key));
    if (line == block->Keys.end())
        return;
    // Removes the first entry alone. Lines after it move up by one, which is a second reason to
    // rebuild the whole index.
    block->Lines.erase(block->Lines.begin() + static_cast<std::ptrdiff_t>(line->second));
    // A later entry of the same key now comes first.
    IndexKeys(*block);
}

std::string TIniFile::Text() const {
    std::string text;
    bool first = true;
    auto add = [&](const std::string& line) {
        // The break goes before each line but the first, which leaves none after the last.
        if (!first)
            text += "\r\n";
        first = false;
        text += line;
    };
    for (const Block& block : blocks_) {
        if (block.HasHeader)
            add(block.Header);
        for (const std::string& line : block.Lines)
            add(line);
    }
    return text;
}

void TIniFile::UpdateFile() const {
    std::ofstream out(platform::FsPath(path_), std::ios::binary | std::ios::trunc);
    if (out) {
        const std::string text = Text();
        out << text;
        // Adds the final line break that Text leaves out; a file without any lines stays 0 bytes
        // long.
        if (blocks_.size() > 1 || (!blocks_.empty() && !blocks_[0].Lines.empty()))
            out << "\r\n";
        // Closing flushes the buffer, so a write that fails this late still shows in the test
        // below, as does a failed open.
        out.close();
    }
    if (!out)
        throw std::runtime_error("Cannot write file \"" + path_ + "\"");
}
