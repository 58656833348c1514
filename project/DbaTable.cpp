#include "project/DbaTable.h"

#include "platform/Files.h"
#include "project/FieldText.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace fieldtext;

constexpr size_t kFileHeaderSize = 32;
constexpr size_t kDescriptorSize = 32;
constexpr uint8_t kDescriptorsEnd = 0x0D;
constexpr char kDeletedFlag = '*';

struct DbaField {
    std::string strName;
    size_t nOffset = 0; // from the start of the record, after its deletion flag
    size_t nLength = 0;
    char cType = 'C';    // C text, N number, D date, L logical, ...
    // Kept per field, so texts of several fields of one record can be held at the same time.
    std::string strText; // the text last handed out for the current record
};

struct DbaTable {
    std::unique_ptr<FILE, plat::FileCloser> file;
    std::vector<DbaField> fields;
    uint32_t nHeaderLength = 0;
    uint32_t nRecordLength = 0;
    uint32_t nRecords = 0; // the records the file holds, not more than its header says
    uint32_t nNext = 0;    // the record after the current one
    // Records are read many at a time: nChunkRecords of them from record nChunkFirst, and the
    // file position stands after them.
    std::vector<char> chunk;
    uint32_t nChunkFirst = 0;
    uint32_t nChunkRecords = 0;
    const char* pRecord = nullptr; // the current record, in chunk; null while not positioned
};

// A handle is the slot's index + 1; closed slots are reused.
std::vector<std::unique_ptr<DbaTable>> g_apTables;

// Least significant byte first, for at most 4 bytes: 34 12 (hex) gives 0x1234.
uint32_t ReadLE(const uint8_t* p, int nBytes)
{
    uint32_t dwValue = 0;
    for (int i = nBytes - 1; i >= 0; --i) dwValue = dwValue << 8 | p[i];
    return dwValue;
}

// Null for 0, for a number beyond the list and for a closed slot.
DbaTable* FindTable(uint32_t hTable)
{
    if (hTable == 0 || hTable > g_apTables.size()) return nullptr;
    return g_apTables[hTable - 1].get();
}

// Leaves the file at its start, where ReadHeader expects it; -1 on failure.
int64_t SizeOfOpenFile(FILE* f)
{
    if (fseek(f, 0, SEEK_END) != 0) return -1;
    long nSize = ftell(f);
    return nSize < 0 || fseek(f, 0, SEEK_SET) != 0 ? -1 : nSize;
}

// Character fields wider than 255 bytes keep the high byte of their width where other fields
// keep their decimal count, as common writers do.
size_t FieldWidth(const uint8_t* pDescriptor)
{
    // Bytes 2C 01 (hex) make a character field 300 wide; for another type the width would be 44,
    // and the second byte is ignored.
    return pDescriptor[11] == 'C' ? ReadLE(pDescriptor + 16, 2) : pDescriptor[16];
}

// Reads the header and the field descriptors; returns why the file is refused, or nullptr.
const char* ReadHeader(DbaTable& table, const char* pszFileName, int64_t nFileSize, char* pszWhy, size_t nWhy)
{
    uint8_t abyHead[kFileHeaderSize];
    if (nFileSize < static_cast<int64_t>(kFileHeaderSize) || fread(abyHead, 1, sizeof abyHead, table.file.get()) != sizeof abyHead)
        return "truncated header";
    table.nHeaderLength = ReadLE(abyHead + 8, 2);
    table.nRecordLength = ReadLE(abyHead + 10, 2);
    uint32_t nDeclared = ReadLE(abyHead + 4, 4);
    if (table.nHeaderLength > nFileSize) {
        snprintf(pszWhy, nWhy, "truncated header (%u bytes declared, %lld in the file)", table.nHeaderLength,
                 static_cast<long long>(nFileSize));
        return pszWhy;
    }
    std::vector<uint8_t> descriptors(table.nHeaderLength > kFileHeaderSize ? table.nHeaderLength - kFileHeaderSize : 0);
    if (fread(descriptors.data(), 1, descriptors.size(), table.file.get()) != descriptors.size())
        return "truncated header";
    size_t nFieldBytes = 0;
    for (size_t nPos = 0; nPos < descriptors.size() && descriptors[nPos] != kDescriptorsEnd; nPos += kDescriptorSize) {
        if (nPos + kDescriptorSize > descriptors.size()) return "field descriptors overrun the header";
        const uint8_t* pDescriptor = &descriptors[nPos];
        DbaField field;
        field.strName.assign(reinterpret_cast<const char*>(pDescriptor), strnlen(reinterpret_cast<const char*>(pDescriptor), 11));
        field.nOffset = nFieldBytes;
        field.nLength = FieldWidth(pDescriptor);
        field.cType = static_cast<char>(pDescriptor[11]);
        nFieldBytes += field.nLength;
        table.fields.push_back(std::move(field));
    }
    if (table.fields.empty()) return "no fields";
    if (table.nRecordLength != nFieldBytes + 1) {
        snprintf(pszWhy, nWhy, "record length %u disagrees with the fields (%zu)", table.nRecordLength, nFieldBytes + 1);
        return pszWhy;
    }
    // A count larger than the file holds: read what is there.
    uint64_t nHeld = static_cast<uint64_t>(nFileSize - table.nHeaderLength) / table.nRecordLength;
    table.nRecords = nHeld < nDeclared ? static_cast<uint32_t>(nHeld) : nDeclared;
    if (nHeld < nDeclared)
        Trace(nullptr, kTrcScan | kTrcError, nullptr, 0, "DbaOpen: %s: the header claims %u records, the file holds %u",
              pszFileName, nDeclared, table.nRecords);
    return nullptr;
}

