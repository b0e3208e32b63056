/*
 * Checks how a raw mail, given as a string, becomes leaves with decoded bodies and file names, or
 * is refused under a short reason. Two helpers wrap the parser: Parse expects success and hands
 * back the mail, Refused expects failure and hands back the reason to compare. Both use default
 * limits unless a test passes its own. The last test calls the encoded-word and charset decoders
 * directly, with no mail around them.
 */
#include "receiver/mail/Mime.h"

#include <gtest/gtest.h>

namespace {

// Each round drops one CR, so the loop ends. The search restarts at the front, so CR CR LF shrinks
// to a single LF.
std::string Lf(std::string text) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.replace(at, 2, "\n");
    return text;
}

// A failed expectation does not stop the test, so the mail may come back incomplete; callers
// assert the number of leaves before indexing.
ParsedMail Parse(const std::string& raw, const ReceiverLimits& limits = {}) {
    ParsedMail mail;
    Refusal refusal;
    EXPECT_TRUE(ParseMail(raw, limits, mail, refusal)) << refusal.Reason << ": " << refusal.Detail;
    return mail;
}

std::string Refused(const std::string& raw, const ReceiverLimits& limits = {}) {
    ParsedMail mail;
    Refusal refusal;
    EXPECT_FALSE(ParseMail(raw, limits, mail, refusal));
    return refusal.Reason;
}

// Three leaves; preamble and epilogue belong to none. In the first, =3D gives "=", =C3=BC gives
// "ü" and the "=" at the line end joins two lines. UEsFBg== is the four bytes 50 4B 05 06. The
// last file name is two encoded words, "Süd" and ".ezip", and the blank between them must vanish.
const std::string kNamed =
    "Subject: x\r\n"
    "Content-Type: multipart/mixed;\r\n boundary=\"=_b\"\r\n\r\n"
    "preamble\r\n"
    "--=_b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "<CUSTOMER>=3DM=C3=BCller and a soft=\r\n break\r\n"
    "--=_b\r\nContent-Type: application/octet-stream;\r\n name*0*=utf-8''Peers%20M%C3%BC;\r\n name*1*=ller.ezip\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nUEsFBg==\r\n"
    "--=_b\r\nContent-Type: application/octet-stream; name=\"ignored\"\r\n"
    "Content-Disposition: attachment; filename=\"=?utf-8?Q?S=C3=BCd?= =?utf-8?B?LmV6aXA=?=\"\r\n\r\nraw\r\n"
    "--=_b--\r\nepilogue\r\n";

TEST(Mime, DecodesBodiesAndFileNamesWithEitherLineEnd) {
    for (const std::string& raw : {kNamed, Lf(kNamed)}) {
        const ParsedMail mail = Parse(raw);
        ASSERT_EQ(mail.Leaves.size(), 3u);
        EXPECT_EQ(mail.Header("subject"), "x");
        EXPECT_EQ(mail.Leaves[0].MediaType, "text/plain");
        EXPECT_EQ(mail.Leaves[0].Charset, "utf-8");
        EXPECT_EQ(Lf(mail.Leaves[0].Body), "<CUSTOMER>=Müller and a soft break");
        EXPECT_EQ(mail.Leaves[1].FileName, "Peers Müller.ezip"); // RFC 2231, continued
        EXPECT_EQ(mail.Leaves[1].Body, std::string("PK\x05\x06", 4));
        EXPECT_EQ(mail.Leaves[2].FileName, "Süd.ezip"); // RFC 2047, disposition first
        EXPECT_EQ(mail.Leaves[2].Body, "raw");
    }
}

