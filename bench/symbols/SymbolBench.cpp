// Resolves 20000 tags against a PLC program of 200000 symbols (plain variables, structures and
// arrays, names in mixed case, addresses upper case) and prints the times: index construction,
// resolution in ascending and in random OID order (best and median of several rounds, each from
// freshly loaded tables), and the linear scans the maps replace.
// Usage: symbols_bench [--full]   (--full times the linear scans for every tag, not a sample)
#include "bench/BenchTiming.h"
#include "bench/common/LargeProgram.h"
#include "tests/symbols/SymbolFixture.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <random>

using namespace bench;
using namespace symtest;

namespace {

constexpr int kSymbols = bench::kLargeSymbols;
constexpr int kTags = bench::kLargeTags;
constexpr int kLinearSample = 500;
constexpr int kRounds = 5;

using bench::LargeSymbolKind;
using bench::LargeSymbolName;
using bench::Upper;

Tables BigProgram()
{
    Tables t;
    for (int i = 0; i < kSymbols; ++i) {
        Symbol s;
        s.name = LargeSymbolName(i);
        s.offset = uint32_t(i) * 200;
        switch (LargeSymbolKind(i)) {
        case 'S': s.size = 16; s.dataType = 65; s.typeName = "ST_MOTOR"; break;
        case 'A': s.size = 200; s.typeName = "ARRAY [0..99] OF INT"; break;
        default: s.size = 4; s.dataType = kAdsTypeReal32; s.typeName = "REAL"; break;
        }
        t.Add(s);
    }
    t.Add(Array("ARRAY [0..99] OF INT", "INT", kAdsTypeInt16, 200, {{0, 100}}));
    t.Add(Struct("ST_MOTOR", 16, {Member("On", "BOOL", kAdsTypeBit, 0, 1), Member("Speed", "REAL", kAdsTypeReal32, 4, 4),
                                  Member("Pos", "ARRAY [0..99] OF INT", kAdsTypeInt16, 8, 8)}));
    return t;
}

struct Bench : UnitFixture {
    std::vector<bool> arrayTags;

    explicit Bench(const Tables& t)
    {
        g_seams.bRecordTraces = false;
        for (int k = 0; k < kTags; ++k) {
            bool bArray;
            std::string strAddress = bench::LargeTagAddress(k, bArray);
            std::string strName = "TAG" + std::to_string(k);
            variables[strName] = new CVarnekVariable(strName, strAddress, uint32_t(k) * 8);
            arrayTags.push_back(bArray);
        }
        configured.IndexVariablesByOID();
        (void)t;
    }
    // Resolves every tag once, in the given order of tag numbers; returns the valid count.
    int ResolveAll(const std::vector<int>& order)
    {
        int nValid = 0;
        for (int k : order) {
            COIDvsSymbol* r = Request(uint32_t(k) * 8, arrayTags[size_t(k)] ? 0x41000000 : 0x01000000, 1);
            nValid += r && r->valid;
        }
        return nValid;
    }
};

} // namespace

int main(int argc, char** argv)
{
    bool bFull = argc > 1 && std::string(argv[1]) == "--full";
    Tables t = BigProgram();
    Bench bench(t);
    std::printf("symbol table: %d symbols, %zu bytes; %d tags\n", kSymbols, t.symbols.size(), kTags);

    auto t0 = Clock::now();
    bool bAccepted = bench.Index(t);
    std::printf("index construction (copy, checks, name map): %8.2f ms%s\n", MsSince(t0), bAccepted ? "" : "  REJECTED");
    // The loaders' form: over the unit's blocks in place, as after an upload or a file load.
    std::vector<double> inPlace;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        int bInPlace = 0;
        t0 = Clock::now();
        CAdsParseSymbols index(CAdsParseSymbols::InPlace{uint32_t(kSymbols)}, t.symbols.data(), uint32_t(t.symbols.size()), t.dataTypes.data(),
                               uint32_t(t.dataTypes.size()), bInPlace);
        inPlace.push_back(MsSince(t0));
        bAccepted = bAccepted && bInPlace;
    }
    std::printf("index construction in place (checks, name map), the loaders' form: best %.2f ms, median %.2f ms%s\n",
                Best(inPlace), Median(inPlace), bAccepted ? "" : "  REJECTED");

    std::vector<int> ascending(kTags);
    for (int k = 0; k < kTags; ++k) ascending[size_t(k)] = k;
    std::vector<int> shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));

    // Each order several times from freshly loaded tables: the machine may be shared, so the
    // best and the median round say more than one.
    for (auto [pszOrder, pOrder] : {std::pair{"ascending OIDs", &ascending}, std::pair{"random OIDs", &shuffled}}) {
        std::vector<double> wall, processor, found;
        int nValid = 0;
        for (int nRound = 0; nRound < kRounds; ++nRound) {
            ReleaseSymbolTables(bench.channel.get(), bench.unit.get());
            bench.Index(t);
            t0 = Clock::now();
            std::clock_t c0 = std::clock();
            nValid = bench.ResolveAll(*pOrder);
            wall.push_back(MsSince(t0));
            processor.push_back(CpuMsSince(c0));
            t0 = Clock::now();
            bench.ResolveAll(*pOrder);
            found.push_back(MsSince(t0));
        }
        std::printf("resolve %d tags, %-14s: best %7.2f ms, median %7.2f ms (processor best %.2f, median %.2f; "
                    "target < 50 ms), %d valid; again (found): median %.2f ms\n",
                    kTags, pszOrder, Best(wall), Median(wall), Best(processor), Median(processor), nValid, Median(found));
    }

    // What the maps replace: a case-insensitive scan over all symbols for each tag's symbol name,
    // and a walk of the unit's variables for each OID.
    int nMeasured = bFull ? kTags : kLinearSample;
    const CAdsParseSymbols& index = *bench.unit->symbolIndex;
    int64_t nFound = 0;
    t0 = Clock::now();
    for (int k = 0; k < nMeasured; ++k) {
        int i = k * (kSymbols / kTags);
        nFound += index.FindSymbolLinear(Upper(LargeSymbolName(i))) >= 0;
        nFound += bench.configured.FindVariableByOIDLinear(uint32_t(k) * 8) != nullptr;
    }
    double dLinear = MsSince(t0);
    std::printf("linear scans (symbol by name + variable by OID), measured on %d tags: %.1f ms; for %d tags: %.0f ms%s\n",
                nMeasured, dLinear, kTags, dLinear * kTags / nMeasured, bFull ? "" : " (scaled)");
    std::vector<std::string> names;
    for (int k = 0; k < kTags; ++k)
        names.push_back(Upper(LargeSymbolName(bench::LargeTagSymbol(k))));
    t0 = Clock::now();
    for (int k = 0; k < kTags; ++k)
        nFound += index.FindSymbol(names[size_t(k)]) >= 0;
    double dSymbols = MsSince(t0);
    t0 = Clock::now();
    for (int k = 0; k < kTags; ++k)
        nFound += bench.configured.FindVariableByOID(uint32_t(k) * 8) != nullptr;
    std::printf("the same lookups through the maps, %d tags: symbols %.2f ms, variables %.2f ms (%lld found)\n", kTags,
                dSymbols, MsSince(t0), static_cast<long long>(nFound));
    return 0;
}
