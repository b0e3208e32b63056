#include "transmission/LineReport.h"

#include "settings/Identity.h"

std::string LineReport(const TCTPLineCFG& LineConfig, const TSettings& Settings,
                       const std::string& DiskSerial) {
    const TSettings& s = Settings;
    std::string info;
    auto add = [&](const char* key, const std::string& value) {
        info += key;
        info += value;
        info += "\r\n";
    };
    add("<CUSTOMER>=", s.CustomerName);
    add("<LOCATION>=", s.Location);
    add("<LINE NAME>=", LineConfig.Name);
    add("<LINE SERIAL>=", LineConfig.Serial);
    add("<CTP TYPE>=", LineConfig.CTPType);
    add("<TEAMVIEWER ID>=", LineConfig.TeamviewerID);
    add("<CUSTOMER CONTACT NAME>=", s.ContactName);
    add("<CUSTOMER CONTACT PHONE>=", s.ContactPhone);
    add("<CUSTOMER CONTACT EMAIL>=", s.ContactEmail);
    add("<CLIENT SOFTWARE VERSION>=", GetAppVersion());
    add("<HDD SERIAL NUMBER>=", DiskSerial);
    return info;
}
