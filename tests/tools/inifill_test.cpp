// inifill as a process on tarvik.ini files.
#include "support/odbc_fixture.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Runs inifill in a fresh directory and compares tarvik.ini byte for byte, so line endings, key
// order and untouched sections count as much as the added names.
TEST(Inifill, FillsMissingFileNamesAndNothingElse) {
    TempDir dir;
    const std::string ini = dir.file("tarvik.ini");
    const std::string before =
        "; demo\r\n[SYSTEM]\r\nGROUPS=200\r\n"
        "[GROUP1]\r\nSTATION=ABC\r\nCHAN=BHZ,BHN,BHE\r\nFILE_BHZ=OWN.DAT\r\nFILE_BHE=\r\n"
        "[GROUP2]\r\nCHAN=BHZ, BHN\r\n"
        "[GROUP128]\r\nSTATION=XYZ\r\nCHAN=BHZ\r\n";
    writeFile(ini, before);
    const std::string run = "cd " + shellQuoted(dir.path()) + " && " + shellQuoted(INIFILL_PATH);
    ASSERT_EQ(runShell(run), 0);
    // The empty FILE_BHE is filled where it stands, while the absent FILE_BHN goes to the end of
    // its section. GROUP2 has no STATION, so its names start with the underscore, and the blank
    // after its comma stays part of the code " BHN". GROUP128 gets no key although GROUPS is 200.
    const std::string after =
        "; demo\r\n[SYSTEM]\r\nGROUPS=200\r\n"
        "[GROUP1]\r\nSTATION=ABC\r\nCHAN=BHZ,BHN,BHE\r\nFILE_BHZ=OWN.DAT\r\n"
        "FILE_BHE=ABC_BHE.DAT\r\nFILE_BHN=ABC_BHN.DAT\r\n"
        "[GROUP2]\r\nCHAN=BHZ, BHN\r\nFILE_BHZ=_BHZ.DAT\r\nFILE_ BHN=_ BHN.DAT\r\n"
        "[GROUP128]\r\nSTATION=XYZ\r\nCHAN=BHZ\r\n";
    EXPECT_EQ(readFile(ini), after);
    ASSERT_EQ(runShell(run), 0); // a second run changes nothing
    EXPECT_EQ(readFile(ini), after);
}

TEST(Inifill, SkipsCodesTooLongForTheirKeyAndMissingFiles) {
    TempDir dir;
    const std::string run = "cd " + shellQuoted(dir.path()) + " && " + shellQuoted(INIFILL_PATH) +
                            " 2>" + shellQuoted(dir.file("err"));
    // A missing ini file still gives status 0, and none is created.
    ASSERT_EQ(runShell(run), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("tarvik.ini")));
    writeFile(dir.file("tarvik.ini"), "[GROUP1]\nSTATION=ABC\nCHAN=ABCDEFGHIJK,BHZ\n");
    ASSERT_EQ(runShell(run), 0);
    EXPECT_EQ(readFile(dir.file("tarvik.ini")),
              "[GROUP1]\nSTATION=ABC\nCHAN=ABCDEFGHIJK,BHZ\nFILE_BHZ=ABC_BHZ.DAT\n");
    // The shell empties err at the start of a run, so this message comes from the second one.
    EXPECT_NE(readFile(dir.file("err")).find("ABCDEFGHIJK"), std::string::npos);
}

} // namespace
