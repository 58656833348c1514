// Index construction, child listing, element lookup, tag resolution and conversion over arbitrary
// table bytes and paths. Input: a 16-bit length and that many symbol-table bytes, a 16-bit length
// and that many data-type bytes, then paths separated by newlines. The index is the loaders' own
// form: it reads the unit's blocks in place, each block exactly as long as its table, so that a
// read past a table's end shows under AddressSanitizer. Besides running clean under the
// sanitizers, the maps must agree with the scans, a computed element with the listing, and
// every child listed must lie inside its parent.
#include "tests/symbols/SymbolSeams.h"

#include "ads/Channel.h"
#include "hostif/HostAbi.h"
#include "project/ConfigModel.h"
#include "symbols/Convert.h"
#include "symbols/SymbolIndex.h"
#include "symbols/SymbolUpload.h"
#include "symbols/TagResolve.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Caps the loops whose counts come from the input, so that a table claiming a huge count can't
// stall a run.
constexpr uint32_t kListLimit = 64;

struct Input {
    const uint8_t* p;
    size_t nLeft;

    // Takes a length, low byte first, and that many bytes, cut to what is left: 05 00 41 42 yields
    // the two bytes 41 42. With fewer than two bytes left the block is empty and a single byte
    // stays for the next reader.
    std::vector<uint8_t> Block()
    {
        size_t n = 0;
        if (nLeft >= 2) {
            n = size_t(p[0] | (p[1] << 8));
            p += 2;
            nLeft -= 2;
        }
        n = std::min(n, nLeft);
        std::vector<uint8_t> v(p, p + n);
        p += n;
        nLeft -= n;
        return v;
    }
};

void Check(bool bHolds)
{
    if (!bHolds)
        std::abort();
}

bool LiesInside(const SymbolInfo& parent, const SymbolInfo& child)
{
    return uint64_t(uint32_t(child.offset - parent.offset)) + child.size <= parent.size;
}

// A child that lies outside its parent is not listed. The element or member found by name is the
// first child of that name in the listing, unless an earlier child, not listed, may bear it.
void CheckChildren(const CAdsParseSymbols& index, const SymbolInfo& parent)
{
    uint32_t nCount = std::min(index.GetTypeChildCount(parent.typeName.c_str()), kListLimit);
    std::vector<SymbolInfo> listed(nCount);
    std::vector<bool> bListed(nCount);
    for (uint32_t j = 0; j < nCount; ++j) {
        bListed[j] = index.GetChild(parent, j, listed[j]) == 1;
        if (!bListed[j])
            continue;
        Check(LiesInside(parent, listed[j]));
        SymbolInfo found;
        int nFound = index.FindChild(parent, listed[j].name, found);
        uint32_t nFirst = 0;
        while (!bListed[nFirst] || !EqualNoCase(listed[nFirst].name, listed[j].name)) ++nFirst;
        bool bUnlistedBefore = std::find(bListed.begin(), bListed.begin() + j, false) != bListed.begin() + j;
        Check(nFound == 1 ? found.offset == listed[nFirst].offset && found.size == listed[nFirst].size : bUnlistedBefore);
    }
}

void Exercise(const CAdsParseSymbols& index)
{
    for (uint32_t i = 0; i < std::min(index.GetSymbolCount(), kListLimit); ++i) {
        SymbolInfo info;
        Check(index.GetSymbolInfo(i, info) == 1);
        Check(index.FindSymbol(info.name) == index.FindSymbolLinear(info.name));
        // The result is dropped; the call is made for the memory it reads.
        index.GetSymbolComment(i);
        CheckChildren(index, info);
    }
    for (uint32_t i = 0; i < std::min(index.GetDataTypeCount(), kListLimit); ++i) {
        const DataTypeEntry* p = index.GetDataTypeEntry(i);
        index.GetChildCount(p);
        for (uint32_t k = 0; k < std::min<uint32_t>(p->subItemCount, kListLimit); ++k)
            Check(index.GetSubItem(p, k) != nullptr);
    }
}

// A heap block of exactly the table's length, released with the unit's tables.
uint8_t* ExactBlock(const std::vector<uint8_t>& table)
{
    auto* p = new uint8_t[table.size()];
    std::copy(table.begin(), table.end(), p);
    return p;
}

// What tag resolution needs around the index: a channel, its unit and the configured variables.
// The map holds raw pointers, so the destructor deletes the variables itself, after the symbol
// tables are released.
struct Unit {
    std::unique_ptr<ADSCHANNEL> channel = std::make_unique<ADSCHANNEL>();
    std::unique_ptr<ADSUNIT> unit = std::make_unique<ADSUNIT>();
    CUnit configured{1};
    CVariableMap variables;