TEST(Mime, ForwardedMailsAreFollowedDownToTheDepthLimit) {
    // A forward as an attachment: multipart > message/rfc822 > multipart > leaf.
    const std::string inner = "Content-Type: multipart/mixed; boundary=in\r\n\r\n"
                              "--in\r\nContent-Type: text/plain\r\n\r\ninner text\r\n--in--\r\n";
    const std::string outer = "Content-Type: multipart/mixed; boundary=out\r\n\r\n"
                              "--out\r\nContent-Type: text/plain\r\n\r\nFYI\r\n"
                              "--out\r\nContent-Type: message/rfc822\r\n\r\n" +
                              inner + "--out--\r\n";
    ReceiverLimits limits;
    const ParsedMail mail = Parse(outer, limits);
    ASSERT_EQ(mail.Leaves.size(), 2u);
    EXPECT_EQ(mail.Leaves[1].Body, "inner text");
    // The outer multipart counts as 0, the forwarded message as 1, its multipart as 2 and the text
    // as 3, so a limit of 2 refuses the same mail.
    EXPECT_EQ(mail.Leaves[1].Depth, 3);
    limits.MimeDepth = 2;
    EXPECT_EQ(Refused(outer, limits), "mime-too-deep");
}

TEST(Mime, LimitsAndBrokenStructureAreRefusedByName) {
    std::string manyFields;
    for (int i = 0; i < 101; ++i)
        manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    std::string manyParts = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    // Only 20 sections are written; the 21 in the case name includes the enclosing multipart.
    for (int i = 0; i < 20; ++i)
        manyParts += "--b\r\n\r\npart\r\n";
    manyParts += "--b--\r\n";
    struct Case {
        const char* name;
        std::string raw;
        const char* reason;
    };
    // In "UE*sFBg==" the star is outside the base64 alphabet. "UEsFB" leaves a fifth character
    // alone, whose 6 bits cannot fill a byte.
    const Case cases[] = {
        {"101 header fields", manyFields + "\r\nbody", "too-many-header-fields"},
        {"21 parts", manyParts, "too-many-parts"},
        {"no closing boundary", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n", "mime-malformed"},
        {"no boundary", "Content-Type: multipart/mixed\r\n\r\nx", "mime-malformed"},
        {"bad base64", "Content-Transfer-Encoding: base64\r\n\r\nUE*sFBg==\r\n", "mime-malformed"},
        {"base64 cut short", "Content-Transfer-Encoding: base64\r\n\r\nUEsFB\r\n", "mime-malformed"},
        {"bad quoted-printable", "Content-Transfer-Encoding: quoted-printable\r\n\r\na=ZZb\r\n", "mime-malformed"},
        {"unknown encoding", "Content-Transfer-Encoding: x-uuencode\r\n\r\nx\r\n", "mime-malformed"},
        {"continuation first", " folded\r\n\r\nx", "mime-malformed"},
        {"no colon", "Subject x\r\n\r\nx", "mime-malformed"},
        {"unclosed quote", "Content-Type: text/plain; name=\"a\r\n\r\nx", "mime-malformed"},
        {"huge header", "X: " + std::string(300 * 1024, 'a') + "\r\n\r\nx", "header-too-large"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Refused(c.raw), c.reason) << c.name;
    ReceiverLimits small;
    small.MailBytes = 100;
    // The text has no colon either, so this reason shows that the size is checked before the
    // header is parsed.
    EXPECT_EQ(Refused(std::string(101, 'a'), small), "mail-too-large");
    small = {};
    small.AttachmentBytes = 3;
    // Four bytes after decoding, one more than allowed.
    EXPECT_EQ(Refused("Content-Transfer-Encoding: base64\r\n\r\nUEsFBg==\r\n", small), "attachment-too-large");
}

TEST(Mime, EncodedWordsAndCharsets) {
    // Text between encoded words stays when it is more than blanks, here the " - ". FC in Latin-1
    // becomes the two bytes C3 BC.
    EXPECT_EQ(DecodeEncodedWords("=?iso-8859-1?Q?M=FCller?= - =?UTF-8?B?U8O8ZA==?="), "Müller - Süd");
    EXPECT_EQ(DecodeEncodedWords("plain =?bogus"), "plain =?bogus");
    std::string out;
    EXPECT_FALSE(CharsetToUtf8("utf-8", "\xC3", out));
    EXPECT_FALSE(CharsetToUtf8("utf-8", "\xC0\xAF", out)); // overlong "/"
    // An unsupported charset fails even for plain ASCII content.
    EXPECT_FALSE(CharsetToUtf8("koi8-r", "x", out));
    ASSERT_TRUE(CharsetToUtf8("iso-8859-1", "S\xFC", out));
    EXPECT_EQ(out, "Sü");
}

} // namespace
