/*
 * Reads scrambled exposer parameter files and answers single values from them as text. A question
 * goes through GetExposerParameter, which loads the file into ExposerCache when the cache is empty
 * or belongs to another path, then looks the number up. Loading copies the file beside itself,
 * descrambles the copy, parses it as an INI text and deletes it. One table, ForEachField, ties
 * parameter number, section, key and record field together, and both loading and lookup walk it.
 * The scrambler key must be installed before a load.
 */
#include "setup/ExposerReader.h"

#include "platform/Paths.h"
#include "platform/Regional.h"
#include "settings/IniFile.h"
#include "settings/Scrambler.h"
#include "settings/ScramblerKeys.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <type_traits>

namespace fs = std::filesystem;

// The member default of iExposerTypeId is 0, which would pass for a loaded record, so the start
// value is set to -1 here.
TExposerStruct ExposerCache = [] {
    TExposerStruct empty;
    empty.iExposerTypeId = -1;
    return empty;
}();

namespace {

const char* const kTempFileName = "tempParamsFile.tmp";
const size_t kMaxTextLength = 255;
// Parameter files are a few kilobytes. Anything far larger is not one, and
// reading it would only cost memory: it is answered with the defaults.
const std::uintmax_t kMaxParamFileBytes = 4u << 20;

const char* const kConstants = "CONSTANTS";
const char* const kLimits = "LIMITS";
const char* const kCardConstants = "CARD-CONSTANTS";

// The index counts from 1 as in the file: Indexed("adVacX", 2) + ".X" gives adVacX[2].X, which is
// element [1] of the array.
std::string Indexed(const char* name, int index) {
    return std::string(name) + "[" + std::to_string(index) + "]";
}

// Calls visit(number, section, key, field) for every field that has a key, in
// the order in which the file is read.
template <typename Record, typename Visitor> void ForEachField(Record& e, Visitor visit) {
    // The number is what callers of GetExposerParameter ask for, so it must stay unique and keep
    // its meaning. Record is deduced as const or not, so the same table serves both filling and
    // reading. Number 30 is left out because iUnused has no key.
    visit(1, kConstants, "iExposerTypeId", e.iExposerTypeId);
    visit(2, kConstants, "sExposerName", e.sExposerName);
    visit(3, kConstants, "sExposerProducer", e.sExposerProducer);
    visit(4, kConstants, "iNoOfExposerHeads", e.iNoOfExposerHeads);
    visit(9, kConstants, "dMaxScanLength", e.dMaxScanLength);
    visit(10, kConstants, "dScanDutyCycle", e.dScanDutyCycle);
    visit(11, kConstants, "iNumberOfFacets", e.iNumberOfFacets);
    visit(12, kConstants, "iOpticsInScanType", e.iOpticsInScanType);
    visit(21, kConstants, "dSOS_SensorPos", e.dSOS_SensorPos);
    visit(22, kConstants, "dEOS_SensorPos", e.dEOS_SensorPos);
    // Numbers 101 to 105. Parameter 103, for example, is key adCSU_SensorPos[3] and element [2],
    // 500 by default.
    for (int i = 1; i <= 5; ++i)
        visit(100 + i, kConstants, Indexed("adCSU_SensorPos", i), e.adCSU_SensorPos[i - 1]);
    visit(23, kConstants, "dExposerBedLength", e.dExposerBedLength);
    for (int i = 1; i <= 5; ++i) {
        visit(200 + i, kConstants, Indexed("adVacX", i) + ".X", e.adVacX[i - 1].X);
        visit(205 + i, kConstants, Indexed("adVacX", i) + ".Y", e.adVacX[i - 1].Y);
    }
    // X takes 211 to 220 and Y 221 to 230 over the three loops. The split affects just the
    // visiting order: points 1 to 4 give all X and then all Y, points 5 to 10 come as X, Y pairs.
    for (int i = 1; i <= 4; ++i)
        visit(210 + i, kConstants, Indexed("adVacY", i) + ".X", e.adVacY[i - 1].X);
    for (int i = 1; i <= 4; ++i)
        visit(220 + i, kConstants, Indexed("adVacY", i) + ".Y", e.adVacY[i - 1].Y);
    for (int i = 5; i <= 10; ++i) {
        visit(210 + i, kConstants, Indexed("adVacY", i) + ".X", e.adVacY[i - 1].X);
        visit(220 + i, kConstants, Indexed("adVacY", i) + ".Y", e.adVacY[i - 1].Y);
    }
    visit(28, kConstants, "dVacStopEarlierX", e.dVacStopEarlierX);
    visit(29, kConstants, "dMinPlateOverlapY", e.dMinPlateOverlapY);
    visit(32, kConstants, "iMachineSerialNo", e.iMachineSerialNo);
    visit(34, kConstants, "iMachineSubType", e.iMachineSubType);

    visit(5, kLimits, "iMaxRes", e.iMaxRes);
    visit(6, kLimits, "iMinRes", e.iMinRes);
    visit(7, kLimits, "iMaxRPM", e.iMaxRPM);
    visit(8, kLimits, "iMinRPM", e.iMinRPM);
    visit(24, kLimits, "dMinPlateX", e.dMinPlateX);
    visit(25, kLimits, "dMinPlateY", e.dMinPlateY);
    visit(26, kLimits, "dMaxPlateX", e.dMaxPlateX);
    visit(27, kLimits, "dMaxPlateY", e.dMaxPlateY);
    visit(31, kLimits, "iMaxGripperHomeSpeed", e.iMaxGripperHomeSpeed);

    visit(13, kCardConstants, "iPolygonEncoderCount", e.iPolygonEncoderCount);
    visit(14, kCardConstants, "iVideoMultiplier", e.iVideoMultiplier);
    visit(15, kCardConstants, "iFSMCLK_Predevider", e.iFSMCLK_Predevider);
    visit(16, kCardConstants, "iFixedDDS_Predevider", e.iFixedDDS_Predevider);
    visit(17, kCardConstants, "iCSMCLK_Tics_CP", e.iCSMCLK_Tics_CP);
    visit(18, kCardConstants, "iMaxNoOfFacets", e.iMaxNoOfFacets);
    visit(19, kCardConstants, "iMemSizePerFacet", e.iMemSizePerFacet);
    visit(20, kCardConstants, "dOptVCO_ClkMHz", e.dOptVCO_ClkMHz);
    visit(33, kCardConstants, "iUSBVideoMultiplier", e.iUSBVideoMultiplier);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// [blanks][sign]digits[separator digits][E[sign]digits][blanks], with the
// regional decimal separator; at least one mantissa digit; finite results only.
bool TryStrToFloat(const std::string& text, double& value) {
    // With a comma as regional separator, "1,5" is rebuilt as 1.5 for from_chars, while "1.5"
    // stops at the point, fails the end-of-text test below and leaves value untouched.
    const char separator = platform::Regional().DecimalSeparator;
    size_t i = 0, end = text.size();
    while (i < end && IsBlank(text[i]))
        ++i;
    while (end > i && IsBlank(text[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::string plain; // the number in the form from_chars reads
    size_t digits = 0;
    for (; i < end && IsDigit(text[i]); ++i, ++digits)
        plain += text[i];
    if (i < end && text[i] == separator) {
        plain += '.';
        for (++i; i < end && IsDigit(text[i]); ++i, ++digits)
            plain += text[i];
    }
    // Digits on either side of the separator count, so with a comma ",5" and "5," both pass, but a
    // lone separator does not.
    if (digits == 0)
        return false;
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        plain += 'e';
        ++i;
        if (i < end && (text[i] == '+' || text[i] == '-'))
            plain += text[i++];
        size_t exponentDigits = 0;
        for (; i < end && IsDigit(text[i]); ++i, ++exponentDigits)
            plain += text[i];
        if (exponentDigits == 0)
            return false;
    }
    if (i != end)
        return false;
    double parsed = 0;
    const auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), parsed);
    if (ec != std::errc() || ptr != plain.data() + plain.size() || !std::isfinite(parsed))
        return false;
    value = negative ? -parsed : parsed;
    return true;
}

// Shortest form with up to 15 significant digits: plain decimals from 0.00001
// up to 15 integer digits, exponent form (1.5E20, 1E-7) beyond.
std::string FloatToStr(double value) {
    if (value == 0 || !std::isfinite(value))
        return "0";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.14e", value); // [-]d.ddddddddddddddde[+-]xx
    std::string text = buffer;
    const bool negative = text[0] == '-';
    if (negative)
        text.erase(0, 1);
    const size_t e = text.find('e');
    const int exponent = std::stoi(text.substr(e + 1));
    // The leading digit plus the 14 after the separator. 595.3 gives 595300000000000 with exponent
    // 2, and stripping the zeros leaves 5953.
    std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    const char separator = platform::Regional().DecimalSeparator;
    std::string out = negative ? "-" : "";
    if (exponent >= 15 || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1)
            out += separator + digits.substr(1);
        out += 'E' + std::to_string(exponent);
    } else if (exponent < 0) {
        out += '0';
        out += separator;
        // 0.00025 has digits 25 and exponent -4, so three zeros go between the separator and the
        // digits.
        out += std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        // 595.3 has exponent 2 and so three integer digits: 595, separator, 3. For 640 the digits
        // are just 64, and one zero pads them to three places.
        const size_t integerDigits = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= integerDigits)
            out += digits + std::string(integerDigits - digits.size(), '0');
        else
            out += digits.substr(0, integerDigits) + separator + digits.substr(integerDigits);
    }
    return out;
}

