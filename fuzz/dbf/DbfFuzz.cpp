// The dBase table reader over arbitrary files. Besides looking for crashes and reads out of
// bounds, it holds the reader to what its header promises and what the project scan relies on:
// every field the header names is found on every record, texts carry no padding blanks, the walk
// stays within DbaSize and repeats the same way, and a closed handle is refused.
#include "fuzz/dbf/DbfFuzz.h"

#include "project/DbaTable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr size_t kFileHeaderSize = 32;
constexpr size_t kDescriptorSize = 32;
constexpr size_t kNameSize = 11;
constexpr uint8_t kDescriptorsEnd = 0x0D;

// The fields the project scan reads, whatever the table holds.
const char* const kScanFields[] = {"NAME", "PATH", "PROTOCOL", "SERVER", "NUMBER", "ADDR",
                                   "UNIT", "OID", "OPTIONS", "COMMENT", ""};

void Require(bool bHolds, const char* pszWhat)
{
    if (bHolds) return;
    fprintf(stderr, "fuzz_dbf: the reader broke a promise: %s\n", pszWhat);
    abort();
}

// The reader opens tables by name: one scratch file per process (parallel fuzzing runs several),
// removed at exit.
class ScratchFile {
public:
    ScratchFile()
        : m_path(std::filesystem::temp_directory_path() /
                 ("fuzz_dbf_" + std::to_string(std::random_device{}()) + ".dbf")),
          m_strName(m_path.string())
    {
    }
    ~ScratchFile()
    {
        std::error_code error;
        std::filesystem::remove(m_path, error);
    }
    bool Write(const uint8_t* pData, size_t nSize) const
    {
        FILE* f = fopen(m_strName.c_str(), "wb");
        if (!f) return false;
        bool bWritten = fwrite(pData, 1, nSize, f) == nSize;
        return fclose(f) == 0 && bWritten;
    }
    const char* Name() const { return m_strName.c_str(); }

private:
    std::filesystem::path m_path;
    std::string m_strName;
};

std::string LowerAscii(std::string str)
{
    for (char& c : str)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return str;
}

// The field names as the header holds them (a table the reader accepts has every one of them),
// each also in lower case, since names match without regard to it.
std::vector<std::string> HeaderFieldNames(const uint8_t* pData, size_t nSize)
{
    std::vector<std::string> names;
    if (nSize < kFileHeaderSize) return names;
    size_t nHeaderEnd = std::min<size_t>(nSize, pData[8] | pData[9] << 8);
    for (size_t nPos = kFileHeaderSize; nPos + kDescriptorSize <= nHeaderEnd && pData[nPos] != kDescriptorsEnd;
         nPos += kDescriptorSize) {
        const char* pszName = reinterpret_cast<const char*>(pData + nPos);
        names.emplace_back(pszName, strnlen(pszName, kNameSize));
        names.push_back(LowerAscii(names.back()));
    }
    return names;
}

void RequireTrimmedText(const char* pszText)
{
    Require(pszText != nullptr, "a text is never null");
    size_t nLength = strlen(pszText);
    Require(nLength == 0 || pszText[nLength - 1] != ' ', "a text ends without blanks");
}

void ReadFields(uint32_t hTable, const std::vector<std::string>& headerNames)
{
    const char* pszText = nullptr;
    for (const std::string& strName : headerNames) {
        Require(DbaFldNameGetDataPtr(hTable, strName.c_str(), &pszText) == kDbaOk, "a field of the header is found");
        RequireTrimmedText(pszText);
        std::string_view inPlace;
        Require(DbaFldGetText(hTable, DbaFldNumber(hTable, strName.c_str()), &inPlace) == kDbaOk && inPlace == pszText,
                "the text in place is the one handed out");
    }
    for (const char* pszName : kScanFields) {
        uint16_t wStatus = DbaFldNameGetDataPtr(hTable, pszName, &pszText);
        RequireTrimmedText(pszText);
        Require(wStatus == kDbaOk || (wStatus == kDbaNoField && *pszText == 0),
                "another name is found, or gets kDbaNoField and \"\"");
    }
}

// Visits every live record; returns how many there were.
int32_t WalkRecords(uint32_t hTable, int32_t nRecords, const std::vector<std::string>& headerNames)
{
    int32_t nVisited = 0;
    for (uint16_t wStatus = DbaFirstRec(hTable); wStatus == kDbaOk; wStatus = DbaNextRec(hTable)) {
        Require(++nVisited <= nRecords, "the walk stays within DbaSize");
        ReadFields(hTable, headerNames);
    }
    const char* pszText = nullptr;
    Require(DbaNextRec(hTable) != kDbaOk, "a finished walk stays finished");
    Require(DbaFldNameGetDataPtr(hTable, "NAME", &pszText) == kDbaNoRecord && *pszText == 0,
            "no text after the last record");
    return nVisited;
}

} // namespace

int FuzzDbfTable(const uint8_t* pData, size_t nSize)
{
    static const ScratchFile s_file;
    if (!s_file.Write(pData, nSize)) return 0;
    uint32_t hTable = 1;
    if (DbaOpen(s_file.Name(), &hTable, kDbaReadOnly) != kDbaOk) {
        Require(hTable == 0, "a refused table has no handle");
        return 0;
    }
    int32_t nRecords = -1;
    DbaSize(hTable, &nRecords);
    Require(nRecords >= 0, "DbaSize counts from 0");
    const std::vector<std::string> headerNames = HeaderFieldNames(pData, nSize);
    int32_t nLive = WalkRecords(hTable, nRecords, headerNames);
    Require(WalkRecords(hTable, nRecords, headerNames) == nLive, "a second walk sees the same records");
    DbaClose(hTable);
    Require(DbaFirstRec(hTable) == kDbaBadHandle, "a closed handle is refused");
    return 0;
}
