#include "TempDir.h"

#include "transports/MailMessage.h"
#include "transports/SmtpSession.h"

#include <gtest/gtest.h>

#include <random>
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

std::string Drain(TMailMessageSource& source, std::string& error) {
    std::string out;
    std::string piece;
    while (source.Next(piece, error))
        out += piece;
    return out;
}

TMailMessage SampleMessage(const std::string& attachment) {
    TMailMessage message;
    message.From = TMailAddress{"Customer", "no-reply@status.example.com"};
    message.To = {{"", "a@example.com"}};
    message.Subject = "Line 1";
    message.Date = "Thu, 17 Dec 2026 06:00:00 +0100";
    // A line starting with a dot, and no line break at the end.
    message.BodyText = "Info\r\n.dot line\r\n.\r\nlast";
    message.AttachmentPath = attachment;
    message.MessageIdLocal = "0123456789abcdef";
    message.Boundary = "=_part_fixed";
    return message;
}

// The streamed message equals the whole-message builder's byte for byte,
// however the file's size and the block size fall against Base64's groups of
// 3 and lines of 57 bytes; and its size is known before the first piece.
TEST(MailMessageSourceTest, StreamEqualsTheWholeMessage) {
    test::TempDir folder;
    std::mt19937 random(5);
    const std::size_t sizes[] = {
        0, 1, 2, 3, 56, 57, 58, 114, 1000, 57 * 1024 - 1, 57 * 1024, 57 * 1024 + 1, 200001};
    const std::size_t blocks[] = {1, 3, 56, 57, 58, 4096, TMailMessageSource::DefaultBlock};
    for (const std::size_t size : sizes) {
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i)
            bytes += static_cast<char>(random() & 0xFF);
        const std::string path = folder.Path("file-" + std::to_string(size) + ".ezip");
        folder.Write("file-" + std::to_string(size) + ".ezip", bytes);
        const TMailMessage message = SampleMessage(path);
        std::string whole;
        std::string error;
        ASSERT_TRUE(BuildMailMessage(message, whole, error)) << error;
        for (const std::size_t block : blocks) {
            if (block < 57 && size > 2000)
                continue; // a byte at a time proves nothing more on a large file
            SCOPED_TRACE("size " + std::to_string(size) + ", block " + std::to_string(block));
            TMailMessageSource source;
            ASSERT_TRUE(source.Open(message, error, block)) << error;
            EXPECT_EQ(source.Size(), whole.size());
            const std::string streamed = Drain(source, error);
            EXPECT_EQ(error, "");
            EXPECT_TRUE(streamed == whole)
                << "differs at "
                << std::mismatch(streamed.begin(), streamed.end(), whole.begin(), whole.end())
                           .first -
                       streamed.begin();
        }
    }
    // Without an attachment: the head alone.
    TMailMessage plain = SampleMessage("");
    std::string whole;
    std::string error;
    ASSERT_TRUE(BuildMailMessage(plain, whole, error));
    TMailMessageSource source;
    ASSERT_TRUE(source.Open(plain, error));
    EXPECT_EQ(source.Size(), whole.size());
    EXPECT_EQ(Drain(source, error), whole);
}

