#include "receiver/mail/Recognise.h"

#include "receiver/mail/Utf8.h"

#include "platform/Text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

bool EndsWithNoCase(std::string_view text, std::string_view tail) {
    if (text.size() < tail.size())
        return false;
    return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                      [](char a, char b) { return platform::AsciiLower(a) == platform::AsciiLower(b); });
}

bool LooksLikeZip(std::string_view bytes) {
    return bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4) ||
           bytes.substr(0, 4) == std::string_view("PK\x05\x06", 4);
}

std::string CodePointName(char32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
    return text;
}

bool IsText(const MimeLeaf& leaf) {
    return leaf.FileName.empty() && (leaf.MediaType == "text/plain" || leaf.MediaType == "text/html");
}

} // namespace

bool CheckInfoValue(std::string_view key, std::string_view value, const ReceiverLimits& limits, Refusal& refusal) {
    const std::string name(key);
    if (value.size() > limits.InfoValueBytes)
        return Refuse(refusal, "info-value-too-long",
                      name + " is longer than " + std::to_string(limits.InfoValueBytes) + " bytes");
    char32_t code = 0;
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t length = DecodeUtf8(value, i, code);
        if (length == 0)
            return Refuse(refusal, "info-not-utf8", name + " is not valid UTF-8");
        if (IsControlCharacter(code))
            return Refuse(refusal, "info-control-character", name + " holds a control character");
        if (IsHiddenCharacter(code))
            return Refuse(refusal, "info-hidden-character",
                          name + " holds an invisible or direction-changing character (" + CodePointName(code) + ")");
        i += length;
    }
    return true;
}

bool CheckSerial(std::string_view serial, const ReceiverLimits& limits, Refusal& refusal) {
    const std::string_view key = InfoBlockKeys()[static_cast<std::size_t>(InfoKey::LineSerial)];
    if (!CheckInfoValue(key.substr(0, key.size() - 1), serial, limits, refusal))
        return false;
    if (serial.empty())
        return Refuse(refusal, "info-no-serial", "the info block names no line serial");
    std::vector<bool> blanks;
    char32_t code = 0;
    for (std::size_t i = 0; i < serial.size();) {
        i += DecodeUtf8(serial, i, code);
        blanks.push_back(IsBlankCharacter(code));
    }
    if (std::all_of(blanks.begin(), blanks.end(), [](bool blank) { return blank; }))
        return Refuse(refusal, "info-serial-blank", "the line serial is only blanks");
    if (blanks.front() || blanks.back())
        return Refuse(refusal, "info-serial-blank", "the line serial begins or ends with a blank");
    return true;
}

bool CheckInfoValues(const InfoBlockValues& values, const ReceiverLimits& limits, Refusal& refusal) {
    for (std::size_t i = 0; i < kInfoBlockLines; ++i) {
        const std::string_view key = InfoBlockKeys()[i];
        if (!CheckInfoValue(key.substr(0, key.size() - 1), values.Values[i], limits, refusal))
            return false;
    }
    return CheckSerial(values[InfoKey::LineSerial], limits, refusal);
}

bool RecogniseMail(std::string_view raw, const ReceiverLimits& limits, Transmission& transmission,
                   Refusal& refusal) {
    transmission = Transmission{};
    if (!ParseMail(raw, limits, transmission.Mail, refusal))
        return false;

    int infoBlocks = 0;
    std::string brokenBlock;
    std::string brokenReason = "info-block-malformed";
    std::vector<const MimeLeaf*> attachments;
    for (const MimeLeaf& leaf : transmission.Mail.Leaves) {
        if (IsText(leaf) && leaf.MediaType == "text/plain") {
            std::string text;
            if (!CharsetToUtf8(leaf.Charset, leaf.Body, text)) {
                if (leaf.Body.rfind(InfoBlockKeys()[0], 0) == 0) {
                    brokenBlock = "its text is not valid in its charset \"" + leaf.Charset + "\"";
                    brokenReason = "info-not-utf8";
                }
                continue;
            }
            InfoBlockValues values;
            std::string why;
            if (ReadInfoBlock(text, values, &why)) {
                ++infoBlocks;
                transmission.Info = values;
            } else if (text.rfind(InfoBlockKeys()[0], 0) == 0) {
                brokenBlock = why;
            }
        } else if (!IsText(leaf)) {
            attachments.push_back(&leaf);
        }
    }
    if (infoBlocks == 0 && !brokenBlock.empty())
        return Refuse(refusal, brokenReason, "the info block is broken: " + brokenBlock);
    if (infoBlocks == 0)
        return Refuse(refusal, "not-ours", "no text part holds an info block");
    if (infoBlocks > 1)
        return Refuse(refusal, "several-info-blocks", "more than one text part holds an info block");
    if (attachments.empty())
        return Refuse(refusal, "no-attachment", "the mail carries no attachment");
    if (attachments.size() > 1)
        return Refuse(refusal, "several-attachments",
                      "the mail carries " + std::to_string(attachments.size()) +
                          " attachments, not the one container");
    const MimeLeaf& container = *attachments.front();
    const bool named = EndsWithNoCase(container.FileName, ".ezip");
    if (!named && !(container.FileName.empty() && LooksLikeZip(container.Body)))
        return Refuse(refusal, "no-container", "the attachment is not an .ezip container");
    if (!LooksLikeZip(container.Body))
        return Refuse(refusal, "container-not-zip", "the container does not hold a ZIP archive");
    if (!CheckInfoValues(transmission.Info, limits, refusal))
        return false;
    transmission.ContainerName = container.FileName;
    transmission.Container = container.Body;
    return true;
}
