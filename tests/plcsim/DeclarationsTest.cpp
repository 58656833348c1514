// The declaration parser and layout: types, sizes, offsets and initial values of variables, and
// errors reported with their line.
#include "tools/plcsim/Program.h"

#include <gtest/gtest.h>

#include <cstring>

namespace plcsim {
namespace {

// Compares names exactly, case included, and returns null when nothing matches. The pointer refers
// into program.variables, so it holds only while that vector is alive and unchanged.
const Variable* FindVariable(const Program& program, const std::string& strName)
{
    for (const Variable& var : program.variables)
        if (var.strName == strName)
            return &var;
    return nullptr;
}

// Two digits per byte in memory order, high nibble first, so the INT -2 stored little-endian reads
// "feff".
std::string Hex(const uint8_t* p, size_t n)
{
    static const char s_digits[] = "0123456789abcdef";
    std::string str;
    for (size_t i = 0; i < n; ++i) {
        str += s_digits[p[i] >> 4];
        str += s_digits[p[i] & 15];
    }
    return str;
}

// Put in front of every layout case. ST_Outer shows the padding: Tag at 0, Inner at 8 because of
// its LREAL, Arr at 24, Name at 30 with 6 bytes, and the end at 36 rounded up to 40.
const char kTypes[] = R"(
TYPE
  ST_Inner : STRUCT
    Flag : BOOL := TRUE;
    Value : LREAL := 2.0;   // aligned to 8
  END_STRUCT
  ST_Outer : STRUCT
    Tag : BYTE := 16#AB;
    Inner : ST_Inner;
    Arr : ARRAY [-1..1] OF INT := [3(7)];
    Name : STRING(5) := 'ab';
  END_STRUCT
  T_Level : INT := 42;
END_TYPE
)";

struct LayoutCase {
    const char* pszDecl;       // the declaration inside PROGRAM MAIN VAR ... END_VAR
    const char* pszName;       // variable, without MAIN.
    const char* pszTypeName;   // as the tables carry it
    uint32_t dwSize;
    uint32_t dwAdsType;
    std::string strInitHex;    // the variable's initial bytes
};

class LayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, TypeSizeAndInitialBytes)
{
    const LayoutCase& c = GetParam();
    std::string strText = std::string(kTypes) + "PROGRAM MAIN VAR\n" + c.pszDecl + "\nEND_VAR END_PROGRAM";
    Program program;
    std::string strError;
    // Fatal, because the lookups below make sense only for a parsed program; the parser's own
    // message is printed with the failure.
    ASSERT_TRUE(ParseProgram(strText, "t", program, strError)) << strError;
    const Variable* pVar = FindVariable(program, std::string("MAIN.") + c.pszName);
    ASSERT_NE(pVar, nullptr);
    EXPECT_EQ(pVar->type->strName, c.pszTypeName);
    EXPECT_EQ(pVar->type->dwSize, c.dwSize);
    EXPECT_EQ(pVar->type->dwAdsType, c.dwAdsType);
    EXPECT_EQ(pVar->dwOffset % pVar->type->dwAlign, 0u);
    // The initial values live in the program's image, at the variable's offset, so this compares
    // padding and string tails too, not just the values.
    EXPECT_EQ(Hex(program.image.data() + pVar->dwOffset, pVar->type->dwSize), c.strInitHex);
}