// The attachment goes out a block at a time: no piece (the transports hand
// each one, dot-stuffed, to the socket) holds more than one block's Base64
// lines, however large the file, so memory stays flat.
TEST(MailMessageSourceTest, NoPieceHoldsMoreThanOneBlock) {
    test::TempDir folder;
    std::mt19937 random(9);
    std::string bytes(3 << 20, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    folder.Write("large.ezip", bytes);
    TMailMessageSource source;
    std::string error;
    ASSERT_TRUE(source.Open(SampleMessage(folder.Path("large.ezip")), error)) << error;
    // One block of input is whole Base64 lines of 57 bytes, 78 on the wire;
    // a line's worth of bytes may wait from the block before.
    const std::size_t bound = (TMailMessageSource::DefaultBlock / 57 + 1) * 78;
    std::string piece;
    std::size_t pieces = 0;
    std::uint64_t total = 0;
    while (source.Next(piece, error)) {
        ++pieces;
        total += piece.size();
        EXPECT_LE(piece.size(), bound) << "piece " << pieces;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(total, source.Size());
    EXPECT_GE(pieces, bytes.size() / TMailMessageSource::DefaultBlock);
}

// A file that changes after its size was announced would make another
// message than the one announced: the source fails instead of ending.
TEST(MailMessageSourceTest, AFileThatChangesOnTheWayIsAFailure) {
    test::TempDir folder;
    const std::string path = folder.Path("changing.ezip");
    for (const long change : {-1000L, +1000L}) {
        SCOPED_TRACE(change);
        folder.Write("changing.ezip", std::string(100000, 'x'));
        TMailMessageSource source;
        std::string error;
        ASSERT_TRUE(source.Open(SampleMessage(path), error, 4096));
        std::string piece;
        ASSERT_TRUE(source.Next(piece, error)); // the head
        folder.Write("changing.ezip", std::string(static_cast<std::size_t>(100000 + change), 'y'));
        Drain(source, error);
        EXPECT_NE(error.find("changed while the mail was being sent"), std::string::npos) << error;
    }
    TMailMessageSource source;
    std::string error;
    EXPECT_FALSE(source.Open(SampleMessage(folder.Path("missing.ezip")), error));
    EXPECT_NE(error.find("missing.ezip"), std::string::npos);
}

// Stuffing piece by piece equals stuffing the whole, wherever the cuts fall,
// also between a line break and the dot after it.
TEST(DotStufferTest, AnyCutGivesTheSameData) {
    const std::string message = ".first\r\nplain\r\n..two\r\n.\r\nx.y\r\n.last";
    const std::string expected = "..first\r\nplain\r\n...two\r\n..\r\nx.y\r\n..last\r\n.\r\n";
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
        for (std::size_t second = cut; second <= message.size(); ++second) {
            TDotStuffer stuffer;
            std::string out;
            stuffer.Add(std::string_view(message).substr(0, cut), out);
            stuffer.Add(std::string_view(message).substr(cut, second - cut), out);
            stuffer.Add(std::string_view(message).substr(second), out);
            stuffer.Finish(out);
            ASSERT_EQ(out, expected) << cut << "/" << second;
        }
    }
    TDotStuffer stuffer;
    std::string out;
    stuffer.Add("ends well\r\n", out);
    stuffer.Finish(out);
    EXPECT_EQ(out, "ends well\r\n.\r\n");
}

TEST(SizeTextTest, ReadsAsTheUserExpects) {
    EXPECT_EQ(SizeText(300), "300 bytes");
    EXPECT_EQ(SizeText(27400), "27.4 kB");
    EXPECT_EQ(SizeText(10240000), "10.2 MB");
    EXPECT_EQ(SizeText(69100000), "69.1 MB");
    EXPECT_EQ(SizeText(1400000000), "1.4 GB");
}

// A long display name (the relay's alias sender can be one) is folded, or
// encoded and folded, so that no header line passes 998 characters, and it
// reads back unchanged; an address that cannot be folded is refused.
TEST(MailMessageTest, LongNamesAreFoldedWithinTheLineLimit) {
    std::string words;
    for (int i = 0; i < 300; ++i)
        words += "word" + std::to_string(i) + " ";
    words.pop_back();
    const std::string names[] = {
        words,                           // plain
        "Doe, " + words,                 // quoted
        std::string(950, 'x') + " tail", // a word too long for a line of its own
        "M\xC3\xBCller " + words,        // encoded words
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 30));
        TMailMessage message;
        message.From = TMailAddress{name, "relay@customer.example"};
        message.To = {{name, "a@example.com"}};
        std::string wire;
        std::string error;
        ASSERT_TRUE(BuildMailMessage(message, wire, error)) << error;
        for (const std::string& line : SplitLines(wire))
            EXPECT_LE(line.size(), 998u);
        const std::string head = wire.substr(0, wire.find("\r\n\r\n"));
        EXPECT_NE(head.find("relay@customer.example>"), std::string::npos);
    }
    std::vector<TMailAddress> addresses;
    std::string error;
    EXPECT_FALSE(ParseAddressList(std::string(250, 'a') + "@example.com", addresses, error));
    EXPECT_NE(error.find("longer than 254"), std::string::npos) << error;
}

} // namespace