// The field's type picks one of three overloads, so the visitor can treat all fields alike. Each
// leaves the default in place when it gets no usable value, so even a damaged file yields a
// complete record.
void ReadField(const TIniFile& ini, const char* section, const std::string& key,
               std::int32_t& field) {
    field = ini.ReadInteger(section, key, field);
}

void ReadField(const TIniFile& ini, const char* section, const std::string& key, double& field) {
    const std::string text = ini.ReadString(section, key, "");
    double value;
    if (TryStrToFloat(text, value))
        field = value;
}

void ReadField(const TIniFile& ini, const char* section, const std::string& key,
               std::string& field) {
    field = ini.ReadString(section, key, field);
    if (field.size() > kMaxTextLength)
        field.resize(kMaxTextLength);
}

std::string FormatField(std::int32_t value) {
    return std::to_string(value);
}
std::string FormatField(double value) {
    return FloatToStr(value);
}
std::string FormatField(const std::string& value) {
    return value;
}

// Looks at the entry itself without following links, so a link that leads nowhere still counts as
// present.
bool PathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Removes the temporary copy however the read ends.
class TempFileGuard {
public:
    explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove(path_, ec);
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;

private:
    fs::path path_;
};

} // namespace

bool CopyFileNoOverwrite(const std::string& Source, const std::string& Target) {
    const fs::path target = platform::FsPath(Target);
    if (PathExists(target))
        return false;
    std::error_code ec;
    // Something created at the target since the check makes this fail with file_exists instead of
    // being overwritten, and the cleanup below then leaves it alone.
    if (fs::copy_file(platform::FsPath(Source), target, fs::copy_options::none, ec))
        return true;
    // The target did not exist a moment ago, so whatever stands there now is
    // the unfinished copy.
    if (ec != std::errc::file_exists) {
        std::error_code ignored;
        fs::remove(target, ignored);
    }
    return false;
}

