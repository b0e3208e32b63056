// What the receiver takes from an info block, and the one conversion of a
// mail's bytes into text the index and the JSON output can hold.

#include "receiver/mail/Json.h"
#include "receiver/mail/Recognise.h"
#include "receiver/mail/Utf8.h"

#include "ReceiverTestSupport.h"

#include <gtest/gtest.h>

using namespace receivertest;

namespace {

// The reason a value is refused for, "" when it passes.
std::string ValueRefusal(InfoKey key, const std::string& value) {
    // Starts from a complete block and replaces one value, so a refusal can be traced to that
    // value.
    InfoBlockValues values = WatchedMachineInfo("SN-1", "Druckerei Test");
    values[key] = value;
    Refusal refusal;
    const bool passed = CheckInfoValues(values, {}, refusal);
    // A reason is set exactly when the check fails; callers can therefore compare the reason
    // alone.
    EXPECT_EQ(passed, refusal.Reason.empty()) << refusal.Reason;
    if (!passed) {
        EXPECT_FALSE(refusal.Detail.empty());
    }
    return refusal.Reason;
}

TEST(Recognise, InfoValuesMustBeVisibleUtf8WithinTheLimit) {
    struct Case {
        const char* name;
        std::string value;
        std::string reason;
    };
    // The limit counts bytes, not characters: 254 letters plus a two-byte "ü" make 256 and pass.
    // F4 90 80 80 would be U+110000, one past the last code point, and ED A0 80 would be the
    // surrogate U+D800. Some literals are split, as in "\x8b" "2", because a hex escape takes in
    // every hex digit that follows it. The NUL case needs its explicit length, or the string would
    // end at the NUL.
    const Case cases[] = {
        {"256 bytes, the limit", std::string(254, 'a') + "\xc3\xbc", ""},
        {"257 bytes", std::string(257, 'a'), "info-value-too-long"},
        {"umlaut", "M\xc3\xbcller", ""},
        // Letters of other scripts that look Latin are ordinary text.
        {"Cyrillic look-alike", "\xd0\xa1ustomer", ""},
        {"no-break space inside", "Druckerei\xc2\xa0Test", ""},
        {"Latin-1 byte", "M\xfcller", "info-not-utf8"},
        {"encoded surrogate", "a\xed\xa0\x80", "info-not-utf8"},
        {"overlong slash", "a\xc0\xaf", "info-not-utf8"},
        {"above U+10FFFF", "a\xf4\x90\x80\x80", "info-not-utf8"},
        {"cut sequence", "a\xe2\x82", "info-not-utf8"},
        {"NUL", std::string("a\0b", 3), "info-control-character"},
        {"escape", "a\x1b[2J", "info-control-character"},
        {"DEL", "a\x7f", "info-control-character"},
        {"U+0080", "a\xc2\x80", "info-control-character"},
        {"U+0085 next line", "a\xc2\x85", "info-control-character"},
        {"U+009F", "a\xc2\x9f", "info-control-character"},
        {"right-to-left override", "Bidi \xe2\x80\xae" "evil\xe2\x80\xac Co", "info-hidden-character"},
        {"right-to-left mark", "a\xe2\x80\x8f", "info-hidden-character"},
        {"left-to-right isolate", "a\xe2\x81\xa6", "info-hidden-character"},
        {"Arabic letter mark", "a\xd8\x9c", "info-hidden-character"},
        {"zero-width space", "S\xe2\x80\x8b" "2", "info-hidden-character"},
        {"zero-width joiner", "S\xe2\x80\x8d" "2", "info-hidden-character"},
        {"byte order mark", "\xef\xbb\xbfS2", "info-hidden-character"},
        {"soft hyphen", "S\xc2\xad" "2", "info-hidden-character"},
        {"line separator", "a\xe2\x80\xa8", "info-hidden-character"},
        {"tag letter", "a\xf3\xa0\x81\x81", "info-hidden-character"},
        {"variation selector", "a\xef\xb8\x8f", "info-hidden-character"},
        {"Hangul filler", "\xe3\x85\xa4", "info-hidden-character"},
    };
    // Two different keys run through the same table, so the rules for visible text are shown not
    // to depend on the customer field.
    for (const Case& c : cases) {
        EXPECT_EQ(ValueRefusal(InfoKey::Customer, c.value), c.reason) << "customer: " << c.name;
        EXPECT_EQ(ValueRefusal(InfoKey::ContactEmail, c.value), c.reason) << "contact e-mail: " << c.name;
    }
}

TEST(Recognise, ASerialMustShowAsItself) {
    struct Case {
        std::string serial;
        std::string reason;
    };
    // Blanks are refused at either end but allowed inside, as in "S 2". The no-break space C2 A0
    // and the ideographic space E3 80 80 count as blanks too, while a zero-width space is reported
    // as a hidden character. An empty serial has its own reason, apart from one made of blanks.
    const Case cases[] = {
        {"SN-1", ""},
        {"S 2", ""},
        {"S/2", ""}, // its folder is its own (SerialFolderName)
        {"", "info-no-serial"},
        {" ", "info-serial-blank"},
        {"   ", "info-serial-blank"},
        {"\xc2\xa0", "info-serial-blank"},
        {"\xe3\x80\x80", "info-serial-blank"},
        {" S2", "info-serial-blank"},
        {"S2 ", "info-serial-blank"},
        {"S2\xe2\x80\x8b", "info-hidden-character"},
        {"\xe2\x80\xaeS2", "info-hidden-character"},
        {"S2\xc2\x85", "info-control-character"},
        {std::string("S2\0zzz", 6), "info-control-character"},
        {std::string(257, 'S'), "info-value-too-long"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ValueRefusal(InfoKey::LineSerial, c.serial), c.reason) << "[" << c.serial << "]";
        // A fresh refusal for each case, so that no reason is left over from the one before.
        // CheckSerial alone must give the same answer as the check of the whole block.
        Refusal refusal;
        EXPECT_EQ(CheckSerial(c.serial, {}, refusal), c.reason.empty()) << "[" << c.serial << "]";
        EXPECT_EQ(refusal.Reason, c.reason) << "[" << c.serial << "]";
    }
    Refusal refusal;
    CheckSerial("\xc2\xa0 ", {}, refusal);
    // The reason info-serial-blank also covers a serial such as " S2", so only the detail tells
    // that nothing but blanks was given. The input mixes a no-break space with an ordinary one.
    EXPECT_EQ(refusal.Detail, "the line serial is only blanks");
}

TEST(Recognise, OneInfoBlockOnly) {
    const std::string ezip = Ezip(GoodZip());
    const std::string one = MakeMail(InfoText("First Co", "SN-1"), {{"a.ezip", ezip}});
    Transmission t;
    Refusal refusal;
    // The mail must pass with one block first; otherwise the refusal below could have another
    // cause than the second block.
    ASSERT_TRUE(RecogniseMail(one, {}, t, refusal)) << refusal.Detail;

    // A second text part with its own block: which one would count?
    std::string two = one;
    const std::string second = "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                               InfoText("Second Co", "SN-9") + "\r\n";
    // The new part goes in front of the attachment's boundary line, and the line break ending it
    // belongs to that boundary. If MakeMail wrote another boundary or header, find would return
    // npos and insert would throw, so the test could not pass by accident.
    two.insert(two.find("--b1\r\nContent-Type: application/octet-stream"), second);
    EXPECT_FALSE(RecogniseMail(two, {}, t, refusal));
    EXPECT_EQ(refusal.Reason, "several-info-blocks");
}

TEST(Utf8, BytesBecomeVisibleText) {
    // Valid sequences stay as they are, even the invisible U+202E; this conversion is not the
    // stricter check for info values. Each byte of a broken sequence is written out by itself, so
    // ED A0 80 becomes three escapes. E2 82 is escaped when cut short but kept when AC completes
    // the euro sign.
    const std::pair<std::string, std::string> cases[] = {
        {"plain <id@host>", "plain <id@host>"},
        {"M\xc3\xbcller \xe2\x80\xae \xf0\x9f\x98\x80", "M\xc3\xbcller \xe2\x80\xae \xf0\x9f\x98\x80"},
        {"M\xfcller", "M\\xFCller"},
        {std::string("S2\0zzz", 6), "S2\\x00zzz"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xc0\xaf", "\\xC0\\xAF"},
        {"a\xe2\x82", "a\\xE2\\x82"},
        {"\xe2\x82" "\xac", "\xe2\x82\xac"},
        {"\xff\xfe", "\\xFF\\xFE"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(VisibleUtf8(in), out);
        EXPECT_TRUE(IsValidUtf8(VisibleUtf8(in)));
        // The output holds backslashes of its own, as in "\xFC", and must not ask for a second
        // pass.
        EXPECT_FALSE(NeedsVisibleUtf8(VisibleUtf8(in)));
        // The predicate must be true exactly for the inputs that the conversion changes.
        EXPECT_EQ(NeedsVisibleUtf8(in), in != out);
    }
}

TEST(Json, StringsAreValidJsonWhateverTheBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("x\0y\n\x1f\x7f", 6), "\"x\\u0000y\\n\\u001f\\u007f\""},
        {"M\xc3\xbcller", "\"M\xc3\xbcller\""},
        {"M\xfcller", "\"M\\\\xFCller\""},
        {"<a\xed\xa0\x80@b>", "\"<a\\\\xED\\\\xA0\\\\x80@b>\""},
        {"\xe2\x82", "\"\\\\xE2\\\\x82\""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(JsonString(in), out);
}

} // namespace
