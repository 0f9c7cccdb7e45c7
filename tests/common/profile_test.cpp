/*
 * Checks the functions that read, write and remove keys in ini files, and ProfileSnapshot, which
 * answers lookups from a text it keeps. Most tests write a small file into a temporary directory,
 * run one operation and compare either the value read or the whole file afterwards. The single-key
 * functions serve as the measure for the others: the snapshot must answer as readProfileString
 * does, and a batch must leave the same bytes as writeProfileString called key by key. The last
 * tests look at the file system around a write: temporaries, mode, links and refused permissions.
 */
#include "common/profile.h"

#include "support/temp_dir.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace {

// Each odd line is a trap for some lookup. The value "see [GROUP2]" is followed by STATION=wrong,
// so a reader that searched the text for "[GROUP2]" instead of looking at line starts would answer
// "wrong" and not "XYZ".
const std::string sampleIni = "; tarvik configuration\n"
                              "top=before any section\n"
                              "[SYSTEM]\n"
                              "GROUPS=2\n"
                              "  Server  =   nrts.example.org  \n"
                              "Mode=\"DETAIL\"\n"
                              ";GROUPS=9\n"
                              "\n"
                              "[group1]\n"
                              "STATION=abc\n"
                              "CHAN=BHZ,BHN\n"
                              "FILE_BHZ=\n"
                              "\n"
                              "[NOTE]\n"
                              "TEXT=see [GROUP2]\n"
                              "STATION=wrong\n"
                              "  [ Indented ]  \n"
                              "X=1\n"
                              "[GROUP2]\n"
                              "STATION=XYZ\n";

// The capacity counts characters of the answer with no room set aside for a terminator: 3 gives
// all of "BHZ", and 0 gives an empty answer.
struct ReadCase {
    const char* section;
    const char* key;
    const char* fallback;
    std::size_t capacity;
    const char* expected;
};

TEST(ReadProfileString, AnswersFromTheFileOrTheDefault) {
    TempDir dir;
    const std::string ini = dir.file("tarvik.ini");
    writeFile(ini, sampleIni);
    const ReadCase cases[] = {
        {"SYSTEM", "GROUPS", "x", 127, "2"},
        {"system", "groups", "x", 127, "2"},                // names ignore case
        {"SYSTEM", "SERVER", "x", 127, "nrts.example.org"}, // blanks around names and value
        {"SYSTEM", "MODE", "x", 127, "DETAIL"},             // quotes removed
        {"GROUP1", "STATION", "x", 127, "abc"},
        {"GROUP1", "FILE_BHZ", "x", 127, ""}, // present but empty is not missing
        {"GROUP1", "MISSING", "dflt", 127, "dflt"},
        {"NOSUCH", "STATION", "dflt", 127, "dflt"},
        {"SYSTEM", ";GROUPS", "dflt", 127, "dflt"},      // a comment is no key
        {"SYSTEM", "top", "dflt", 127, "dflt"},          // keys before any section belong to none
        {"GROUP1", "CHAN", "x", 3, "BHZ"},               // cut to the capacity
        {"GROUP1", "MISSING", "defaulttext", 4, "defa"}, // the default is cut too
        {"GROUP1", "CHAN", "x", 0, ""},
        {"NOTE", "TEXT", "x", 127, "see [GROUP2]"}, // a bracket inside a value starts nothing
        {"GROUP2", "STATION", "x", 127, "XYZ"},
        {"indented", "X", "x", 127, "1"},
    };
    for (const ReadCase& c : cases)
        EXPECT_EQ(readProfileString(ini, c.section, c.key, c.fallback, c.capacity), c.expected)
            << c.section << "/" << c.key;
    // A file that does not exist is no error for the reader; it gives the default, like a missing
    // key.
    EXPECT_EQ(readProfileString(dir.file("absent.ini"), "SYSTEM", "GROUPS", "0", 127), "0");
}

