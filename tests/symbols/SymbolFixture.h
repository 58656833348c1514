// A channel, one unit record and its configured unit, with the sample PLC program most symbol
// tests resolve against.
#pragma once

#include "tests/symbols/SymbolSeams.h"
#include "tests/symbols/TableBuilder.h"

#include "ads/Channel.h"
#include "hostif/HostAbi.h"
#include "project/ConfigModel.h"
#include "symbols/SymbolIndex.h"
#include "symbols/SymbolUpload.h"
#include "symbols/TagResolve.h"

#include <cstring>
#include <memory>

namespace symtest {

constexpr uint32_t kGroup = 0x4020;

// The sample program: structures, nested structures, arrays of structures, multi-dimensional and
// negative-bound arrays, strings, a 64-bit type and small structures. The data-type table is
// sorted by name except where a test says otherwise.
inline Tables SampleProgram()
{
    // Offsets and sizes below are in bytes. A symbol's typeName is what links it to an entry of
    // the data-type table, so the two spellings must match exactly, blanks and case included.
    Tables t;
    auto sym = [&](const char* name, uint32_t offset, uint32_t size, uint32_t dataType, const char* typeName) {
        Symbol s;
        s.name = name;
        s.offset = offset;
        s.size = size;
        s.dataType = dataType;
        s.typeName = typeName;
        t.Add(s);
    };
    sym("MAIN.Counter", 0, 2, kAdsTypeInt16, "INT");
    sym("MAIN.st", 100, 4, 65, "ST_A");
    // Two bytes for each of 3 x 3 elements gives 18. Index [1,2] is element 1*3 + (2-1) = 4, which
    // puts it at offset 200 + 8 = 208.
    sym("MAIN.Grid", 200, 18, kAdsTypeInt16, "ARRAY [0..2,1..3] OF INT");
    sym("MAIN.Values", 300, 20, kAdsTypeInt16, "ARRAY [0..9] OF INT");
    sym("MAIN.Recipes", 400, 24, 65, "ARRAY [1..3] OF ST_RECIPE");
    sym("MAIN.Neg", 500, 10, kAdsTypeInt16, "ARRAY [-2..2] OF INT");
    // STRING(80) takes 81 bytes with its terminating zero, so four of them take 324.
    sym("MAIN.Strs", 600, 324, kAdsTypeString, "ARRAY [0..3] OF STRING(80)");
    sym("MAIN.Big", 1000, 8, 5, "LREAL");
    sym("MAIN.Two", 1010, 2, 65, "ST_TWO");
    sym("MAIN.Four", 1020, 4, 65, "ST_FOUR");
    sym("MAIN.Small", 1030, 1, kAdsTypeInt8, "SINT");
    sym("MAIN.Line", 1100, 10, 65, "ST_LINE");
    sym("MAIN.Motor", 1200, 16, 65, "ST_MOTOR");
    sym("GVL.Text", 1300, 81, kAdsTypeString, "STRING(80)");
    sym("MAIN.Big8", 1400, 8, 65, "ST_EIGHT");
    // The three dimensions hold 2, 3 and 4 elements, so 24 INTs take 48 bytes.
    sym("MAIN.Grid3", 1500, 48, kAdsTypeInt16, "ARRAY [1..2,0..2,-1..2] OF INT");

    // Each pair is a lower bound and an element count, not an upper bound: -2..2 becomes {-2, 5}.
    // A new type belongs at its sorted place by character code, where '-' comes before the digits
    // and ',' before ']'.
    t.Add(Array("ARRAY [-2..2] OF INT", "INT", kAdsTypeInt16, 10, {{-2, 5}}));
    t.Add(Array("ARRAY [0..2,1..3] OF INT", "INT", kAdsTypeInt16, 18, {{0, 3}, {1, 3}}));
    t.Add(Array("ARRAY [0..3] OF STRING(80)", "STRING(80)", kAdsTypeString, 324, {{0, 4}}));
    t.Add(Array("ARRAY [0..9] OF INT", "INT", kAdsTypeInt16, 20, {{0, 10}}));
    t.Add(Array("ARRAY [1..2,0..2,-1..2] OF INT", "INT", kAdsTypeInt16, 48, {{1, 2}, {0, 3}, {-1, 4}}));
    t.Add(Array("ARRAY [1..2] OF BYTE", "BYTE", kAdsTypeUInt8, 2, {{1, 2}}));
    t.Add(Array("ARRAY [1..3] OF ST_RECIPE", "ST_RECIPE", 65, 24, {{1, 3}}));
    t.Add(Array("ARRAY [1..5] OF INT", "INT", kAdsTypeInt16, 10, {{1, 5}}));
    t.Add(Struct("ST_A", 4, {Member("X", "INT", kAdsTypeInt16, 0, 2), Member("ARR", "ARRAY [1..2] OF BYTE", kAdsTypeUInt8, 2, 2)}));
    t.Add(Struct("ST_EIGHT", 8, {Member("A", "DINT", kAdsTypeInt32, 0, 4), Member("B", "DINT", kAdsTypeInt32, 4, 4)}));
    t.Add(Struct("ST_FOUR", 4, {Member("A", "INT", kAdsTypeInt16, 0, 2), Member("B", "INT", kAdsTypeInt16, 2, 2)}));
    t.Add(Struct("ST_LINE", 10, {Member("STATIONS", "ARRAY [1..5] OF INT", kAdsTypeInt16, 0, 10)}));
    // On fills one byte and Speed starts at 4, so bytes 1 to 3 belong to no member. Pos is itself
    // a structure, which gives paths two levels deep such as Pos.X at 8 and Pos.Y at 12 within the
    // motor.
    t.Add(Struct("ST_MOTOR", 16, {Member("On", "BOOL", kAdsTypeBit, 0, 1), Member("Speed", "REAL", kAdsTypeReal32, 4, 4), Member("Pos", "ST_POS", 65, 8, 8)}));
    t.Add(Struct("ST_POS", 8, {Member("X", "DINT", kAdsTypeInt32, 0, 4), Member("Y", "DINT", kAdsTypeInt32, 4, 4)}));
    t.Add(Struct("ST_RECIPE", 8, {Member("Temp", "REAL", kAdsTypeReal32, 0, 4), Member("Time", "DINT", kAdsTypeInt32, 4, 4)}));
    t.Add(Struct("ST_TWO", 2, {Member("A", "BYTE", kAdsTypeUInt8, 0, 1), Member("B", "BYTE", kAdsTypeUInt8, 1, 1)}));
    return t;
}

// Owns the channel, the unit record, the configured unit and its variables for one test. A test
// first fills the unit, through Index or a loader, then adds tags with AddTag and resolves them
// with Request.
struct UnitFixture {
    std::unique_ptr<ADSCHANNEL> channel = std::make_unique<ADSCHANNEL>();
    std::unique_ptr<ADSUNIT> unit = std::make_unique<ADSUNIT>();
    CUnit configured{1};
    CVariableMap variables;

