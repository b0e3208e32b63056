#include "receiver/mail/Recognise.h"

#include "platform/Text.h"

#include <algorithm>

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

bool IsText(const MimeLeaf& leaf) {
    return leaf.FileName.empty() && (leaf.MediaType == "text/plain" || leaf.MediaType == "text/html");
}

} // namespace

bool CheckInfoValues(const InfoBlockValues& values, const ReceiverLimits& limits, Refusal& refusal) {
    for (std::size_t i = 0; i < kInfoBlockLines; ++i) {
        const std::string& value = values.Values[i];
        const std::string key(InfoBlockKeys()[i].substr(0, InfoBlockKeys()[i].size() - 1));
        std::string utf8;
        if (!CharsetToUtf8("utf-8", value, utf8))
            return Refuse(refusal, "info-not-utf8", key + " is not valid UTF-8");
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7F)
                return Refuse(refusal, "info-control-character", key + " holds a control character");
        // C1 controls, U+0080 to U+009F.
        for (std::size_t k = 0; k + 1 < value.size(); ++k)
            if (static_cast<unsigned char>(value[k]) == 0xC2 &&
                static_cast<unsigned char>(value[k + 1]) >= 0x80 &&
                static_cast<unsigned char>(value[k + 1]) <= 0x9F)
                return Refuse(refusal, "info-control-character", key + " holds a control character");
        if (value.size() > limits.InfoValueBytes)
            return Refuse(refusal, "info-value-too-long",
                          key + " is longer than " + std::to_string(limits.InfoValueBytes) + " bytes");
    }
    if (values[InfoKey::LineSerial].empty())
        return Refuse(refusal, "info-no-serial", "the info block names no line serial");
    return true;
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