void AppendMessage(const std::string& Earlier, const std::string& Message, std::int32_t Limit,
                   std::string& Result) {
    Result = Earlier.empty() ? Message : Earlier + "\r\n" + Message;
    // Limit acts as a switch; its size is not used. 252 characters plus three dots make 255.
    if (Limit > 0 && Result.size() > kMaxTextLength)
        Result = Result.substr(0, kMaxTextLength - 3) + "...";
}

std::int32_t ReadExposerParamFile(const std::string& FileName, TExposerStruct& Exposer,
                                  std::string& ErrorText) {
    std::error_code ec;
    const fs::path source = platform::FsPath(FileName);
    if (!fs::is_regular_file(source, ec)) {
        ErrorText = "Exposer file does not exist!";
        return -1;
    }
    const fs::path temp = source.parent_path() / kTempFileName;
    const std::string tempName = platform::Utf8(temp);

    // The chosen file may itself carry the temporary name; deleting it as a
    // stale copy would destroy it.
    if (PathExists(temp) && fs::equivalent(source, temp, ec)) {
        ErrorText = "Temporary exposer file does not exist!";
        return -2;
    }
    // A stale copy goes; a folder of that name is not ours to delete, and a
    // link is removed itself, so the copy below never writes through it.
    if (PathExists(temp) && !fs::is_directory(fs::symlink_status(temp, ec)))
        fs::remove(temp, ec);
    // Removal errors above are ignored, so this second look decides: a folder, or a file that
    // could not be deleted, ends the call here.
    if (PathExists(temp)) {
        ErrorText = "Could not delete file \"tempParamsFile.tmp\"!";
        return -2;
    }

    // Filled first and assigned to Exposer only at the end, so an early return leaves the caller's
    // record as it was.
    TExposerStruct read;
    const std::uintmax_t size = fs::file_size(source, ec);
    // If the size cannot be determined, the copy step decides. An oversized file skips copying and
    // parsing, yet the call still returns 0.
    const bool tooLarge = !ec && size > kMaxParamFileBytes;
    if (!tooLarge) {
        const bool copied = CopyFileNoOverwrite(FileName, tempName);
        if (!copied) {
            ErrorText = "Temporary exposer file does not exist!";
            return -2;
        }
        // Set up once the copy exists and ahead of the parsing, so the copy also goes when
        // something throws. ini is declared later and is therefore destroyed before the deletion.
        TempFileGuard guard(temp);
        // Not checked: a file that does not descramble has none of the keys,
        // and every field keeps its default.
        DescrambleTextFile(tempName);
        const TIniFile ini(tempName);
        ForEachField(read, [&](int, const char* section, const std::string& key, auto& field) {
            ReadField(ini, section, key, field);
        });
    }

    // The file supplies neither field, so the caller's values are carried over before the whole
    // record is replaced.
    read.ParamFileName = Exposer.ParamFileName;
    read.iUnused = Exposer.iUnused;
    Exposer = read;
    ErrorText.clear();
    return 0;
}

