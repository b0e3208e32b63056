#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The fields of a form or a query, and the numbers a request names.

namespace webserver {

using Fields = std::map<std::string, std::string>;

// A percent-encoded value, '+' as a space. Throws Poco::SyntaxException on a
// broken escape.
std::string Decode(const std::string& text);
// application/x-www-form-urlencoded, also a query: the first value of each
// name counts. False when it is broken or has too many fields.
bool ParseFields(const std::string& text, Fields& fields);
// The field's value, "" when it is missing.
std::string Field(const Fields& fields, const std::string& name);
// Why a decoded name or value cannot be taken, "" when it can: it is not
// valid UTF-8 (overlong forms, surrogates and code points past U+10FFFF
// included), or it holds NUL, another C0 or C1 control character or DEL.
std::string TextProblem(std::string_view text);
// The first such problem among the names and values of a query or form, with
// the field it is in; "" when there is none. A broken escape is left to
// ParseFields.
std::string FieldsProblem(const std::string& text);
// A page number: 1 unless it is a plain number of at most 9 digits.
std::int64_t PageNumber(const std::string& text);
// A numeric id from a request: digits only, no sign, no leading zero.
std::optional<std::int64_t> ParseId(const std::string& text);

} // namespace webserver
