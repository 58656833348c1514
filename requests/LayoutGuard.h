// What the work cycle knows of a unit's PLC program beyond its tables: the layout identity the
// tables were loaded at, the guard's items that every guarded read carries, the check that reads
// them, and the variable handles through which guarded writes go. One UnitGuard per unit record,
// owned by the channel (OpenChannel makes them, CloseChannel frees them); used on the channel's
// connection thread only, so it needs no lock of its own.
#pragma once

#include "ads/Channel.h"
#include "requests/KeptHandles.h"
#include "symbols/SymbolTables.h"

#include <cstdint>

// What tells one program layout from another: a change of any field can move a variable. The
// symbol version counts downloads; the online-change counter counts online changes, which keep
// the version; the compile time tells two programs apart when a restarted PLC's counters alias;
// the upload information changes with the tables' counts and sizes.
struct LayoutIdentity {
    int32_t nVersion = -1;
    bool bOnlineChanges = false, bAppTimestamp = false, bUpload = false; // which fields were read
    uint64_t qwOnlineChanges = 0;
    uint64_t qwAppTimestamp = 0;
    UploadInfo upload{};
};

// One item of the guard, read in the same sum read as the values it guards.
enum GuardItemKind { kGuardVersion, kGuardOnlineChanges, kGuardAppTimestamp, kGuardItemKinds };
struct GuardItem {
    uint32_t dwGroup = 0, dwOffset = 0, dwSize = 0;
    bool bPublished = false; // the PLC has it (the version always)
    int nRefusals = 0;       // consecutive checks that got an error for it
};

// How guarded writes are made: through variable handles; where the PLC refuses those, checked
// before and after in one sum read-write; where it refuses that too, as plain writes.
enum class WriteWay { Handles, CheckedSum, Plain };

struct UnitGuard {
    GuardItem aItems[kGuardItemKinds];
    LayoutIdentity loaded;             // read right after the tables in use were loaded
    bool bInDoubt = false;             // a request failed as when the connection goes
    WriteWay eWriteWay = WriteWay::Handles;
    CKeptHandles handles;
};

constexpr int kGuardRefusalLimit = 3; // consecutive refused checks: the item is not offered

UnitGuard* NewUnitGuards(int nUnits);
void DeleteUnitGuards(ADSCHANNEL* pChannel);
UnitGuard& GuardOf(ADSCHANNEL* pChannel, ADSUNIT* pUnit);

// The items that go into guarded reads now: published and not refused kGuardRefusalLimit times.
bool IsItemOffered(const GuardItem& item);

// After a table load: finds the _AppInfo members in the new tables (a trace line says what is not
// seen without them), and gives every item and the handles a fresh start.
void TakeGuardItemsFromTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit);
// An item answered with an error counts against it; the kGuardRefusalLimit-th time in a row
// leaves it out of the guard until the next load or reconnect. Each time is traced.
void CountRefusal(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nKind, uint32_t dwResult);
// The offered items were answered: their counts begin again.
void NoteItemsAnswered(UnitGuard& guard);
// A reconnect tries every refused item again.
void ForgiveRefusals(UnitGuard& guard);

// Reads the layout identity: the offered items and, with bUpload, the upload information, in one
// sum read; without the guard, the version alone in one plain read. An item refused in a sum
// read counts against it (traced), the version then comes from a plain read. ADS result; 0 with
// id filled.
uint32_t ReadLayoutIdentity(ADSCHANNEL* pChannel, ADSUNIT* pUnit, bool bUpload, LayoutIdentity& id);
// Before a unit's first load its tables do not yet say where _AppInfo is: its counter and
// timestamp are read through handles by name into id, so that the identity read after the load
// can be compared with them too. A member that cannot be read is left out of id.
void ReadAppInfoByName(ADSCHANNEL* pChannel, ADSUNIT* pUnit, LayoutIdentity& id);
// Empty when id shows the layout the tables in use were loaded at, else the field that differs.
const char* LayoutDifference(const ADSUNIT* pUnit, const UnitGuard& guard, const LayoutIdentity& id);
// The field that differs between two readings of the identity, among those both carry; empty when
// none does (a load compares what it began at with what it reads after).
const char* IdentityChange(const LayoutIdentity& before, const LayoutIdentity& after);

// The guard's items behind a sum read's own: the request table entries (12 bytes each) and the
// response bytes they take.
uint32_t PutGuardItems(const UnitGuard& guard, uint8_t* pTable, uint32_t& dwItems);
uint32_t GuardResponseBytes(const UnitGuard& guard);
// The guard's items in a sum command's answer: their result words (dwResultStride apart) and
// their data. kAdsOk when each was read and shows the loaded layout, else the first failed
// item's error (its kind in pnFailedKind), or kLayoutMoved when one shows another layout.
constexpr uint32_t kLayoutMoved = 0xFFFFFFFF;
uint32_t JudgeGuardItems(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const uint8_t* pResults, uint32_t dwResultStride,
                         const uint8_t* pData, int* pnFailedKind = nullptr);

// Gives every handle of the unit back to the PLC, in sum writes (before its tables reload).
void ReleaseTagHandles(ADSCHANNEL* pChannel, ADSUNIT* pUnit);