std::string GetExposerParameter(const std::string& FileName, std::int32_t ParamNo) {
    try {
        if (ExposerCache.iExposerTypeId < 0 || FileName != ExposerCache.ParamFileName) {
            // Descrambling depends on the installed key, so this must come before the read.
            ScramblerSetKey(ExposerFileKey);
            std::string errorText;
            if (ReadExposerParamFile(FileName, ExposerCache, errorText) != 0)
                return "Error! " + errorText;
            // Set only after success: a failed read leaves the cache holding the earlier file
            // under its own path.
            ExposerCache.ParamFileName = FileName;
        }
        // Not in the table, so it is answered apart, but still after loading: an unreadable file
        // gives the error for this number too.
        if (ParamNo == 30)
            return FormatField(ExposerCache.iUnused);
        std::string answer;
        bool found = false;
        // The walk cannot stop early, but as the numbers are unique at most one field is
        // formatted. found tells an empty text from an unknown number.
        ForEachField(static_cast<const TExposerStruct&>(ExposerCache),
                     [&](int number, const char*, const std::string&, const auto& field) {
                         if (number == ParamNo) {
                             answer = FormatField(field);
                             found = true;
                         }
                     });
        return found ? answer : "-unknown parameter-";
    } catch (const std::exception& e) {
        // Only a lack of memory gets here; the dialog shows it like any other
        // failure to read.
        return std::string("Error! ") + e.what();
    }
}