// The snapshot answers every case as the file does, and reads the file once for all of them.
TEST(ProfileSnapshot, AnswersAsTheFileDoesFromOneRead) {
    TempDir dir;
    const std::string ini = dir.file("tarvik.ini");
    writeFile(ini, sampleIni);
    ProfileSnapshot snapshot(ini);
    const ReadCase cases[] = {
        {"system", "groups", "x", 127, "2"},
        {"SYSTEM", "SERVER", "x", 127, "nrts.example.org"},
        {"SYSTEM", "MODE", "x", 127, "DETAIL"},
        {"GROUP1", "FILE_BHZ", "x", 127, ""},
        {"GROUP1", "MISSING", "dflt", 4, "dflt"},
        {"SYSTEM", "top", "dflt", 127, "dflt"},
        {"GROUP1", "CHAN", "x", 3, "BHZ"},
        {"NOTE", "TEXT", "x", 127, "see [GROUP2]"},
    };
    // The answer is compared with a lookup in the file itself, so a change of the reading rules
    // has to be made on both sides or this loop fails.
    for (const ReadCase& c : cases)
        EXPECT_EQ(snapshot.readString(c.section, c.key, c.fallback, c.capacity),
                  readProfileString(ini, c.section, c.key, c.fallback, c.capacity))
            << c.section << "/" << c.key;
    EXPECT_EQ(snapshot.readInt("SYSTEM", "GROUPS", 0), 2);
    // Eight texts and one number were looked up by now, and the file, which has not changed, was
    // read once.
    EXPECT_EQ(snapshot.reads(), 1u);
    ProfileSnapshot absent(dir.file("absent.ini"));
    EXPECT_EQ(absent.readString("SYSTEM", "GROUPS", "0", 127), "0");
}

// Another program's change is seen at the next lookup: a write that replaces the file, one that
// rewrites it in place with a value of the same length, and the file going away.
TEST(ProfileSnapshot, SeesEveryChangeAtTheNextLookup) {
    TempDir dir;
    const std::string ini = dir.file("tarvik.ini");
    writeFile(ini, "[GROUP1]\nFILE_BHZ=A.DAT\n");
    ProfileSnapshot snapshot(ini);
    EXPECT_EQ(snapshot.readString("GROUP1", "FILE_BHZ", "", 127), "A.DAT");
    // The value has the same length as the old one, so the file's size does not give this change
    // away.
    ASSERT_TRUE(writeProfileString(ini, "GROUP1", "FILE_BHZ", "B.DAT"));
    EXPECT_EQ(snapshot.readString("GROUP1", "FILE_BHZ", "", 127), "B.DAT");
    {
        // Opening with both in and out keeps the contents; out alone would empty the file. The
        // block ends before the next lookup so that the stream is closed and its byte has reached
        // the file.
        std::ofstream inPlace(ini, std::ios::in | std::ios::out | std::ios::binary);
        // The text before the value is 18 bytes long, 9 for the section line with its line end and
        // 9 for "FILE_BHZ=", so the one byte written turns B.DAT into C.DAT.
        inPlace.seekp(static_cast<std::streamoff>(std::string("[GROUP1]\nFILE_BHZ=").size()));
        inPlace << 'C';
    }
    EXPECT_EQ(snapshot.readString("GROUP1", "FILE_BHZ", "", 127), "C.DAT");
    std::filesystem::remove(ini);
    // Once the file is gone the default is given, not the last value the snapshot knew.
    EXPECT_EQ(snapshot.readString("GROUP1", "FILE_BHZ", "gone", 127), "gone");
}

// With a recheck interval a write of this process is still seen at the next lookup, and
// another program's change once the interval has passed.
TEST(ProfileSnapshot, WithARecheckIntervalSeesOwnWritesAtOnceAndOthersAfterIt) {
    TempDir dir;
    const std::string ini = dir.file("tarvik.ini");
    writeFile(ini, "[GROUP1]\nFILE_BHZ=A.DAT\n");
    constexpr std::chrono::milliseconds interval{20};
    ProfileSnapshot snapshot(ini, interval);
    EXPECT_EQ(snapshot.readString("GROUP1", "FILE_BHZ", "", 127), "A.DAT");
    // Goes through the profile functions of this process, so the snapshot must notice it without
    // waiting for the interval to pass.
    ASSERT_TRUE(writeProfileString(ini, "GROUP1", "FILE_BHZ", "B.DAT"));
    EXPECT_EQ(snapshot.readString("GROUP1", "FILE_BHZ", "", 127), "B.DAT");
    writeFile(ini, "[GROUP1]\nFILE_BHZ=C.DAT\n"); // as another program would
    // Waits 25 ms against an interval of 20 ms. What a lookup would give before that is not
    // checked, since it depends on how fast the test runs.
    std::this_thread::sleep_for(interval + std::chrono::milliseconds{5});
    EXPECT_EQ(snapshot.readString("GROUP1", "FILE_BHZ", "", 127), "C.DAT");
}

