// Tag address resolution: a read or write DCB names its tag by OID (and, for an array tag, an
// element range); FindOrCreateOIDvsSymbol turns it into the resolved tag, once per load of the
// unit's symbol tables, and keeps it, valid or not, in the unit's m_aOIDvsSymbols (ascending
// oid). Runs on the channel's connection thread under the channel lock (re-entrant).
#pragma once

#include "ads/Channel.h"
#include "project/ConfigModel.h"

#include <cstdint>
#include <string>
#include <string_view>

struct DCB;
struct SymbolInfo;
class CAdsParseSymbols;

constexpr int kMaxSymbolPath = 255;     // longer paths make the tag invalid
constexpr int kMaxSymbolAddress = 511;  // longer addresses make the tag invalid
constexpr int kMaxMemberPart = 63;      // a member part is compared in its first 63 characters

// One resolved tag; all fields zero when created.
class COIDvsSymbol : public CObject {
public:
    uint32_t valid = 0;          // 1 when the path was found and passed every check
    // The configured address (its first 511 characters), an array tag's colon suffix included. It
    // points into the tag's CVarnekVariable, which outlives every resolved tag: ports close, and
    // release their tags, before the configuration is freed.
    std::string_view szSymbolName;
    uint32_t oid = 0;            // the key; the sort key
    uint32_t group = 0;
    uint32_t offset = 0;
    uint32_t size = 0;           // of an array tag: the whole array
    uint32_t dataType = 0;       // after normalisation
    uint32_t varnekArraySize = 0; // array tags: elements the address asks for
    uint32_t adsArraySize = 0;   // array tags: size / element size
    uint32_t lastResult = 0;     // of the last read or write (the work cycle's)
};

// What a DCB asks for: its key, and for an array tag the element start and count.
struct TagRequest {
    bool bArray = false;
    uint32_t dwStart = 0;  // first requested element (unsigned; "negative" starts are huge)
    uint32_t dwKey = 0;    // the tag's OID
    int32_t nCount = 1;    // requested elements (UnitCount widened with its sign)
};
bool IsArrayUnitType(uint32_t dwUnitType);
TagRequest GetTagRequest(const DCB* pDcb);

// The resolved tag of a DCB, or null: no transport, no tables, an array range beyond
// MaxArraySize or starting before the tag, or no configured tag with that OID.
COIDvsSymbol* FindOrCreateOIDvsSymbol(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb);

// Fills r from a symbol path and returns its valid.
int ResolveSymbolPath(ADSCHANNEL* pChannel, ADSUNIT* pUnit, COIDvsSymbol* r, const char* pszPath);

// How an address resolved; FindOrCreateOIDvsSymbol traces each array refusal with its own line.
enum class AddressOutcome { Resolved, NotFound, ArrayTooBig, ArrayTypeNotSupported, ArrayBiggerThanPlc };
// The driver's resolution of a tag's address against an index, without trace or lock, so that
// tools resolve paths with the same code: a symbol path, or for an array tag a path with its
// colon suffix (strPath is then cut at the colon). r's valid and place as the driver keeps them.
AddressOutcome ResolveTagAddress(const CAdsParseSymbols& index, uint32_t dwMaxArraySize, bool bArrayTag,
                                 std::string& strPath, COIDvsSymbol* r);
// The item a symbol path names, with its data type as the table gives it (not normalised); 1, or
// 0 when the path names none.
// With pstrPlcName, the item's name as the PLC writes it comes out too.
int LocateSymbolPath(const CAdsParseSymbols& index, const char* pszPath, COIDvsSymbol* r,
                     std::string* pstrPlcName = nullptr);
// Resolves the member parts of a path from part nLevel on, below current; 1 or 0.
int ResolveMemberPath(const CAdsParseSymbols& index, const char* pszPath, int nLevel,
                      const SymbolInfo& current, COIDvsSymbol* r, std::string* pstrPlcName = nullptr);
// The PLC's own name of what a tag's address names (MAIN.St.Arr[2] for MAIN.ST.ARR.ARR[2]; an
// array tag's colon suffix left out), as a variable handle is asked for; empty when it names none.
std::string PlcSymbolName(const CAdsParseSymbols& index, std::string_view path);

// 2 for types 2 and 18; 4 for 3, 4 and 19; 1 for 16, 17 and 33; 0 for every other (strings too).
uint32_t AdsTypeElementSize(uint32_t dwDataType);