    Unit()
    {
        channel->tcp = 1;
        channel->MaxArraySize = 128;
        unit->configuredUnit = &configured;
        configured.m_pVariables = &variables;
    }
    ~Unit()
    {
        ReleaseSymbolTables(channel.get(), unit.get());
        for (auto& [strName, pVariable] : variables) delete pVariable;
    }
};

// Turns each path into a variable, resolves it through a DCB as a read or write would, and
// converts its value in both directions.
void Resolve(Unit& u, const std::vector<std::string>& paths)
{
    for (uint32_t i = 0; i < paths.size(); ++i) {
        std::string strName = "T" + std::to_string(i);
        // OIDs lie 16 apart, which leaves room for the element offsets added to the address below.
        u.variables[strName] = new CVarnekVariable(strName, paths[i], i * 16);
    }
    // Runs once all variables are in the map and before the first DCB is resolved.
    u.configured.IndexVariablesByOID();
    uint8_t abData[kDcbDataBlockSize];
    for (uint32_t i = 0; i < paths.size(); ++i) {
        Check(u.unit->symbolIndex->FindSymbol(paths[i]) == u.unit->symbolIndex->FindSymbolLinear(paths[i]));
        DCB dcb{};
        bool bArray = i % 2 == 1;
        // Odd paths are addressed as arrays, even ones as single tags. Path 5 gets type
        // 0x41000050, address 82 (80 + 5 % 3) and count 2; path 4 gets type 0x01000000, address 64
        // and count 1.
        dcb.UnitType = bArray ? 0x41000000 | (i * 16) : 0x01000000;
        dcb.UnitAddress = i * 16 + (bArray ? i % 3 : 0);
        dcb.UnitCount = int16_t(1 + i % 4);
        dcb.Data = abData;
        COIDvsSymbol* r = FindOrCreateOIDvsSymbol(u.channel.get(), u.unit.get(), &dcb);
        if (!r || !r->valid || r->size > 4096)
            continue;
        // Exactly the resolved size, so that the sanitizers catch a conversion that goes past the
        // tag's bytes.
        std::vector<uint8_t> plc(r->size);
        for (int8_t nRaw : {0, 1, 2, 4, 7, 8}) {
            std::memset(abData, int(i), sizeof abData);
            dcb.RawType = nRaw;
            // Lets the input steer the length through the path: 10 characters give 70. Beyond 4681
            // characters the product no longer fits 16 bits and can turn negative.
            dcb.DataLength = int16_t(paths[i].size() * 7);
            // The data block is refilled for each raw type, but the PLC bytes are not: the
            // conversion back reads what this one left there.
            ConvertTagValue(u.channel.get(), u.unit.get(), &dcb, r, plc.data(), kConvertToPlc);
            ConvertTagValue(u.channel.get(), u.unit.get(), &dcb, r, plc.data(), kConvertFromPlc);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    Input in{pData, nSize};
    std::vector<uint8_t> symbols = in.Block();
    std::vector<uint8_t> dataTypes = in.Block();
    std::vector<std::string> paths;
    std::string strRest(reinterpret_cast<const char*>(in.p), in.nLeft);
    for (size_t nAt = 0; nAt <= strRest.size() && paths.size() < 32;) {
        size_t nEnd = std::min(strRest.find('\n', nAt), strRest.size());
        paths.push_back(strRest.substr(nAt, nEnd - nAt).c_str());
        nAt = nEnd + 1;
    }

    Unit u;
    u.unit->symbolTable = ExactBlock(symbols);
    u.unit->symbolSize = uint32_t(symbols.size());
    u.unit->dataTypeTable = ExactBlock(dataTypes);
    u.unit->dataTypeSize = uint32_t(dataTypes.size());
    int bAccepted = 0;
    u.unit->symbolIndex = new CAdsParseSymbols(CAdsParseSymbols::InPlace{}, u.unit->symbolTable, u.unit->symbolSize,
                                               u.unit->dataTypeTable, u.unit->dataTypeSize, bAccepted);
    Check(bAccepted || u.unit->symbolIndex->GetSymbolCount() + u.unit->symbolIndex->GetDataTypeCount() == 0);
    Exercise(*u.unit->symbolIndex);
    Resolve(u, paths);
    symtest::g_seams.Clear();
    return 0;
}
