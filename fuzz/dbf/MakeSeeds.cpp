// Writes fuzz_dbf's seed corpus: small tables written by shapelib (a writer independent of our
// reader) in the shapes of a project's tables, with deleted records and character, numeric,
// date and logical fields, and copies of them broken the ways damaged files are.
//
//     dbf_seeds <corpus folder>
#include <shapefil.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Column {
    const char* pszName;
    char chType; // C, N, D, L
    int nWidth;
    // Only an N column looks at this: above 0 a number goes through shapelib's double writer, at 0
    // it is cast to int first.
    int nDecimals = 0;
};

// WriteTable indexes values by column number without a bounds check, so a row must have an entry
// for each column of its table.
struct Row {
    std::vector<const char*> values; // one per column; nullptr writes the field's NULL value
    bool bDeleted = false;
};

using Bytes = std::vector<char>;

// Picks the shapelib writer by column type and returns its result, where 0 means failure. Whatever
// the switch does not return for, such as a D column or an N text that is no number, falls through
// to the direct write, which stores the characters unconverted.
bool WriteValue(DBFHandle hDbf, int iRow, int iField, const Column& column, const char* pszValue)
{
    if (!pszValue) return DBFWriteNULLAttribute(hDbf, iRow, iField);
    char* pEnd = nullptr;
    const double dValue = strtod(pszValue, &pEnd);
    // The whole text has to parse: "851" leaves pEnd on the terminator, "x12" leaves it on the x.
    // The empty text needs its own test, because there strtod consumes nothing and *pEnd is 0 as
    // well.
    const bool bNumber = *pszValue != 0 && *pEnd == 0;
    switch (column.chType) {
    case 'C': return DBFWriteStringAttribute(hDbf, iRow, iField, pszValue);
    case 'L': return DBFWriteLogicalAttribute(hDbf, iRow, iField, *pszValue);
    case 'N':
        if (bNumber && column.nDecimals) return DBFWriteDoubleAttribute(hDbf, iRow, iField, dValue);
        if (bNumber) return DBFWriteIntegerAttribute(hDbf, iRow, iField, static_cast<int>(dValue));
        break; // a careless editor's text, stored as written
    }
    return DBFWriteAttributeDirectly(hDbf, iRow, iField, const_cast<char*>(pszValue)); // only read
}

// The first failure clears bOk, which skips the remaining writes but still reaches DBFClose, so
// the handle is released either way. With no rows the result is a table of just a header.
bool WriteTable(const std::filesystem::path& path, const std::vector<Column>& columns, const std::vector<Row>& rows)
{
    DBFHandle hDbf = DBFCreate(path.string().c_str());
    if (!hDbf) return false;
    bool bOk = true;
    // The call returns the new field's index or -1, so 0 is success for the first column.
    for (const Column& column : columns)
        bOk = bOk && DBFAddNativeFieldType(hDbf, column.pszName, column.chType, column.nWidth, column.nDecimals) >= 0;
    for (int iRow = 0; bOk && iRow < static_cast<int>(rows.size()); ++iRow) {
        for (int iField = 0; bOk && iField < static_cast<int>(columns.size()); ++iField)
            bOk = WriteValue(hDbf, iRow, iField, columns[iField], rows[iRow].values[iField]);
        // The mark comes after the values because shapelib refuses it for a record that does not
        // exist yet, and writing the first value is what appends the record.
        if (bOk && rows[iRow].bDeleted) bOk = DBFMarkRecordDeleted(hDbf, iRow, 1);
    }
    // Closing flushes the last record and the header; WriteWideField and WriteBrokenTables read
    // the files back and need them complete.
    DBFClose(hDbf);
    return bOk;
}

// A file that cannot be opened yields an empty result instead of an error, so callers have to
// check the size where it matters.
Bytes ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening truncates, which lets WriteWideField store its shorter result over the file it came
// from.
bool WriteAll(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Overwrites in place, low byte first: 300 in two bytes becomes 0x2C 0x01. The range must already
// lie inside bytes, which does not grow.
void PutLE(Bytes& bytes, size_t nAt, uint32_t dwValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i) bytes[nAt + i] = static_cast<char>(dwValue >> (8 * i));
}