    UnitFixture()
    {
        // The recorder is global, so lines and scripted answers from an earlier test would
        // otherwise leak into this one.
        g_seams.Clear();
        // With tcp at 0 the loaders return at once and count nothing, so this has to be set for an
        // upload to happen.
        channel->tcp = 1;
        channel->MaxArraySize = 128;
        std::strcpy(channel->portName, "PORT1");
        unit->configuredUnit = &configured;
        unit->symbolVersion = 7;
        // Net id and port together name the cache file, 5.12.34.56.1.1_851.adr, while the device
        // name below names the text dumps.
        unit->targetNetId = AmsNetId{{5, 12, 34, 56, 1, 1}};
        unit->targetPort = 851;
        std::strcpy(unit->szIoDeviceName, "PLC1");
        configured.m_pVariables = &variables;
    }
    ~UnitFixture()
    {
        // Runs in the destructor's body because the channel and the unit are still alive there;
        // the members are destroyed only afterwards.
        ReleaseSymbolTables(channel.get(), unit.get());
        for (auto& [strName, pVariable] : variables) delete pVariable;
    }

    // Indexes tables directly, as a loader would after they arrived.
    bool Index(const Tables& t)
    {
        int bAccepted = 0;
        // The unit gets the index even when the tables are refused, so the return value is what
        // tells a test whether its entries can be used.
        unit->symbolIndex = new CAdsParseSymbols(t.symbols.data(), uint32_t(t.symbols.size()), t.dataTypes.data(),
                                                 uint32_t(t.dataTypes.size()), bAccepted);
        return bAccepted == 1;
    }

    void AddTag(const std::string& strAddress, uint32_t dwOid)
    {
        // The map's size keeps names distinct when one OID is added twice: two tags with OID 4 on
        // an empty map become TAG4_0 and TAG4_1.
        std::string strName = "TAG" + std::to_string(dwOid) + "_" + std::to_string(variables.size());
        variables[strName] = new CVarnekVariable(strName, strAddress, dwOid);
        // The lookup by OID is built from the map, so it is rebuilt after the insertion for
        // Request to see the new tag.
        configured.IndexVariablesByOID();
    }

    COIDvsSymbol* Request(uint32_t dwOid, uint32_t dwUnitType = 0x01000000, int16_t nCount = 1, uint32_t dwStart = 0)
    {
        DCB dcb{};
        // An array DCB carries the tag's own element number in its unit type.
        dcb.UnitType = IsArrayUnitType(dwUnitType) ? dwUnitType | (dwOid & 0x003FFFFF) : dwUnitType;
        // The address moves with the start while an array's unit type keeps the tag's own number:
        // OID 100 with start 3 asks for address 103, and the low 22 bits of the unit type still
        // hold 100.
        dcb.UnitAddress = dwOid + dwStart;
        dcb.UnitCount = nCount;
        return FindOrCreateOIDvsSymbol(channel.get(), unit.get(), &dcb);
    }
};

} // namespace symtest
