// The dBase table reader: dBase III/IV .dbf files read many records at a time, deleted records
// skipped, every field (character, numeric, date, logical, ...) returned as its stored text
// without the blanks that pad it to the field's width; field names match without regard to
// letter case. A malformed file is refused when it is opened (with a trace line saying why) and
// nothing is ever read past the end of a file. Used by the project scan on the loading thread.
#pragma once

#include <cstdint>
#include <string_view>

// Statuses: 0 is success.
constexpr uint16_t kDbaOk = 0;
constexpr uint16_t kDbaCannotOpen = 1; // missing, unreadable, or a name longer than the path limit
constexpr uint16_t kDbaBadFile = 2;    // not a well-formed dBase table
constexpr uint16_t kDbaBadHandle = 3;
constexpr uint16_t kDbaNoRecord = 4;   // no (further) record, or not positioned on one
constexpr uint16_t kDbaNoField = 5;
constexpr uint16_t kDbaBadMode = 6;

constexpr int kDbaReadOnly = 1; // the one open mode

// Opens a table; on success *phTable receives a handle other than 0, else 0.
uint16_t DbaOpen(const char* pszFileName, uint32_t* phTable, int nMode);
// The number of records the file holds, deleted ones included (0 for a bad handle).
void DbaSize(uint32_t hTable, int32_t* pnRecords);
// Positions on the first or the next record that is not deleted.
uint16_t DbaFirstRec(uint32_t hTable);
uint16_t DbaNextRec(uint32_t hTable);
// The NUL-terminated text of a field of the current record; never null ("" on any failure). It
// stays valid until this table is positioned again or closed.
uint16_t DbaFldNameGetDataPtr(uint32_t hTable, const char* pszFieldName, const char** ppszText);
// The number of the table's first field of a name (see DbaFldInfo), or -1 when it has none.
int32_t DbaFldNumber(uint32_t hTable, const char* pszFieldName);
// The text of field nField of the current record, as DbaFldNameGetDataPtr gives it but in place:
// not NUL-terminated, valid until this table is positioned again or closed; empty on any failure.
uint16_t DbaFldGetText(uint32_t hTable, int32_t nField, std::string_view* pText);
// The name, width and dBase type letter ('C' text, 'N' number, ...) of the table's field nField (0
// for the first, in the order of the file); kDbaNoField past the last. The name stays valid until
// the table is closed.
uint16_t DbaFldInfo(uint32_t hTable, int32_t nField, const char** ppszName, int32_t* pnWidth, char* pcType);
void DbaClose(uint32_t hTable);