uint32_t GetLE(const Bytes& bytes, size_t nAt, int nBytes)
{
    uint32_t dwValue = 0;
    // Without the cast to uint8_t, a byte of 0x80 or more would be sign-extended where char is
    // signed and would set all the higher bits.
    for (int i = nBytes - 1; i >= 0; --i) dwValue = dwValue << 8 | static_cast<uint8_t>(bytes[nAt + i]);
    return dwValue;
}

// shapelib writes no character field wider than 255, which other writers do with the width's
// high byte where the decimal count would be: two adjacent fields of a shapelib table, made one.
bool WriteWideField(const std::filesystem::path& path)
{
    // 200 and 99 characters fill the joined field of 300 up to one padding blank, so the long text
    // runs across the old border between the two fields.
    const std::string strHead(200, 'h'), strTail(99, 't');
    if (!WriteTable(path, {{"NAME", 'C', 10}, {"COMMENT", 'C', 200}, {"REST", 'C', 100}},
                    {{{"wide", strHead.c_str(), strTail.c_str()}}, {{"short", "a few words", ""}}}))
        return false;
    Bytes bytes = ReadAll(path);
    // The file header takes 32 bytes and so does each descriptor: NAME is at 32, COMMENT at 64,
    // REST at 96.
    const size_t nComment = 32 + 32, nRest = nComment + 32;
    // The width's low byte is at offset 16 of the descriptor and the high byte at 17. 300 is 200 +
    // 100, so the record length and the records themselves stay valid untouched.
    PutLE(bytes, nComment + 16, 300, 2);
    bytes.erase(bytes.begin() + nRest, bytes.begin() + nRest + 32);
    // The header is one descriptor shorter now; with the old length a reader would start 32 bytes
    // into the first record.
    PutLE(bytes, 8, GetLE(bytes, 8, 2) - 32, 2);
    return WriteAll(path, bytes);
}

// The good tables; returns false when shapelib fails.
bool WriteGoodTables(const std::filesystem::path& folder)
{
    // The chain stops at the first table that fails. In units.dbf, "x12" in the numeric NUMBER
    // column takes the direct write, and 65537 does not fit 16 bits: cut to them it would equal
    // Plc1's 1.
    return WriteTable(folder / "master.dbf", {{"NAME", 'C', 16}, {"PATH", 'C', 64}},
                      {{{"Main", "C:\\Projects\\Main\\"}},
                       {{"Old", "C:\\Projects\\Old\\"}, true},
                       {{"Line2", "D:\\Line2\\   "}}}) &&
           WriteTable(folder / "include.dbf", {{"NAME", 'C', 16}}, {{{"line2"}}, {{"Unknown"}}, {{"Main"}, true}}) &&
           WriteTable(folder / "units.dbf",
                      {{"PROTOCOL", 'C', 8}, {"NAME", 'C', 20}, {"SERVER", 'C', 16}, {"NUMBER", 'N', 6}, {"ADDR", 'N', 6}},
                      {{{"ADS", "Plc1", "IOSRV1", "1", "851"}},
                       {{"ads", "Plc1b", "IOSRV2", "65537", "851"}},
                       {{"MODBUS", "Meter", "IOSRV1", "2", "17"}},
                       {{"ADS", "Gone", "IOSRV1", "3", "852"}, true},
                       {{"ADS", "Plc3", "IOSRV1", "x12", nullptr}}}) &&
           WriteTable(folder / "variable.dbf",
                      {{"UNIT", 'C', 20}, {"NAME", 'C', 32}, {"ADDR", 'C', 80}, {"OID", 'C', 10}},
                      {{{"Plc1", "Counter", "MAIN.Counter", "0x1A"}},
                       {{"Plc1", "Speed", "main.motor.speed", "0x0000ff01"}, true},
                       {{"Plc1", "Grid", "MAIN.Grid[1,-1]", "0X1B"}},
                       {{"Plc1", "Blank", "MAIN.Flag", " 0x1C"}},
                       {{"Meter", "Power", "40001", ""}}}) &&
           WriteTable(folder / "ports.dbf",
                      {{"SERVER", 'C', 16}, {"NAME", 'C', 20}, {"OPTIONS", 'C', 254}, {"COMMENT", 'C', 254}},
                      {{{"IOSRV1", "PLC_A", "5.1.2.3.1.1 TCP 127.0.0.1:48898", "first line"}},
                       {{"IOSRV1", "PLC_A", "5.1.2.3.1.2", "a later row of the same port"}},
                       {{"IOSRV2", "PLC_B", "", "deleted"}, true}}) &&
           WriteTable(folder / "kinds.dbf",
                      {{"TEXT", 'C', 12}, {"COUNT", 'N', 5}, {"LEVEL", 'N', 10, 3}, {"BORN", 'D', 8}, {"ON", 'L', 1}},
                      {{{"deleted", "1", "1.5", "20261218", "T"}, true},
                       {{"  lead", "-42", "-0.125", "19991231", "F"}},
                       {{"", nullptr, nullptr, "", "?"}},
                       {{"tail  ", "99999", "12345.678", "", "t"}},
                       {{"last", "0", "0", "20000229", "Y"}, true}}) &&
           WriteTable(folder / "no-records.dbf", {{"NAME", 'C', 10}, {"OID", 'C', 10}}, {}) &&
           WriteTable(folder / "all-deleted.dbf", {{"NAME", 'C', 10}}, {{{"a"}, true}, {{"b"}, true}}) &&
           WriteWideField(folder / "wide-field.dbf");
}

