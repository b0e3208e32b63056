/*
 * Gathers a line's mail body from its configuration, the settings snapshot, the program version
 * and the caller's disk serial. Values are filed by InfoKey, so the order of the assignments does
 * not matter; WriteInfoBlock sets the order of the lines and replaces control characters.
 */
#include "transmission/LineReport.h"

#include "settings/Identity.h"
#include "transmission/InfoBlock.h"

std::string LineReport(const TCTPLineCFG& LineConfig, const TSettings& Settings,
                       const std::string& DiskSerial) {
    const TSettings& s = Settings;
    InfoBlockValues values;
    values[InfoKey::Customer] = s.CustomerName;
    values[InfoKey::Location] = s.Location;
    values[InfoKey::LineName] = LineConfig.Name;
    values[InfoKey::LineSerial] = LineConfig.Serial;
    values[InfoKey::CtpType] = LineConfig.CTPType;
    values[InfoKey::TeamviewerId] = LineConfig.TeamviewerID;
    values[InfoKey::ContactName] = s.ContactName;
    values[InfoKey::ContactPhone] = s.ContactPhone;
    values[InfoKey::ContactEmail] = s.ContactEmail;
    values[InfoKey::ClientVersion] = GetAppVersion();
    values[InfoKey::DiskSerial] = DiskSerial;
    return WriteInfoBlock(values);
}