// Texts made of the lines that make a lookup or a write go wrong: sections twice and in other
// cases, blanks around names, a bracket line without its bracket, comments, keys without a
// value or a name, quotes, CRLF, a byte-order mark, no line end at the end.
std::string tangledIniText(std::mt19937& random) {
    static const std::vector<std::string> lines = {
        "[A]", "[a]",   " [ A ] ",  "[B]",  "\t[B]\t", "[A",   "[]",
        "K=1", "k = 2", " K=\"q\"", "K2=3", "[abc=4",  ";K=5", "noequals",
        "=6",  "x y=7", "K=",       "",     "  ",      "[C D]"};
    std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
    // Zero lines is a case too: the text is then empty or just the byte-order mark.
    std::uniform_int_distribution<int> count(0, 14);
    std::bernoulli_distribution coin;
    const std::string eol = coin(random) ? "\r\n" : "\n";
    std::string text = coin(random) ? "\xEF\xBB\xBF" : "";
    // Every line but the last gets its line end; for the last one the coin decides, so a key or a
    // section may also stand at the very end of the text.
    for (int n = count(random); n > 0; --n)
        text += lines[pick(random)] + (n > 1 || coin(random) ? eol : "");
    return text;
}

// The snapshot's lookups and a batch's write work from an index of the text made in one walk;
// on any text they answer as a lookup in the file and leave the file as writes one at a time.
TEST(ProfileIndex, AgreesWithTheFileOnTangledTexts) {
    TempDir dir;
    const std::string ini = dir.file("tangled.ini");
    const std::string oneByOne = dir.file("one-by-one.ini");
    // Some names differ only in case or in a leading blank, and "[x" and "[abc" begin like a
    // section line, so lookups also ask for names that the lines above only resemble.
    const std::vector<std::string> sections = {"A", "a", " A", "B", "C D", "[x", ""};
    const std::vector<std::string> keys = {"K", "k", " K", "K2", "[abc", "x y", ""};
    // The fixed seed gives the same texts at each run, so a failure can be repeated; the text in
    // question is printed with it.
    std::mt19937 random(20261223);
    for (int round = 0; round < 400; ++round) {
        const std::string text = tangledIniText(random);
        writeFile(ini, text);
        ProfileSnapshot snapshot(ini);
        // Seven sections by seven keys make 49 lookups for each text. They come before the batch,
        // which changes the file the snapshot was made from.
        for (const std::string& section : sections)
            for (const std::string& key : keys)
                ASSERT_EQ(snapshot.readString(section, key, "<none>", 1023),
                          readProfileString(ini, section, key, "<none>", 1023))
                    << "[" << section << "] " << key << " in:\n"
                    << text;
        // The first and last entries name the same key in different case, so the later value, 11,
        // must win although both come in one batch.
        const std::vector<ProfileEntry> batch = {
            {"A", "K", "10"}, {"b", "k2", "20"}, {"C D", "x y", "30"}, {"a", "k", "11"}};
        writeFile(oneByOne, text);
        ASSERT_TRUE(writeProfileStrings(ini, batch));
        for (const ProfileEntry& e : batch)
            ASSERT_TRUE(writeProfileString(oneByOne, e.section, e.key, e.text));
        ASSERT_EQ(readFile(ini), readFile(oneByOne)) << text;
    }
}