// The length of a field's text: up to a NUL, without the blanks that pad it. Wide fields are
// mostly padding, so the blanks are passed over eight at a time.
size_t TextLength(const char* pData, size_t nWidth)
{
    static constexpr char kBlanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    // "PUMP" in a field 20 wide goes from 20 to 12 to 4 in blocks of eight; the last loop removes
    // the fewer than eight blanks that can remain.
    size_t nLength = strnlen(pData, nWidth);
    while (nLength >= sizeof kBlanks && memcmp(pData + nLength - sizeof kBlanks, kBlanks, sizeof kBlanks) == 0)
        nLength -= sizeof kBlanks;
    while (nLength > 0 && pData[nLength - 1] == ' ') --nLength;
    return nLength;
}

// Takes the first free slot, so the handle of a closed table may soon stand for another one.
// Adding 1 keeps 0 free to mean no table.
uint32_t AddTable(std::unique_ptr<DbaTable> pTable)
{
    for (size_t i = 0; i < g_apTables.size(); ++i) {
        if (!g_apTables[i]) {
            g_apTables[i] = std::move(pTable);
            return static_cast<uint32_t>(i + 1);
        }
    }
    g_apTables.push_back(std::move(pTable));
    return static_cast<uint32_t>(g_apTables.size());
}

// A read of a few hundred kilobytes costs about what a read of one record costs; the chunk stays
// in the processor's cache while its records are handled.
constexpr size_t kChunkBytes = 256 * 1024;

// Reads the records that follow the chunk into it; false when none could be read.
bool ReadChunk(DbaTable& table)
{
    const uint32_t nFirst = table.nChunkFirst + table.nChunkRecords;
    const uint32_t nWanted = std::min<uint32_t>(table.nRecords - nFirst, std::max<uint32_t>(1, kChunkBytes / table.nRecordLength));
    table.chunk.resize(size_t(nWanted) * table.nRecordLength);
    const auto nRead = static_cast<uint32_t>(fread(table.chunk.data(), table.nRecordLength, nWanted, table.file.get()));
    table.nChunkFirst = nFirst;
    table.nChunkRecords = nRead;
    if (nRead < nWanted) table.nRecords = nFirst + nRead; // the file became shorter while open
    return nRead > 0;
}

// Moves on from the current record to the next one that is not deleted.
uint16_t PositionOnLiveRecord(DbaTable& table)
{
    table.pRecord = nullptr;
    while (table.nNext < table.nRecords) {
        if (table.nNext >= table.nChunkFirst + table.nChunkRecords && !ReadChunk(table)) break;
        const char* pRecord = table.chunk.data() + size_t(table.nNext - table.nChunkFirst) * table.nRecordLength;
        ++table.nNext;
        if (*pRecord != kDeletedFlag) {
            table.pRecord = pRecord;
            return kDbaOk;
        }
    }
    return kDbaNoRecord;
}

int32_t FieldNumber(const DbaTable& table, std::string_view name)
{
    for (size_t i = 0; i < table.fields.size(); ++i)
        if (EqualNoCase(table.fields[i].strName, name)) return static_cast<int32_t>(i);
    return -1;
}

std::string_view FieldText(const DbaTable& table, const DbaField& field)
{
    const char* pData = table.pRecord + 1 + field.nOffset;
    return std::string_view(pData, TextLength(pData, field.nLength));
}

} // namespace

