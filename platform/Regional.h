#pragma once

#include <string>

namespace platform {

// The user's regional date and time settings, in the pattern language of
// DateTime.h: "/" stands for DateSeparator and ":" for TimeSeparator.
struct RegionalFormats {
    std::string ShortDateFormat = "mm/dd/yy";
    std::string LongTimeFormat = "hh:nn:ss";
    char DateSeparator = '/';
    char TimeSeparator = ':';
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    char DecimalSeparator = '.';
};

// Read once from the user's settings (on POSIX: LC_TIME and LC_NUMERIC of the
// environment), unless a caller installed its own.
const RegionalFormats& Regional();

// Installs fixed formats for the rest of the process; tests pin them this way.
void SetRegional(const RegionalFormats& formats);

// Reads the formats from the environment's locale without installing them.
RegionalFormats ReadRegionalFromSystem();

// A date or time picture as Windows keeps it in the user's locale ("dd.MM.yyyy",
// "h:mm:ss tt") in the pattern language above. The first punctuation between
// two fields is the separator: it is written as separatorSymbol and returned in
// separator (separatorSymbol when the picture has none). Names of days and
// months and the era have no place in these formats and are dropped.
std::string FromWindowsPicture(const std::string& picture, char separatorSymbol, char& separator);

} // namespace platform
