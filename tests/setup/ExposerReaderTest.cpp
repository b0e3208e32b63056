/*
 * Checks how a scrambled exposer parameter file becomes numbered text values, and what happens
 * when that file is missing, damaged or changed. Most tests scramble a small INI text into a
 * temporary machine folder with WriteExp, then ask GetExposerParameter for values by number; a few
 * call ReadExposerParamFile directly to see its result code, error text and record. Three things
 * are shared beyond a single call: the installed scrambler key, the regional formats and
 * ExposerCache, which remembers the last file read by its path. Two plain tests at the end cover
 * the file copy and message joining helpers.
 */
#include "setup/ExposerReader.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Regional.h"
#include "settings/Scrambler.h"
#include "settings/ScramblerKeys.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <set>

namespace fs = std::filesystem;

namespace {

// The whole answer for a number outside the table. It carries no "Error! " prefix, unlike the
// answer for a file that cannot be read.
const std::string kUnknown = "-unknown parameter-";

class ExposerReaderTest : public testing::Test {
protected:
    // The regional formats outlive a test, and one test below switches to a decimal comma. Without
    // this reset, later tests could get "0,55" where they expect "0.55".
    void SetUp() override { platform::SetRegional(platform::RegionalFormats{}); }

    // The file as the machine software stores it: scrambled under
    // ExposerFileKey. Another key is left installed, as after any other use
    // of the scrambler.
    std::string WriteExp(const std::string& name, const std::string& plain) {
        // The plain text goes to the other folder, so the machine folder gains only the scrambled
        // file and comparisons of its contents stay exact.
        const std::string plainPath = work.Write("plain.ini", plain);
        EXPECT_EQ(ScramblerSetKey(ExposerFileKey), 0);
        EXPECT_TRUE(ScrambleTextFile(plainPath, machine.Path(name)));
        EXPECT_EQ(ScramblerSetKey(ConfigFileKey), 0);
        return machine.Path(name);
    }

    // Names only, in a set, so two listings compare equal whatever order the directory returns
    // them in. Tests use it to show that the temporary copy made beside the chosen file is gone
    // afterwards.
    std::set<std::string> MachineFolder() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(machine.Path()))
            names.insert(platform::Utf8(entry.path().filename()));
        return names;
    }

    test::TempDir machine; // the folder the user picks the file from
    test::TempDir work;
};

TEST_F(ExposerReaderTest, EveryKeyReachesItsParameterNumber) {
    std::string plain;
    ASSERT_TRUE(
        platform::ReadWholeFile(EMAILCLIENT_TEST_DATA_DIR "/setup/exposer_all_keys.ini", plain));
    const std::string path = WriteExp("all.exp", plain);

    std::vector<std::pair<int, std::string>> expected = {
        {2, "Exposer Two"}, {3, "Producer Three"}, {30, "0"}};
    // Nearly every parameter has a value built from its own number, so two swapped keys show up:
    // whole numbers give 1000 + n (32 gives "1032"), decimals n plus a fraction (9 gives "9.25",
    // 101 gives "101.5").
    for (int n :
         {1, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19, 24, 25, 26, 27, 31, 32, 33, 34})
        expected.emplace_back(n, std::to_string(1000 + n));
    for (int n : {9, 10, 20, 21, 22, 23, 28, 29})
        expected.emplace_back(n, std::to_string(n) + ".25");
    for (int n = 101; n <= 105; ++n)
        expected.emplace_back(n, std::to_string(n) + ".5");
    for (int n = 201; n <= 230; ++n)
        expected.emplace_back(n, std::to_string(1000 + n));
    // Guards the lists above against a forgotten number: 1 to 34, 101 to 105 and 201 to 230 make
    // 69 entries.
    ASSERT_EQ(expected.size(), 34u + 5u + 30u);

    for (const auto& [number, text] : expected)
        EXPECT_EQ(GetExposerParameter(path, number), text) << "parameter " << number;
    EXPECT_EQ(MachineFolder(), std::set<std::string>{"all.exp"});
}

