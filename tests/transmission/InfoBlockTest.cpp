/*
 * Sends the block of customer and line details, one <KEY>=value line per key, through its writer
 * and its reader. Sample gives all eleven values; the tests either expect the same values back or
 * damage the written text with Replace and expect a refusal. A refusal has to point at the fault
 * and leave the caller's values as they were.
 */
#include "transmission/InfoBlock.h"

#include <gtest/gtest.h>

namespace {

// The values are awkward on purpose: "<", ">" and "=" inside a value, an empty one, UTF-8 letters
// and a serial with a blank at each end. A reader that trims, or splits at the last "=", fails the
// comparison.
InfoBlockValues Sample() {
    InfoBlockValues v;
    v[InfoKey::Customer] = "Müller <Druck> & Co = GmbH";
    v[InfoKey::Location] = "";
    v[InfoKey::LineName] = "Linie Süd";
    v[InfoKey::LineSerial] = "S-9";
    v[InfoKey::CtpType] = "Type=8";
    v[InfoKey::TeamviewerId] = "123456789";
    v[InfoKey::ContactName] = "Ann";
    v[InfoKey::ContactPhone] = "+49 1";
    v[InfoKey::ContactEmail] = "ann@x";
    v[InfoKey::ClientVersion] = "1.0.0.1";
    v[InfoKey::DiskSerial] = " WD-123 ";
    return v;
}

// Changes the first match only. If from is not in text, find gives npos and replace throws
// std::out_of_range, so a damaged case cannot silently equal the good block.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(InfoBlock, WhatTheWriterWritesTheReaderReadsBack) {
    const InfoBlockValues written = Sample();
    const std::string block = WriteInfoBlock(written);
    ASSERT_EQ(block.rfind("<CUSTOMER>=Müller <Druck> & Co = GmbH\r\n<LOCATION>=\r\n", 0), 0u);
    InfoBlockValues read;
    std::string reason;
    ASSERT_TRUE(ReadInfoBlock(block, read, &reason)) << reason;
    EXPECT_EQ(read, written);
}

TEST(InfoBlock, LineEndsAsMailSystemsDeliverThem) {
    std::string lf = WriteInfoBlock(Sample());
    for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;)
        lf.replace(at, 2, "\n");
    for (const std::string& text : {lf, lf + "\n", WriteInfoBlock(Sample()) + "\r\n\r\n"}) {
        InfoBlockValues read;
        std::string reason;
        EXPECT_TRUE(ReadInfoBlock(text, read, &reason)) << reason;
        EXPECT_EQ(read, Sample());
    }
}

TEST(InfoBlock, AnythingElseIsRefusedWithTheLineAtFault) {
    const std::string good = WriteInfoBlock(Sample());
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", "", "line 1"},
        {"text before", "Hello\r\n" + good, "line 1"},
        {"key missing", Replace(good, "<LOCATION>=\r\n", ""), "line 2"},
        {"keys swapped", Replace(Replace(good, "<CTP TYPE>=", "<X>="), "<TEAMVIEWER ID>=", "<CTP TYPE>="),
         "line 5"},
        {"key in other case", Replace(good, "<LINE SERIAL>=", "<Line Serial>="), "line 4"},
        {"blank before key", Replace(good, "<LINE SERIAL>=", " <LINE SERIAL>="), "line 4"},
        {"last line without end", good.substr(0, good.size() - 2), "line 11"},
        {"text after", good + "-- \r\nsignature\r\n", "follows"},
        // A value with a line break (from a writer that does not turn it
        // into a space as ours does) breaks the block: the reader refuses.
        {"line break in a value", Replace(good, "<LOCATION>=", "<LOCATION>=a\r\nb"), "line 3"},
    };
    for (const Case& c : cases) {
        InfoBlockValues read = Sample();
        read[InfoKey::Customer] = "unchanged";
        std::string reason;
        EXPECT_FALSE(ReadInfoBlock(c.text, read, &reason)) << c.name;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        EXPECT_EQ(read[InfoKey::Customer], "unchanged") << c.name;
    }
}

} // namespace
