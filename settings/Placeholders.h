#pragma once

// Placeholder and fixed addresses, all in domains reserved for examples
// (RFC 2606), so that nothing is ever delivered to a real mailbox by default.

// The recipient address a fresh installation shows and the set-up dialog and
// the test e-mail treat as "not set".
inline constexpr const char* PlaceholderAddress = "recipient@example.com";
// Inside the default of the contact e-mail: "e.g. " + this + " ".
inline constexpr const char* ContactEmailExample = "your.name@example.com";
inline constexpr const char* RelayServerPlaceholder = "mail.customer.example";
inline constexpr const char* RelayAliasSenderPlaceholder = "ctp-status@customer.example";