TEST_F(ExposerReaderTest, MissingKeysTakeTheirDefaults) {
    const std::string path = WriteExp("serial.exp", "[CONSTANTS]\r\niMachineSerialNo=4711\r\n");
    // The serial number is the one key present. Its 4711 shows that the file really was read, so
    // the other values are defaults of a successful read and not of a failed one.
    const std::pair<int, std::string> expected[] = {
        {32, "4711"},
        {1, "0"},
        {2, "- unknown exposer -"},
        {3, "- unknown producer -"},
        {4, "1"},
        {5, "1270"},
        {6, "800"},
        {7, "6600"},
        {8, "6000"},
        {9, "640"},
        {10, "0.55"},
        {11, "6"},
        {12, "2"},
        {13, "1000"},
        {14, "4"},
        {15, "32"},
        {16, "8"},
        {17, "20"},
        {18, "16"},
        {19, "1024"},
        {20, "200"},
        {21, "-4"},
        {22, "595.3"},
        {23, "638.8"},
        {24, "250"},
        {25, "350"},
        {26, "840"},
        {27, "635"},
        {28, "-10"},
        {29, "5"},
        {30, "0"},
        {31, "500"},
        {33, "2"},
        {34, "0"},
        {101, "102"},
        {102, "301"},
        {103, "500"},
        {104, "0"},
        {105, "0"},
        {201, "125"},
        {202, "425"},
        {203, "0"},
        {205, "0"},
        {206, "80"},
        {207, "80"},
        {208, "0"},
        {210, "0"},
        {211, "125"},
        {214, "125"},
        {215, "0"},
        {220, "0"},
        {221, "330"},
        {222, "410"},
        {223, "490"},
        {224, "570"},
        {225, "0"},
        {230, "0"},
    };
    for (const auto& [number, text] : expected)
        EXPECT_EQ(GetExposerParameter(path, number), text) << "parameter " << number;
}

// Array elements count from 1 and map to a base plus their index: adCSU_SensorPos[2] is 100 + 2,
// adVacX[2].X is 200 + 2 and adVacY[10].Y is 220 + 10.
TEST_F(ExposerReaderTest, MissingArrayElementsTakeTheirOwnDefault) {
    const std::string path =
        WriteExp("gaps.exp", "[CONSTANTS]\r\n"
                             "adCSU_SensorPos[1]=11\r\nadCSU_SensorPos[2]=12\r\n"
                             "adCSU_SensorPos[4]=14\r\nadCSU_SensorPos[5]=15\r\n"
                             "adVacX[2].X=7\r\nadVacY[10].Y=9\r\n");
    EXPECT_EQ(GetExposerParameter(path, 102), "12");
    // Element 3 is the gap. It takes its own default 500; elements 4 and 5 do not move up to fill
    // it.
    EXPECT_EQ(GetExposerParameter(path, 103), "500");
    EXPECT_EQ(GetExposerParameter(path, 104), "14");
    EXPECT_EQ(GetExposerParameter(path, 202), "7");
    EXPECT_EQ(GetExposerParameter(path, 207), "80");
    EXPECT_EQ(GetExposerParameter(path, 230), "9");
    EXPECT_EQ(GetExposerParameter(path, 220), "0");
}

TEST_F(ExposerReaderTest, NumbersOutsideTheTableAreUnknown) {
    const std::string path = WriteExp("a.exp", "[CONSTANTS]\r\niMachineSerialNo=1\r\n");
    // The values sit just outside each of the three ranges, with the extremes of int added to
    // catch an index calculation that overflows.
    for (int number : {0, -1, 35, 100, 106, 200, 231, INT_MIN, INT_MAX})
        EXPECT_EQ(GetExposerParameter(path, number), kUnknown) << number;
}

