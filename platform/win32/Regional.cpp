/*
 * Reads the user's date, time and number formats from Windows into a RegionalFormats. Each setting
 * replaces its default only when a usable text came back, so a failed query leaves that default
 * standing.
 */
#include "platform/Regional.h"

#include "WindowsText.h"

namespace platform {

namespace {

std::string LocaleText(LCTYPE what) {
    wchar_t buffer[LOCALE_NAME_MAX_LENGTH * 2] = {};
    const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, what, buffer,
                                  static_cast<int>(sizeof buffer / sizeof buffer[0]));
    // The count includes the terminating null: 0 is failure and 1 an empty text, and both give an
    // empty string.
    return n > 1 ? win32::Narrow(std::wstring(buffer, static_cast<std::size_t>(n - 1)))
                 : std::string();
}

} // namespace

// The user's choices in the regional settings, as the control panel stores them.
RegionalFormats ReadRegionalFromSystem() {
    RegionalFormats r;
    char separator = 0;
    const std::string date = FromWindowsPicture(LocaleText(LOCALE_SSHORTDATE), '/', separator);
    if (!date.empty()) {
        r.ShortDateFormat = date;
        r.DateSeparator = separator;
    }
    // The separator variable is reused here, so the date's one has to be stored before this call.
    const std::string time = FromWindowsPicture(LocaleText(LOCALE_STIMEFORMAT), ':', separator);
    if (!time.empty()) {
        r.LongTimeFormat = time;
        r.TimeSeparator = separator;
    }
    const std::string am = LocaleText(LOCALE_S1159);
    const std::string pm = LocaleText(LOCALE_S2359);
    if (!am.empty())
        r.TimeAMString = am;
    if (!pm.empty())
        r.TimePMString = pm;
    const std::string decimal = LocaleText(LOCALE_SDECIMAL);
    // The field holds a single char, so a longer separator keeps the default.
    if (decimal.size() == 1)
        r.DecimalSeparator = decimal[0];
    return r;
}

} // namespace platform
