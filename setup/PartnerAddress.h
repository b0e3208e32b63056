#pragma once

// The status server mailbox of a partner edition, which the set-up dialog puts
// into a recipient field after the partner password. A reserved example domain
// (RFC 2606), so that nothing reaches a real mailbox until it is replaced.
inline constexpr const char* PartnerStatusServerAddress = "machine-status@partner.example";