TEST_F(ExposerReaderTest, ValuesAreParsedStrictlyAndFormattedShortest) {
    struct Case {
        const char* key;
        // Whole numbers allow outer blanks and hexadecimal, but trailing letters, a fraction or a
        // value beyond 32 bits bring the default 0. Decimals allow blanks, a sign, an exponent and
        // a bare point at either end; hexadecimal, "inf", "nan" and overflow bring the default
        // 0.55.
        std::string value;
        int number;
        // Decimals keep at most 15 significant digits and drop trailing zeros. So
        // 1234567890123456, with 16 digits, becomes 1.23456789012346E15, and 99999999999999.99
        // rounds up to 100000000000000. Small values stay plain at 0.00001 but turn to exponent
        // form at 1.5E-6. Text is cut at 255 characters.
        std::string expected;
    } cases[] = {
        {"iMachineSerialNo", "12abc", 32, "0"},
        {"iMachineSerialNo", "0x1F", 32, "31"},
        {"iMachineSerialNo", " 77 ", 32, "77"},
        {"iMachineSerialNo", "2147483648", 32, "0"},
        {"iMachineSerialNo", "-2147483648", 32, "-2147483648"},
        {"iMachineSerialNo", "", 32, "0"},
        {"iMachineSerialNo", "1.5", 32, "0"},
        {"dScanDutyCycle", "abc", 10, "0.55"},
        {"dScanDutyCycle", "1,5", 10, "0.55"},
        {"dScanDutyCycle", "", 10, "0.55"},
        {"dScanDutyCycle", "-", 10, "0.55"},
        {"dScanDutyCycle", "1e", 10, "0.55"},
        {"dScanDutyCycle", "0x10", 10, "0.55"},
        {"dScanDutyCycle", "inf", 10, "0.55"},
        {"dScanDutyCycle", "nan", 10, "0.55"},
        {"dScanDutyCycle", "1e999", 10, "0.55"},
        {"dScanDutyCycle", "1.2.3", 10, "0.55"},
        {"dScanDutyCycle", "  7.5 ", 10, "7.5"},
        {"dScanDutyCycle", ".5", 10, "0.5"},
        {"dScanDutyCycle", "5.", 10, "5"},
        {"dScanDutyCycle", "+1e3", 10, "1000"},
        {"dScanDutyCycle", "-2.5E-3", 10, "-0.0025"},
        {"dScanDutyCycle", "-0", 10, "0"},
        {"dScanDutyCycle", "1.10", 10, "1.1"},
        {"dScanDutyCycle", "0.1", 10, "0.1"},
        {"dScanDutyCycle", "3.14159265358979323846", 10, "3.14159265358979"},
        {"dScanDutyCycle", "123456789012345", 10, "123456789012345"},
        {"dScanDutyCycle", "1234567890123456", 10, "1.23456789012346E15"},
        {"dScanDutyCycle", "0.00001", 10, "0.00001"},
        {"dScanDutyCycle", "0.0000015", 10, "1.5E-6"},
        {"dScanDutyCycle", "99999999999999.99", 10, "100000000000000"},
        {"sExposerName", std::string(300, 'A'), 2, std::string(255, 'A')},
    };
    // Each case needs a new file name: asking the same path again would be answered from the cache
    // with the previous case's value.
    int index = 0;
    for (const auto& c : cases) {
        const std::string path =
            WriteExp("case" + std::to_string(index++) + ".exp",
                     std::string("[CONSTANTS]\r\n") + c.key + "=" + c.value + "\r\n");
        EXPECT_EQ(GetExposerParameter(path, c.number), c.expected) << c.key << "=" << c.value;
    }
}

// The separator governs both directions. With a comma set, "0,75" is accepted, while "640.5" is
// refused and gives the default 640. Defaults and exponent forms are written with the comma too.
TEST_F(ExposerReaderTest, DecimalsFollowTheRegionalSeparator) {
    platform::RegionalFormats comma;
    comma.DecimalSeparator = ',';
    platform::SetRegional(comma);
    const std::string path = WriteExp("comma.exp", "[CONSTANTS]\r\ndScanDutyCycle=0,75\r\n"
                                                   "dMaxScanLength=640.5\r\n"
                                                   "adCSU_SensorPos[1]=1234567890123456\r\n");
    EXPECT_EQ(GetExposerParameter(path, 10), "0,75");
    EXPECT_EQ(GetExposerParameter(path, 9), "640");
    EXPECT_EQ(GetExposerParameter(path, 22), "595,3");
    EXPECT_EQ(GetExposerParameter(path, 101), "1,23456789012346E15");
}