// Copies of units.dbf damaged on purpose.
bool WriteBrokenTables(const std::filesystem::path& folder)
{
    const Bytes good = ReadAll(folder / "units.dbf");
    // Also catches a missing file, which ReadAll returns as empty. The fixed offsets patched
    // below, up to 81, lie within 200 bytes.
    if (good.size() < 200) return false;
    // For units.dbf the record length is 57: the deletion flag plus 8 + 20 + 16 + 6 + 6.
    const uint32_t nHeader = GetLE(good, 8, 2), nRecordLength = GetLE(good, 10, 2);
    // Each variant starts from a fresh copy, so one file's damage does not carry over into the
    // next.
    auto variant = [&](const char* pszName, auto change) {
        Bytes bytes = good;
        change(bytes);
        return WriteAll(folder / pszName, bytes);
    };
    // Offset 4 holds the record count, 8 the header length and 10 the record length. The cut
    // record keeps two whole records and 5 bytes of the third; the wide field turns NAME's width
    // of 20 into 0x7F14, or 32532.
    return variant("broken-short-header.dbf", [](Bytes& b) { b.resize(20); }) &&
           variant("broken-cut-descriptors.dbf", [](Bytes& b) { b.resize(32 + 40); }) &&
           variant("broken-header-past-end.dbf", [&](Bytes& b) { b.resize(nHeader + 10); PutLE(b, 8, nHeader + 100, 2); }) &&
           variant("broken-count-high.dbf", [](Bytes& b) { PutLE(b, 4, 1000, 4); }) &&
           variant("broken-count-huge.dbf", [](Bytes& b) { PutLE(b, 4, 0xFFFFFFFF, 4); }) &&
           variant("broken-count-low.dbf", [](Bytes& b) { PutLE(b, 4, 1, 4); }) &&
           variant("broken-cut-record.dbf", [&](Bytes& b) { b.resize(nHeader + 2 * nRecordLength + 5); }) &&
           // The header ends halfway into the second descriptor, without the 0x0D that ends them.
           variant("broken-descriptor-overrun.dbf", [](Bytes& b) { PutLE(b, 8, 32 + 32 + 16, 2); }) &&
           // No 0x0D: the descriptors fill the header exactly.
           variant("broken-no-terminator.dbf", [&](Bytes& b) { PutLE(b, 8, 32 + 5 * 32, 2); }) &&
           variant("broken-record-length.dbf", [&](Bytes& b) { PutLE(b, 10, nRecordLength + 1, 2); }) &&
           // A character field whose width's high byte makes it far wider than the record.
           variant("broken-wide-field.dbf", [](Bytes& b) { b[32 + 32 + 17] = 0x7F; }) &&
           variant("broken-header-short.dbf", [](Bytes& b) { PutLE(b, 8, 16, 2); }) &&
           variant("broken-name-unterminated.dbf", [](Bytes& b) {
               // A name has 11 bytes including its terminator, so filling them all leaves no 0
               // within the name.
               for (int i = 0; i < 11; ++i) b[32 + i] = 'P';
           });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: dbf_seeds <corpus folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    // The good tables come first because the broken ones are made from the units.dbf just written.
    if (!WriteGoodTables(folder) || !WriteBrokenTables(folder)) {
        fprintf(stderr, "dbf_seeds: could not write the tables in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