uint16_t DbaOpen(const char* pszFileName, uint32_t* phTable, int nMode)
{
    *phTable = 0;
    if (nMode != kDbaReadOnly) return kDbaBadMode;
    if (!pszFileName) return kDbaCannotOpen;
    if (strlen(pszFileName) >= static_cast<size_t>(plat::kMaxPath)) { // refused rather than cut
        Trace(nullptr, kTrcScan | kTrcError, nullptr, 0, "DbaOpen: file name longer than %d characters: %s",
              plat::kMaxPath - 1, pszFileName);
        return kDbaCannotOpen;
    }
    auto pTable = std::make_unique<DbaTable>();
    pTable->file.reset(plat::OpenFile(pszFileName, "rb"));
    if (!pTable->file) return kDbaCannotOpen;
    // Must outlive the trace below, as the reason returned by ReadHeader may point into it.
    char szWhy[128];
    int64_t nFileSize = SizeOfOpenFile(pTable->file.get());
    const char* pszWhy = nFileSize < 0 ? "its size cannot be read" : ReadHeader(*pTable, pszFileName, nFileSize, szWhy, sizeof szWhy);
    // The table is not in the list yet, so returning here destroys it together with its open file.
    if (pszWhy) {
        Trace(nullptr, kTrcScan | kTrcError, nullptr, 0, "DbaOpen: %s: %s", pszFileName, pszWhy);
        return kDbaBadFile;
    }
    *phTable = AddTable(std::move(pTable));
    return kDbaOk;
}

void DbaSize(uint32_t hTable, int32_t* pnRecords)
{
    DbaTable* pTable = FindTable(hTable);
    *pnRecords = pTable ? static_cast<int32_t>(pTable->nRecords > INT32_MAX ? INT32_MAX : pTable->nRecords) : 0;
}

uint16_t DbaFirstRec(uint32_t hTable)
{
    DbaTable* pTable = FindTable(hTable);
    if (!pTable) return kDbaBadHandle;
    pTable->pRecord = nullptr;
    pTable->nNext = 0;
    // A chunk that begins with the first record serves again (tables are read again from the start
    // for every include entry); else the reading starts over.
    if (pTable->nChunkFirst != 0 || pTable->nChunkRecords == 0) {
        pTable->nChunkFirst = 0;
        pTable->nChunkRecords = 0;
        if (fseek(pTable->file.get(), static_cast<long>(pTable->nHeaderLength), SEEK_SET) != 0) return kDbaNoRecord;
    }
    return PositionOnLiveRecord(*pTable);
}

uint16_t DbaNextRec(uint32_t hTable)
{
    DbaTable* pTable = FindTable(hTable);
    if (!pTable) return kDbaBadHandle;
    return pTable->pRecord ? PositionOnLiveRecord(*pTable) : kDbaNoRecord;
}

uint16_t DbaFldNameGetDataPtr(uint32_t hTable, const char* pszFieldName, const char** ppszText)
{
    *ppszText = "";
    DbaTable* pTable = FindTable(hTable);
    if (!pTable) return kDbaBadHandle;
    if (!pTable->pRecord) return kDbaNoRecord;
    const int32_t nField = FieldNumber(*pTable, pszFieldName);
    if (nField < 0) return kDbaNoField;
    DbaField& field = pTable->fields[static_cast<size_t>(nField)];
    field.strText.assign(FieldText(*pTable, field));
    *ppszText = field.strText.c_str();
    return kDbaOk;
}

int32_t DbaFldNumber(uint32_t hTable, const char* pszFieldName)
{
    const DbaTable* pTable = FindTable(hTable);
    return pTable ? FieldNumber(*pTable, pszFieldName) : -1;
}

uint16_t DbaFldGetText(uint32_t hTable, int32_t nField, std::string_view* pText)
{
    *pText = {};
    const DbaTable* pTable = FindTable(hTable);
    if (!pTable) return kDbaBadHandle;
    if (!pTable->pRecord) return kDbaNoRecord;
    if (nField < 0 || static_cast<size_t>(nField) >= pTable->fields.size()) return kDbaNoField;
    *pText = FieldText(*pTable, pTable->fields[static_cast<size_t>(nField)]);
    return kDbaOk;
}

uint16_t DbaFldInfo(uint32_t hTable, int32_t nField, const char** ppszName, int32_t* pnWidth, char* pcType)
{
    *ppszName = "";
    *pnWidth = 0;
    *pcType = '\0';
    DbaTable* pTable = FindTable(hTable);
    if (!pTable) return kDbaBadHandle;
    if (nField < 0 || static_cast<size_t>(nField) >= pTable->fields.size()) return kDbaNoField;
    const DbaField& field = pTable->fields[static_cast<size_t>(nField)];
    *ppszName = field.strName.c_str();
    *pnWidth = static_cast<int32_t>(field.nLength);
    *pcType = field.cType;
    return kDbaOk;
}

void DbaClose(uint32_t hTable)
{
    // The slot is emptied but stays in the list, so the handles of other tables keep their
    // meaning. A bad or already closed handle has no effect.
    if (FindTable(hTable)) g_apTables[hTable - 1].reset();
}