TEST_F(ExposerReaderTest, APathIsReadOnceUntilAnotherPathIsAsked) {
    const std::string first =
        WriteExp("first.exp", "[CONSTANTS]\r\niMachineSerialNo=1\r\nsExposerName=One\r\n");
    const std::string second = WriteExp("second.exp", "[CONSTANTS]\r\niMachineSerialNo=3\r\n");
    EXPECT_EQ(GetExposerParameter(first, 32), "1");

    WriteExp("first.exp", "[CONSTANTS]\r\niMachineSerialNo=2\r\nsExposerName=Two\r\n");
    // The name is asked for the first time only after the rewrite, yet the old one comes back: the
    // whole record is kept from the first read, not just the values already asked for.
    EXPECT_EQ(GetExposerParameter(first, 2), "One");
    EXPECT_EQ(GetExposerParameter(first, 32), "1");
    EXPECT_EQ(ExposerCache.ParamFileName, first);

    // The cache holds a single file. Reading the second path displaces the first, so the next
    // question about the first goes to disk and finds the rewritten values.
    EXPECT_EQ(GetExposerParameter(second, 32), "3");
    EXPECT_EQ(GetExposerParameter(first, 32), "2");
    EXPECT_EQ(GetExposerParameter(first, 2), "Two");
}

// A negative iExposerTypeId keeps a file from being answered out of the cache, so here the rewrite
// from 1 to 2 shows at once although the path is the same.
TEST_F(ExposerReaderTest, ANegativeTypeIdIsReadAgainEveryTime) {
    const std::string path =
        WriteExp("neg.exp", "[CONSTANTS]\r\niExposerTypeId=-5\r\niMachineSerialNo=1\r\n");
    EXPECT_EQ(GetExposerParameter(path, 32), "1");
    WriteExp("neg.exp", "[CONSTANTS]\r\niExposerTypeId=-5\r\niMachineSerialNo=2\r\n");
    EXPECT_EQ(GetExposerParameter(path, 32), "2");
}

TEST_F(ExposerReaderTest, AFailedReadLeavesTheCacheAlone) {
    const std::string good = WriteExp("good.exp", "[CONSTANTS]\r\niMachineSerialNo=1\r\n");
    const std::string missing = machine.Path("missing.exp");
    EXPECT_EQ(GetExposerParameter(good, 32), "1");
    EXPECT_EQ(GetExposerParameter(missing, 32), "Error! Exposer file does not exist!");
    EXPECT_EQ(GetExposerParameter(missing, 2), "Error! Exposer file does not exist!");
    EXPECT_EQ(ExposerCache.ParamFileName, good);

    // The file now says 2. An answer of 2 would mean that the failed read had dropped or replaced
    // the cached record.
    WriteExp("good.exp", "[CONSTANTS]\r\niMachineSerialNo=2\r\n");
    EXPECT_EQ(GetExposerParameter(good, 32), "1"); // still the first reading
}