// A batch leaves the file exactly as the same keys written one at a time do: replaced values,
// a key added to its section, a new section, the same key twice (the last one wins), CRLF kept.
TEST(WriteProfileStrings, WritesTheBatchAsOneKeyAtATimeWould) {
    TempDir dir;
    const std::string text = "[GROUP1]\r\nSTATION=ABC\r\nBHZ=1\r\nBHN=2\r\n[GROUP2]\r\nLHZ=3\r\n";
    // BHZ is set twice under different spellings and ends as 11, BHE is new in a section that
    // exists, and GROUP3 does not exist yet. The entries are not in the file's order, so the
    // result may not depend on that.
    const std::vector<ProfileEntry> batch = {
        {"GROUP2", "LHZ", "30"},    {"group1", "bhz", "10"}, {"GROUP1", "BHE", "new"},
        {"GROUP3", "HHZ", "fresh"}, {"GROUP1", "BHN", "20"}, {"GROUP1", "BHZ", "11"},
    };
    const std::string together = dir.file("together.ini");
    const std::string oneByOne = dir.file("one-by-one.ini");
    writeFile(together, text);
    writeFile(oneByOne, text);
    ASSERT_TRUE(writeProfileStrings(together, batch));
    for (const ProfileEntry& e : batch)
        ASSERT_TRUE(writeProfileString(oneByOne, e.section, e.key, e.text));
    EXPECT_EQ(readFile(together), readFile(oneByOne));
    EXPECT_EQ(readProfileString(together, "GROUP1", "BHZ", "", 127), "11");
    EXPECT_TRUE(writeProfileStrings(together, {}));
    // "A=B" can't be a key, because it would read back as key A. The bad entry comes second, so
    // the batch has to be checked as a whole before anything is written: BHZ stays 11 and does not
    // become 12.
    EXPECT_FALSE(writeProfileStrings(together, {{"GROUP1", "BHZ", "12"}, {"GROUP1", "A=B", "x"}}));
    EXPECT_EQ(readProfileString(together, "GROUP1", "BHZ", "", 127), "11"); // none of a bad batch
}