// Values given in a declaration replace the type's defaults one by one; the others stay. In
// ST_Outer, Flag becomes 0 while Value keeps 2.0, and Arr := [1, 2] leaves the third element at
// its default 7. Elements without any value are zero: [1, 2(2), 3] fills four of 2 * 3 elements
// with 1, 2, 2, 3 and leaves two zeros. In strings $' is a quote and $N a line feed, and the size
// counts the terminating zero, so STRING(3) takes 4 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, LayoutTest, testing::Values(
    LayoutCase{"b : BOOL := TRUE;", "b", "BOOL", 1, kAdsBit, "01"},
    LayoutCase{"x : BYTE := 2#1010_0101;", "x", "BYTE", 1, kAdsUInt8, "a5"},
    LayoutCase{"x : SINT := -128;", "x", "SINT", 1, kAdsInt8, "80"},
    LayoutCase{"x : USINT := 8#17;", "x", "USINT", 1, kAdsUInt8, "0f"},
    LayoutCase{"x : INT := -2;", "x", "INT", 2, kAdsInt16, "feff"},
    LayoutCase{"x : UINT := UINT#65535;", "x", "UINT", 2, kAdsUInt16, "ffff"},
    LayoutCase{"x : DINT := -16#10;", "x", "DINT", 4, kAdsInt32, "f0ffffff"},
    LayoutCase{"x : UDINT := 4_000_000_000;", "x", "UDINT", 4, kAdsUInt32, "00286bee"},
    LayoutCase{"x : REAL := 1.5;", "x", "REAL", 4, kAdsReal32, "0000c03f"},
    LayoutCase{"x : LREAL := -2.5E-1;", "x", "LREAL", 8, kAdsReal64, "000000000000d0bf"},
    LayoutCase{"s : STRING(3) := 'a$'$N';", "s", "STRING(3)", 4, kAdsString, "61270a00"},
    LayoutCase{"s : STRING;", "s", "STRING(80)", 81, kAdsString, std::string(162, '0')},
    LayoutCase{"a : ARRAY [-2..-1, 1..3] OF SINT := [1, 2(2), 3];", "a",
               "ARRAY [-2..-1,1..3] OF SINT", 6, kAdsInt8, "010202030000"},
    LayoutCase{"a : ARRAY [0..1] OF ARRAY [0..1] OF BYTE := [[1, 2], [3]];", "a",
               "ARRAY [0..1] OF ARRAY [0..1] OF BYTE", 4, kAdsUInt8, "01020300"},
    LayoutCase{"i : ST_Inner := (Value := 1.0);", "i", "ST_Inner", 16, kAdsBigType,
               "0100000000000000" "000000000000f03f"},
    LayoutCase{"o : ST_Outer := (Inner := (Flag := FALSE), Arr := [1, 2]);", "o", "ST_Outer", 40,
               kAdsBigType,
               "ab00000000000000" "00000000000000000000000000000040" "010002000700"
               "616200000000" "00000000"},
    LayoutCase{"l : T_Level;", "l", "T_Level", 2, kAdsInt16, "2a00"}));

