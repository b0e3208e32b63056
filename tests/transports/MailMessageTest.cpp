#include "transports/MailMessage.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::string Base64Decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const std::size_t v = alphabet.find(c);
        if (v == std::string::npos)
            continue;
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

bool IsCompleteUtf8(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t n = lead < 0x80    ? 1
                              : lead >= 0xF0 ? 4
                              : lead >= 0xE0 ? 3
                              : lead >= 0xC0 ? 2
                                             : 0;
        if (n == 0 || i + n > bytes.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 2;
    }
}

TEST(MailMessageTest, AddressListsAreReadEntryByEntry) {
    struct Case {
        std::string Text;
        std::vector<std::pair<std::string, std::string>> Expected; // name, address
    };
    const Case cases[] = {
        {"a@example.com", {{"", "a@example.com"}}},
        {" a@example.com , b@example.org ", {{"", "a@example.com"}, {"", "b@example.org"}}},
        {"Jane Doe <jane@example.org>", {{"Jane Doe", "jane@example.org"}}},
        {"\"Doe, Jane\" <jane@example.org>, x@example.com",
         {{"Doe, Jane", "jane@example.org"}, {"", "x@example.com"}}},
        {"\"Say \\\"hi\\\"\" <s@example.com>", {{"Say \"hi\"", "s@example.com"}}},
        {"a@example.com,,", {{"", "a@example.com"}}},
        {"<bare@example.com>", {{"", "bare@example.com"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        std::vector<TMailAddress> addresses;
        std::string error;
        ASSERT_TRUE(ParseAddressList(c.Text, addresses, error)) << error;
        ASSERT_EQ(addresses.size(), c.Expected.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            EXPECT_EQ(addresses[i].Name, c.Expected[i].first);
            EXPECT_EQ(addresses[i].Address, c.Expected[i].second);
        }
    }
}

TEST(MailMessageTest, UnusableAddressesAreRefusedWithAReason) {
    for (const std::string text :
         {"", " , ", "no-at-sign", "a@b@c", "@example.com", "a@", "two words@example.com",
          "Name <a@example.com", "Name <a@example.com> trailing", "a@example.com\r\nb@example.com",
          "m\xC3\xBCller@example.com", "semi;colon@example.com", "a@example.com -attach x"}) {
        SCOPED_TRACE(text);
        std::vector<TMailAddress> addresses;
        std::string error;
        EXPECT_FALSE(ParseAddressList(text, addresses, error));
        EXPECT_FALSE(error.empty());
    }
}

// Encoded words may be split only between characters, and every line holding
// them stays within 76 characters.
TEST(MailMessageTest, EncodedWordsNeverSplitACharacter) {
    const std::string texts[] = {
        std::string(40, 'a') + "\xC3\xA4\xC3\xB6\xC3\xBC" + std::string(40, 'b'),
        [] {
            std::string s;
            for (int i = 0; i < 30; ++i)
                s += "\xE6\x97\xA5"; // three bytes each
            return s;
        }(),
        [] {
            std::string s;
            for (int i = 0; i < 30; ++i)
                s += "x\xF0\x9F\x98\x80"; // four bytes each, shifted by one
            return s;
        }(),
        "Stra\xC3\x9F"
        "e",
    };
    for (const std::string& text : texts) {
        for (std::size_t used : {6u, 9u, 40u}) {
            SCOPED_TRACE(text + " / " + std::to_string(used));
            const std::string encoded = EncodeHeaderText(text, used);
            std::string decoded;
            std::size_t lineNo = 0;
            for (const std::string& line : SplitLines(encoded)) {
                EXPECT_LE(line.size() + (lineNo++ == 0 ? used : 0), 76u) << line;
                std::istringstream words(line);
                std::string word;
                while (words >> word) {
                    ASSERT_EQ(word.rfind("=?utf-8?B?", 0), 0u) << word;
                    ASSERT_EQ(word.substr(word.size() - 2), "?=");
                    const std::string bytes = Base64Decode(word.substr(10, word.size() - 12));
                    EXPECT_TRUE(IsCompleteUtf8(bytes)) << word;
                    decoded += bytes;
                }
            }
            EXPECT_EQ(decoded, text);
        }
    }
}

TEST(MailMessageTest, PlainHeaderTextStaysReadable) {
    EXPECT_EQ(EncodeHeaderText("Line 1", 9), "Line 1");
    // Text that looks like an encoded word must not be decoded as one.
    EXPECT_EQ(EncodeHeaderText("=?utf-8?B?QQ==?=", 9).rfind("=?utf-8?B?", 0), 0u);
    EXPECT_NE(EncodeHeaderText("=?utf-8?B?QQ==?=", 9), "=?utf-8?B?QQ==?=");
    // Long text is folded at blanks and unfolds to the original.
    std::string longText;
    for (int i = 0; i < 30; ++i)
        longText += "word" + std::to_string(i) + " ";
    const std::string folded = EncodeHeaderText(longText, 9);
    std::string unfolded = folded;
    for (std::size_t p; (p = unfolded.find("\r\n")) != std::string::npos;)
        unfolded.erase(p, 2);
    EXPECT_EQ(unfolded, longText);
    for (const std::string& line : SplitLines(folded))
        EXPECT_LE(line.size(), 78u);
}

TEST(MailMessageTest, ContentTypeFollowsTheExtension) {
    EXPECT_EQ(ContentTypeForFile("Customer - Line 1.ezip"), "application/octet-stream");
    EXPECT_EQ(ContentTypeForFile("report.PDF"), "application/pdf");
    EXPECT_EQ(ContentTypeForFile("archive.zip"), "application/zip");
    EXPECT_EQ(ContentTypeForFile("noextension"), "application/octet-stream");
}

TEST(MailMessageTest, UnreadableAttachmentIsAnError) {
    TMailMessage message;
    message.To = {{"", "a@example.com"}};
    message.AttachmentPath = "/nonexistent/folder/file.ezip";
    std::string wire;
    std::string error;
    EXPECT_FALSE(BuildMailMessage(message, wire, error));
    EXPECT_NE(error.find("/nonexistent/folder/file.ezip"), std::string::npos);
}

} // namespace