// Only the named keys' lines go, in every section of that name and whatever the case; comments,
// CRLF and the keys around them stay; a missing file is not made.
TEST(RemoveProfileKeys, TakesOnlyTheKeysLines) {
    TempDir dir;
    const std::string ini = dir.file("t.ini");
    // The last line has no line end, and it is one of those to go; the text then ends with the
    // line end of the "[group1]" line. The commented BHN stays, and so does the one in GROUP2.
    writeFile(ini, "[GROUP1]\r\nSTATION=ARU\r\n; BHN=kept\r\nbhn = 5\r\nFILE_BHN=O.DAT\r\n"
                   "FILELENGTH(MIN)=10\r\n[GROUP2]\r\nBHN=7\r\n[group1]\r\nBHN=6");
    // Names are compared whole: "BHN" alone would not take FILE_BHN, which is listed for itself. X
    // is not in the file, and that is no failure.
    ASSERT_TRUE(
        removeProfileKeys(ini, {{"GROUP1", "BHN"}, {"Group1", "file_bhn"}, {"GROUP1", "X"}}));
    EXPECT_EQ(readFile(ini), "[GROUP1]\r\nSTATION=ARU\r\n; BHN=kept\r\nFILELENGTH(MIN)=10\r\n"
                             "[GROUP2]\r\nBHN=7\r\n[group1]\r\n");
    EXPECT_TRUE(removeProfileKeys(dir.file("none.ini"), {{"GROUP1", "BHN"}}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.ini")));
}

TEST(ReadProfileString, CutNeverSplitsAUtf8Character) {
    TempDir dir;
    const std::string ini = dir.file("t.ini");
    writeFile(ini, "[S]\nK=Дата\n");
    // The capacity counts characters and not bytes: each of these letters takes two bytes in
    // UTF-8, so the answer of 2 characters is 4 bytes long.
    EXPECT_EQ(readProfileString(ini, "S", "K", "", 2), "Да");
    EXPECT_EQ(readProfileString(ini, "S", "K", "", 100), "Дата");
}

TEST(ReadProfileString, ReadsWindowsFilesWithByteOrderMarkAndCrLf) {
    TempDir dir;
    const std::string ini = dir.file("tyx.ini");
    // The byte-order mark stands right before the first section line. Taken as part of that line,
    // it would hide DATABASE and both of its keys.
    writeFile(ini, "\xEF\xBB\xBF[DATABASE]\r\nODBC=TYX\r\nUSER=tyx \r\n\r\n[DATA]\r\nDIR=/d\r\n");
    EXPECT_EQ(readProfileString(ini, "DATABASE", "ODBC", "", 63), "TYX");
    // The blank and the "\r" after the value both go.
    EXPECT_EQ(readProfileString(ini, "DATABASE", "USER", "", 63), "tyx");
    EXPECT_EQ(readProfileString(ini, "DATA", "DIR", "", 255), "/d");
}

TEST(ReadProfileString, SurvivesGarbageAndTakesTheFirstMatch) {
    TempDir dir;
    const std::string ini = dir.file("garbage.ini");
    std::string text = "[S]\nno equals sign here\n";
    // A std::string made from the bare literal would end at the NUL and lose the rest, the equals
    // sign included.
    text += bytes("bin\0\x01\xff\xfe=") + "x\n";
    text += "LONG=" + std::string(100000, 'v') + "\n";
    // This line has no closing bracket and so starts no section. If it did, [S] would end here and
    // the lookup of K would give "third" from the later [s].
    text += std::string(100000, '[') + "\n";
    text += "K=first\nK=second\n[s]\nK=third\nOTHER=o\n[\n]\n=\n[S\nK2=open bracket\n";
    writeFile(ini, text);
    EXPECT_EQ(readProfileString(ini, "S", "K", "", 127), "first");
    EXPECT_EQ(readProfileString(ini, "S", "OTHER", "", 127), "o"); // found in the repeated section
    EXPECT_EQ(readProfileString(ini, "S", "LONG", "", 1023), std::string(1023, 'v'));
    // A capacity above the length cuts nothing: there is no fixed limit on the length of a line at
    // this size.
    EXPECT_EQ(readProfileString(ini, "S", "LONG", "", 200000).size(), 100000u);
    EXPECT_EQ(readProfileString(ini, "S", "K2", "d", 127), "open bracket");
    EXPECT_EQ(readProfileString(ini, "S", "", "d", 127), "d");
}

TEST(ReadProfileInt, FollowsTheAtoiRule) {
    TempDir dir;
    const std::string ini = dir.file("n.ini");
    writeFile(ini, "[N]\nA=42\nB=  -7x\nC=abc\nD=\nE=99999999999\nF=+12 3\nG=-99999999999\n");
    // The default serves only for a missing key. Text without a number, or no text at all, gives
    // 0; blanks before the number are skipped and reading stops at the first character that is no
    // digit, so "  -7x" is -7. Numbers out of range stop at the limit instead of wrapping round.
    const std::pair<const char*, std::int32_t> cases[] = {{"A", 42},      {"B", -7},      {"C", 0},
                                                          {"D", 0},       {"E", INT_MAX}, {"F", 12},
                                                          {"G", INT_MIN}, {"MISSING", 5}};
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(readProfileInt(ini, "N", key, 5), expected) << key;
    EXPECT_EQ(readProfileInt(dir.file("absent.ini"), "N", "A", -1), -1);
}

// The name is printed when a case fails; before and after are the whole file, so that a change
// anywhere else in it shows as well.
struct WriteCase {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

TEST(WriteProfileString, ChangesOnlyItsOneKey) {
    // The rules behind the cases: the first match is replaced, whichever section of that name
    // holds it. A missing key goes behind the last key of the first such section, or right behind
    // its section line when it has no key, which is why K=2 lands above ";K=1". A missing section
    // is added at the end of the file.
    const WriteCase cases[] = {
        {"replace keeps spelling and blanks before the value", "; c\n[S]\n  Key =  old  \nNEXT=1\n",
         "s", "KEY", "new", "; c\n[S]\n  Key =  new\nNEXT=1\n"},
        {"replace an empty value", "[S]\nK=\n", "S", "K", "v", "[S]\nK=v\n"},
        {"add after the section's last key, before blank lines and comments",
         "[S]\nA=1\n\n; about T\n[T]\nB=2\n", "S", "NEW", "x",
         "[S]\nA=1\nNEW=x\n\n; about T\n[T]\nB=2\n"},
        {"add to an empty section", "[S]\n[T]\n", "S", "K", "v", "[S]\nK=v\n[T]\n"},
        {"add to a last line without line end", "[S]\nA=1", "S", "B", "2", "[S]\nA=1\nB=2\n"},
        {"new section at the end", "[S]\nA=1\n", "T", "B", "2", "[S]\nA=1\n[T]\nB=2\n"},
        {"new section after a text without line end", "[S]\nA=1", "T", "B", "2",
         "[S]\nA=1\n[T]\nB=2\n"},
        {"CRLF file keeps CRLF", "\xEF\xBB\xBF[S]\r\nA=1\r\n", "S", "B", "2",
         "\xEF\xBB\xBF[S]\r\nA=1\r\nB=2\r\n"},
        {"CRLF replace", "[S]\r\nA=1\r\n", "S", "A", "22", "[S]\r\nA=22\r\n"},
        {"CRLF new section", "[S]\r\nA=1\r\n", "T", "B", "2", "[S]\r\nA=1\r\n[T]\r\nB=2\r\n"},
        {"first of duplicate keys", "[S]\nK=1\nK=2\n[S]\nK=3\n", "S", "K", "9",
         "[S]\nK=9\nK=2\n[S]\nK=3\n"},
        {"key found in a repeated section", "[S]\nA=1\n[T]\n[S]\nK=3\n", "S", "K", "9",
         "[S]\nA=1\n[T]\n[S]\nK=9\n"},
        {"key missing from repeated sections goes to the first", "[S]\nA=1\n[T]\n[S]\nB=3\n", "S",
         "K", "9", "[S]\nA=1\nK=9\n[T]\n[S]\nB=3\n"},
        {"a commented key is not replaced", "[S]\n;K=1\n", "S", "K", "2", "[S]\nK=2\n;K=1\n"},
        {"empty file", "", "S", "K", "v", "[S]\nK=v\n"},
    };
    TempDir dir;
    const std::string ini = dir.file("w.ini");
    for (const WriteCase& c : cases) {
        writeFile(ini, c.before);
        EXPECT_TRUE(writeProfileString(ini, c.section, c.key, c.value)) << c.name;
        EXPECT_EQ(readFile(ini), c.after) << c.name;
        // Reading back with "?" as default tells a key that can't be found from one with the wrong
        // value.
        EXPECT_EQ(readProfileString(ini, c.section, c.key, "?", 127), c.value) << c.name;
    }
}

// A writer killed between its temporary file and the rename leaves the temporary behind; the next
// write, whoever makes it, removes it, and nothing of another file's.
TEST(WriteProfileString, RemovesTheTemporariesOfKilledWriters) {
    TempDir dir;
    const std::string ini = dir.file("tarvik.ini");
    writeFile(ini, "[S]\nA=1\n");
    // The name of a temporary is a dot, the file's name, ".tmp." and two numbers. The numbers
    // differ here, since the next writer must clear away what any earlier one left.
    for (const char* left : {".tarvik.ini.tmp.4242.0", ".tarvik.ini.tmp.4243.17"})
        writeFile(dir.file(left), "[S]\nA=torn");
    writeFile(dir.file(".ovk.ini.tmp.4242.0"), "another file's");
    EXPECT_TRUE(writeProfileString(ini, "S", "B", "2"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".ovk.ini.tmp.4242.0", "tarvik.ini"}));
    EXPECT_EQ(readFile(ini), "[S]\nA=1\nB=2\n");
}

TEST(WriteProfileString, KeepsGarbageByteForByte) {
    TempDir dir;
    const std::string ini = dir.file("garbage.ini");
    // The file mixes line ends on purpose: the LONG line ends in CRLF and the others in LF, and
    // neither kind may be changed by a write elsewhere.
    const std::string head = bytes("junk\0\x01\xff line\n[S]\nno equals\n") +
                             "LONG=" + std::string(100000, 'v') + "\r\n  K =  old\n";
    const std::string tail = "K=dup\n[S]\nK=other\n" + std::string(5000, '[') + "\n";
    writeFile(ini, head + tail);
    // LONG2 is new and goes behind "K=dup", the last key of the first [S], and not into the second
    // one. Its name begins like LONG, which must stay as it is.
    ASSERT_TRUE(writeProfileString(ini, "S", "LONG2", "x"));
    ASSERT_TRUE(writeProfileString(ini, "S", "K", "new"));
    // Only the first K has changed, and it kept the blanks around its equals sign.
    EXPECT_EQ(readFile(ini), bytes("junk\0\x01\xff line\n[S]\nno equals\n") + "LONG=" +
                                 std::string(100000, 'v') + "\r\n  K =  new\nK=dup\nLONG2=x\n" +
                                 "[S]\nK=other\n" + std::string(5000, '[') + "\n");
}

TEST(WriteProfileString, CreatesTheFileAndPreservesItsMode) {
    TempDir dir;
    const std::string ini = dir.file("new.ini");
    ASSERT_TRUE(writeProfileString(ini, "GROUP1", "BHZ", "1152000000"));
    EXPECT_EQ(readFile(ini), "[GROUP1]\nBHZ=1152000000\n");

    // A write puts a new file in place of the old one, so the mode would be that of a fresh file
    // if it were not carried over.
    ASSERT_EQ(::chmod(ini.c_str(), 0640), 0);
    ASSERT_TRUE(writeProfileString(ini, "GROUP1", "BHZ", "1152000100"));
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    // The mask leaves out the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Nothing but the file itself is left in the directory.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(WriteProfileString, WritesThroughASymbolicLink) {
    TempDir dir;
    const std::string target = dir.file("real.ini");
    const std::string link = dir.file("tarvik.ini");
    writeFile(target, "[S]\nA=1\n");
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(writeProfileString(link, "S", "A", "2"));
    // A rename onto the link's own name would put a plain file in its place and leave real.ini
    // with the old value; the write has to find the target first.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(target), "[S]\nA=2\n");
}

TEST(WriteProfileString, FailsQuietlyAndLeavesTheFileAlone) {
    TempDir dir;
    const std::string ini = dir.file("ro.ini");
    writeFile(ini, "[S]\nA=1\n");

    // Texts that would not read back as one key line.
    EXPECT_FALSE(writeProfileString(ini, "S", "A", "1\nB=2"));
    EXPECT_FALSE(writeProfileString(ini, "S", "A=B", "1"));
    EXPECT_FALSE(writeProfileString(ini, "S]", "A", "1"));
    EXPECT_FALSE(writeProfileString(ini, "S", "", "1"));
    EXPECT_FALSE(writeProfileString(ini, "", "A", "1"));
    EXPECT_FALSE(writeProfileString(ini, "S", "[A", "1"));
    EXPECT_FALSE(writeProfileString(ini, "S", ";A", "1"));
    EXPECT_EQ(readFile(ini), "[S]\nA=1\n");

    // A read-only file, a missing directory, a directory in place of the file.
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
    // A rename needs write permission for the directory only, so the file's own mode would not
    // stop it; the refusal has to come from a look at the file.
    EXPECT_FALSE(writeProfileString(ini, "S", "A", "2"));
    EXPECT_EQ(readFile(ini), "[S]\nA=1\n");
    EXPECT_FALSE(writeProfileString(dir.file("missing/x.ini"), "S", "A", "2"));
    // The write makes a missing file but not a missing directory.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
    std::filesystem::create_directory(dir.file("adir"));
    EXPECT_FALSE(writeProfileString(dir.file("adir"), "S", "A", "2"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("adir")));
}

TEST(WriteProfileString, FailsInADirectoryWithoutWritePermission) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser may write into any directory";
    TempDir dir;
    const std::string sub = dir.file("locked");
    std::filesystem::create_directory(sub);
    writeFile(sub + "/t.ini", "[S]\nA=1\n");
    // The file itself stays writable, but no temporary can be made beside it. The write then fails
    // and does not fall back to changing the file in place. The mode is given back at the end,
    // since the file could not be deleted from a directory without write permission.
    ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
    EXPECT_FALSE(writeProfileString(sub + "/t.ini", "S", "A", "2"));
    EXPECT_EQ(readFile(sub + "/t.ini"), "[S]\nA=1\n");
    ::chmod(sub.c_str(), 0755);
}

} // namespace