// Offsets run on across blocks: a and b take bytes 0 and 1, c is aligned to 4, d to 8, and the
// image ends at 16. Variables of VAR_GLOBAL get the prefix GVL, and the program's name keeps its
// spelling.
TEST(ProgramTest, NamesCommentsAndOffsetsOfSeveralBlocks)
{
    Program program;
    std::string strError;
    ASSERT_TRUE(ParseProgram(R"(
        PROGRAM Main VAR
          a, b : BYTE;     (* two at once *)
          c : DINT;
        END_VAR END_PROGRAM
        VAR_GLOBAL d : LREAL; END_VAR)", "t", program, strError)) << strError;
    ASSERT_EQ(program.variables.size(), 4u);
    EXPECT_EQ(program.variables[0].strName, "Main.a");
    EXPECT_EQ(program.variables[1].strName, "Main.b");
    // A comment behind a declaration belongs to it and is stored without the surrounding blanks;
    // c, which has none, gets an empty string.
    EXPECT_EQ(program.variables[1].strComment, "two at once");
    EXPECT_EQ(program.variables[2].strComment, "");
    EXPECT_EQ(program.variables[3].strName, "GVL.d");
    EXPECT_EQ(program.variables[1].dwOffset, 1u);
    EXPECT_EQ(program.variables[2].dwOffset, 4u);
    EXPECT_EQ(program.variables[3].dwOffset, 8u);
    EXPECT_EQ(program.image.size(), 16u);
}

struct ErrorCase {
    const char* pszText;
    const char* pszError;   // the whole message: source, line, reason
};

class DeclarationErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(DeclarationErrorTest, IsReportedWithItsLine)
{
    Program program;
    std::string strError;
    // The source name passed here is the first part of each expected message.
    EXPECT_FALSE(ParseProgram(GetParam().pszText, "f.st", program, strError));
    EXPECT_EQ(strError, GetParam().pszError);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeclarationErrorTest, testing::Values(
    ErrorCase{"PROGRAM MAIN VAR\n x : INT\n END_VAR END_PROGRAM",
              "f.st:3: expected ';', found 'END_VAR'"},
    ErrorCase{"PROGRAM MAIN VAR\n\n x : ST_Missing;\nEND_VAR END_PROGRAM",
              "f.st:3: unknown type ST_Missing"},
    ErrorCase{"PROGRAM MAIN VAR\n a : ARRAY [3..1] OF INT;\nEND_VAR END_PROGRAM",
              "f.st:2: array bounds 3..1 are reversed"},
    ErrorCase{"PROGRAM MAIN VAR\n a : ARRAY [0..1] OF INT := [1, 2,\n 3];\nEND_VAR END_PROGRAM",
              "f.st:3: more initial values than the 2 elements of ARRAY [0..1] OF INT"},
    ErrorCase{"PROGRAM MAIN VAR x : SINT := 128; END_VAR END_PROGRAM",
              "f.st:1: 128 is out of the range of SINT"},
    ErrorCase{"PROGRAM MAIN VAR x : UINT := INT#5; END_VAR END_PROGRAM",
              "f.st:1: literal INT#5 is not of type UINT"},
    ErrorCase{"PROGRAM MAIN VAR x : INT := 1.5; END_VAR END_PROGRAM",
              "f.st:1: '1.5' is not an integer"},
    ErrorCase{"PROGRAM MAIN VAR s : STRING(2) := 'abc'; END_VAR END_PROGRAM",
              "f.st:1: string of 3 characters does not fit STRING(2)"},
    ErrorCase{"PROGRAM MAIN VAR x : INT;\n X : INT; END_VAR END_PROGRAM",
              "f.st:2: variable MAIN.X declared twice"},
    ErrorCase{"TYPE A : STRUCT b : B; END_STRUCT\n B : STRUCT a : A; END_STRUCT END_TYPE",
              "f.st:2: type A contains itself"},
    ErrorCase{"TYPE S : STRUCT x : INT; END_STRUCT END_TYPE\nPROGRAM MAIN VAR s : S := (y := 1); "
              "END_VAR END_PROGRAM", "f.st:2: S has no member y"},
    ErrorCase{"PROGRAM MAIN VAR a : ARRAY [0..1] OF INT := 5; END_VAR END_PROGRAM",
              "f.st:1: ARRAY [0..1] OF INT needs [...] as its initial value"},
    ErrorCase{"(* open\n\n comment", "f.st:1: comment '(*' not closed"},
    ErrorCase{"PROGRAM MAIN VAR s : STRING := 'open\n'; END_VAR END_PROGRAM",
              "f.st:1: string not closed on its line"},
    ErrorCase{"VAR x : INT; END_VAR", "f.st:1: expected TYPE, PROGRAM or VAR_GLOBAL, found 'VAR'"},
    ErrorCase{"PROGRAM MAIN VAR x AT %MW0 : INT; END_VAR END_PROGRAM",
              "f.st:1: AT addresses are not supported"},
    ErrorCase{"PROGRAM MAIN VAR\n x : INT; @", "f.st:2: unexpected character '@'"},
    ErrorCase{"TYPE\n A : STRUCT a : ARRAY [0..15000000] OF DINT; END_STRUCT\n"
              " B : STRUCT a : ARRAY [0..15000000] OF DINT; END_STRUCT\n"
              " C : STRUCT a : ARRAY [0..15000000] OF DINT; END_STRUCT\n"
              " D : STRUCT a : ARRAY [0..15000000] OF DINT; END_STRUCT\n"
              " E : STRUCT a : ARRAY [0..15000000] OF DINT; END_STRUCT\nEND_TYPE",
              "f.st:4: the program's types exceed 256 MB"}));

// Three ways to nest: array types inside each other, a chain of structs, and brackets in an
// initial value. Each has to end in an error before recursion can use up the stack.
TEST(DeclarationLimitsTest, DeepNestingIsAnErrorNotACrash)
{
    std::string strArrays = "PROGRAM MAIN VAR a : ";
    for (int i = 0; i < 100; ++i)
        strArrays += "ARRAY [0..0] OF ";
    strArrays += "INT; END_VAR END_PROGRAM";
    std::string strTypes = "TYPE\n";
    // Each struct refers to the next one, which is declared only later: T0 holds T1, and so on up
    // to T99 holding T100.
    for (int i = 0; i < 100; ++i)
        strTypes += "T" + std::to_string(i) + " : STRUCT x : T" + std::to_string(i + 1) + "; END_STRUCT\n";
    // Ends the chain with a real type, so that depth is the only thing wrong with this text.
    strTypes += "T100 : STRUCT x : INT; END_STRUCT END_TYPE";
    std::string strValues = "PROGRAM MAIN VAR a : ARRAY [0..0] OF INT := " + std::string(100000, '[') +
                            "1" + std::string(100000, ']') + "; END_VAR END_PROGRAM";
    for (const std::string& strText : {strArrays, strTypes, strValues}) {
        Program program;
        std::string strError;
        EXPECT_FALSE(ParseProgram(strText, "f.st", program, strError));
        // Only the phrase is compared, so the line and the rest of the message may differ between
        // the three texts.
        EXPECT_NE(strError.find("nested too deeply"), std::string::npos) << strError;
    }
}

} // namespace
} // namespace plcsim