TEST_F(ExposerReaderTest, FilesThatCannotBeReadGiveTheirErrorAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<std::string()> prepare; // returns the file to read
        // -1 means that the chosen path is no regular file, -2 that the temporary copy beside it
        // could not be prepared.
        int result;
        std::string error;
    };
    const Case cases[] = {
        {"missing file", [&] { return machine.Path("none.exp"); }, -1,
         "Exposer file does not exist!"},
        {"a folder",
         [&] {
             fs::create_directory(machine.Path("folder.exp"));
             return machine.Path("folder.exp");
         },
         -1, "Exposer file does not exist!"},
        {"folder in the temporary file's place",
         [&] {
             // A folder under the temporary name is not cleared away like a left-over file. The
             // read gives up, and the folder must still be there afterwards.
             fs::create_directory(machine.Path("tempParamsFile.tmp"));
             return WriteExp("a.exp", "[CONSTANTS]\r\niMachineSerialNo=1\r\n");
         },
         -2, "Could not delete file \"tempParamsFile.tmp\"!"},
        {"the chosen file has the temporary name",
         [&] { return WriteExp("tempParamsFile.tmp", "[CONSTANTS]\r\niMachineSerialNo=1\r\n"); },
         -2, "Temporary exposer file does not exist!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the folder but keeps it, so each case starts clean. remove_all is needed because
        // some cases leave directories behind.
        for (const auto& entry : fs::directory_iterator(machine.Path()))
            fs::remove_all(entry.path());
        const std::string path = c.prepare();
        // Taken after prepare, so whatever the case itself put in the way counts as belonging
        // there.
        const std::set<std::string> before = MachineFolder();
        std::string bytesBefore;
        platform::ReadWholeFile(path, bytesBefore);

        TExposerStruct record;
        // Marker values: a failed read must replace the error text but leave the caller's record
        // untouched.
        record.iMachineSerialNo = 99;
        std::string error = "stale";
        // WriteExp leaves ConfigFileKey installed, so the key is set again before the direct call.
        // Calls to GetExposerParameter need no such step.
        ScramblerSetKey(ExposerFileKey);
        EXPECT_EQ(ReadExposerParamFile(path, record, error), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(record.iMachineSerialNo, 99);
        EXPECT_EQ(GetExposerParameter(path, 32), "Error! " + c.error);

        EXPECT_EQ(MachineFolder(), before);
        // The bytes matter most when the chosen file itself has the temporary name: clearing away
        // an old temporary file must not delete or alter the user's file.
        std::string bytesAfter;
        platform::ReadWholeFile(path, bytesAfter);
        EXPECT_EQ(bytesAfter, bytesBefore);
    }
}

TEST_F(ExposerReaderTest, AFolderThatRefusesTheCopyGivesTheCopyError) {
    // Even root cannot create files in /proc, so it stands for a machine folder
    // without write permission.
    const std::string path = "/proc/version";
    if (!fs::is_regular_file(path))
        GTEST_SKIP() << "no /proc here";
    // /proc/version exists, so the first check passes and the failure comes from the copy, which
    // is placed in the chosen file's own folder.
    EXPECT_EQ(GetExposerParameter(path, 32), "Error! Temporary exposer file does not exist!");
    EXPECT_FALSE(fs::exists("/proc/tempParamsFile.tmp"));
}

TEST_F(ExposerReaderTest, AStaleTemporaryFileIsReplacedAndALinkIsNotFollowed) {
    const std::string victim = work.Write("victim.txt", "keep me");
    const std::string path = WriteExp("a.exp", "[CONSTANTS]\r\niMachineSerialNo=5\r\n");

    machine.Write("tempParamsFile.tmp", "left over");
    EXPECT_EQ(GetExposerParameter(path, 32), "5");
    EXPECT_EQ(MachineFolder(), std::set<std::string>{"a.exp"});

    std::error_code ec;
    // If the copy were written through the link, victim.txt would be overwritten. The link itself
    // has to go, its target has to stay.
    fs::create_symlink(victim, machine.Path("tempParamsFile.tmp"), ec);
    if (ec)
        GTEST_SKIP() << "no symbolic links here";
    TExposerStruct record;
    std::string error;
    ScramblerSetKey(ExposerFileKey);
    // Called directly because this path is already cached: GetExposerParameter would answer "5"
    // without touching the link.
    EXPECT_EQ(ReadExposerParamFile(path, record, error), 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(record.iMachineSerialNo, 5);
    EXPECT_EQ(work.Read("victim.txt"), "keep me");
    EXPECT_EQ(MachineFolder(), std::set<std::string>{"a.exp"});
}

TEST_F(ExposerReaderTest, ContentThatIsNoParameterFileGivesDefaults) {
    std::string binary;
    // Every byte value once, zero included; the case below writes the sequence twice.
    for (int c = 0; c < 256; ++c)
        binary += static_cast<char>(c);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"empty", [&](const std::string& n) { machine.Write(n, ""); }},
        {"garbage",
         [&](const std::string& n) { machine.Write(n, "no ini at all ===[[[\r\n=\x01\x02"); }},
        {"binary", [&](const std::string& n) { machine.Write(n, binary + binary); }},
        {"not scrambled",
         [&](const std::string& n) { machine.Write(n, "[CONSTANTS]\r\niMachineSerialNo=5\r\n"); }},
        {"huge",
         [&](const std::string& n) {
             // The file begins with validly scrambled content and is then stretched to 64 MiB with
             // zero bytes. The expected serial number is still the default, so the valid beginning
             // is not used.
             WriteExp(n, "[CONSTANTS]\r\niMachineSerialNo=5\r\n");
             fs::resize_file(machine.Path(n), 64u << 20); // sparse: no disk used
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "bad" + std::to_string(index++) + ".exp";
        c.write(name);
        const std::set<std::string> before = MachineFolder();
        const std::string path = machine.Path(name);
        // Unusable content is not an error: the read succeeds with defaults. Two of the cases
        // contain a serial number 5, so "0" also shows that nothing was taken from them.
        EXPECT_EQ(GetExposerParameter(path, 32), "0");
        EXPECT_EQ(GetExposerParameter(path, 2), "- unknown exposer -");
        EXPECT_EQ(GetExposerParameter(path, 22), "595.3");
        EXPECT_EQ(MachineFolder(), before);
    }
}

TEST(CopyFileNoOverwrite, CopiesButNeverReplaces) {
    test::TempDir dir;
    const std::string source = dir.Write("source", "new");
    EXPECT_TRUE(CopyFileNoOverwrite(source, dir.Path("copy")));
    EXPECT_EQ(dir.Read("copy"), "new");

    dir.Write("existing", "old");
    // An existing target makes the copy fail and keeps its old content.
    EXPECT_FALSE(CopyFileNoOverwrite(source, dir.Path("existing")));
    EXPECT_EQ(dir.Read("existing"), "old");

    // A missing source must not leave an empty target behind.
    EXPECT_FALSE(CopyFileNoOverwrite(dir.Path("none"), dir.Path("target")));
    EXPECT_FALSE(dir.Exists("target"));
}

TEST(AppendMessage, JoinsWithCrLfAndCutsOnlyWhenLimited) {
    const std::string long200(200, 'a'), long100(100, 'b');
    struct Case {
        std::string earlier, message;
        // A switch, not a length: zero or less means no cutting, any positive value caps the
        // result at 255 characters. 200 + 2 + 100 gives 302, so 252 characters and "..." remain;
        // 250 + 2 + 3 is exactly 255 and stays whole, even with a limit of 5.
        int limit;
        std::string expected;
    } cases[] = {
        {"", "new", 1, "new"},
        {"old", "new", 0, "old\r\nnew"},
        {long200, long100, 0, long200 + "\r\n" + long100},
        {long200, long100, -1, long200 + "\r\n" + long100},
        {long200, long100, 1, (long200 + "\r\n" + long100).substr(0, 252) + "..."},
        {std::string(250, 'x'), "yyy", 5, std::string(250, 'x') + "\r\nyyy"}, // exactly 255
    };
    for (const auto& c : cases) {
        // The old content must be replaced, not added to. With an empty earlier message, no line
        // break is put in front either.
        std::string result = "stale";
        AppendMessage(c.earlier, c.message, c.limit, result);
        EXPECT_EQ(result, c.expected)
            << c.earlier.size() << "+" << c.message.size() << " limit " << c.limit;
    }
}

} // namespace
