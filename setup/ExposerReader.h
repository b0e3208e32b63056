#pragma once

#include <array>
#include <cstdint>
#include <string>

// Reader of the plate-setter's exposer parameter files (*.exp): scrambled INI
// texts written by the machine software. The set-up dialog uses it to fill in a
// line's serial number and CTP type.

struct TExposerPoint {
    std::int32_t X = 0;
    std::int32_t Y = 0;
};

// One exposer parameter file. The member initialisers are the values a field
// takes when its key is missing or does not parse.
struct TExposerStruct {
    std::string ParamFileName;
    std::int32_t iExposerTypeId = 0;
    std::string sExposerName = "- unknown exposer -";      // at most 255 characters
    std::string sExposerProducer = "- unknown producer -"; // at most 255 characters
    std::int32_t iNoOfExposerHeads = 1;
    std::int32_t iMaxRes = 1270;
    std::int32_t iMinRes = 800;
    std::int32_t iMaxRPM = 6600;
    std::int32_t iMinRPM = 6000;
    double dMaxScanLength = 640.0;
    double dScanDutyCycle = 0.55;
    std::int32_t iNumberOfFacets = 6;
    std::int32_t iOpticsInScanType = 2;
    std::int32_t iPolygonEncoderCount = 1000;
    std::int32_t iVideoMultiplier = 4;
    std::int32_t iFSMCLK_Predevider = 32;
    std::int32_t iFixedDDS_Predevider = 8;
    std::int32_t iCSMCLK_Tics_CP = 20;
    std::int32_t iMaxNoOfFacets = 16;
    std::int32_t iMemSizePerFacet = 1024;
    double dOptVCO_ClkMHz = 200.0;
    double dSOS_SensorPos = -4.0;
    double dEOS_SensorPos = 595.3;
    // Element [0] is adCSU_SensorPos[1] of the file.
    std::array<double, 5> adCSU_SensorPos{102.0, 301.0, 500.0, 0.0, 0.0};
    double dExposerBedLength = 638.8;
    // Plate sizes are whole numbers in the file despite their prefix.
    std::int32_t dMinPlateX = 250;
    std::int32_t dMinPlateY = 350;
    std::int32_t dMaxPlateX = 840;
    std::int32_t dMaxPlateY = 635;
    std::array<TExposerPoint, 5> adVacX{{{125, 80}, {425, 80}, {0, 0}, {0, 0}, {0, 0}}};
    std::array<TExposerPoint, 10> adVacY{{{125, 330}, {125, 410}, {125, 490}, {125, 570}}};
    double dVacStopEarlierX = -10.0;
    double dMinPlateOverlapY = 5.0;
    // Has no key in the file; parameter 30 answers it and nothing fills it.
    std::int32_t iUnused = 0;
    std::int32_t iMaxGripperHomeSpeed = 500;
    std::int32_t iMachineSerialNo = 0;
    std::int32_t iUSBVideoMultiplier = 2;
    std::int32_t iMachineSubType = 0;
};

// The record of the last file read successfully, kept for the program's run.
// A negative iExposerTypeId (-1 at start) marks it as empty.
extern TExposerStruct ExposerCache;

// The parameter's value as text; "Error! " and the reason when the file cannot
// be read; "-unknown parameter-" for a number without a field. A path is read
// once: further questions about the same path text are answered from
// ExposerCache. Installs ExposerFileKey and leaves it installed.
std::string GetExposerParameter(const std::string& FileName, std::int32_t ParamNo);

// Fills Exposer (all fields but ParamFileName and iUnused) from the file through
// a temporary descrambled copy "tempParamsFile.tmp" beside it, which is gone
// again when this returns. 0 on success; -1 when the file does not exist; -2
// when the temporary copy cannot be prepared; ErrorText then says why and
// Exposer is unchanged. The caller installs ExposerFileKey.
std::int32_t ReadExposerParamFile(const std::string& FileName, TExposerStruct& Exposer,
                                  std::string& ErrorText);

// Copies Source to Target; false when Target exists or the copy fails, and a
// failed copy leaves no Target behind.
bool CopyFileNoOverwrite(const std::string& Source, const std::string& Target);

// Earlier and Message joined with CR LF (just Message when Earlier is empty).
// With a positive Limit a result longer than 255 characters is cut to 255
// characters ending in "...".
void AppendMessage(const std::string& Earlier, const std::string& Message, std::int32_t Limit,
                   std::string& Result);
