// The symbol tables' loaders over arbitrary bytes: the upload (the upload information with its
// table sizes and counts, then the two tables, as a PLC answers them) and the cache file loader
// (the input as the unit's cache file, valid for a symbol version the input names; the PLC
// answers the file's own upload information, or with mode bit 1 another one). Input: a mode
// byte and a version byte, then for the upload a 24-byte upload information and two blocks of a
// 16-bit length and bytes, for the file loader the file. Besides running clean under the
// sanitizers: a load that fails leaves the unit without tables, and one that succeeds leaves
// tables of the sizes the upload information gave, indexed; a file serves only the PLC whose
// upload information it holds.
#include "tests/symbols/SymbolFixture.h"

#include "ads/AdsOperations.h"
#include "hostif/Settings.h"
#include "symbols/SymbolIndex.h"
#include "symbols/SymbolUpload.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;

void Check(bool bHolds)
{
    if (!bHolds) std::abort();
}

// One data folder per process (parallel fuzzing runs several), removed at exit.
struct DataFolder {
    fs::path dir = fs::temp_directory_path() / ("fuzz_upload_" + std::to_string(std::random_device{}()));
    DataFolder()
    {
        fs::create_directories(dir / "ADS");
        g_settings.strData = dir.string() + char(fs::path::preferred_separator);
    }
    ~DataFolder()
    {
        std::error_code error;
        fs::remove_all(dir, error);
    }
};

symtest::Bytes Take(const uint8_t*& p, size_t& nLeft, size_t n)
{
    n = std::min(n, nLeft);
    symtest::Bytes bytes(p, p + n);
    p += n;
    nLeft -= n;
    return bytes;
}

size_t TakeLength(const uint8_t*& p, size_t& nLeft)
{
    symtest::Bytes b = Take(p, nLeft, 2);
    return b.size() == 2 ? size_t(b[0] | b[1] << 8) : 0;
}

void CheckOutcome(int nLoaded, const symtest::UnitFixture& f)
{
    const ADSUNIT& u = *f.unit;
    if (!nLoaded) {
        Check(!u.symbolTable && !u.dataTypeTable && !u.symbolIndex);
        Check(u.symbolSize + u.symbolCount + u.dataTypeSize + u.dataTypeCount == 0);
        return;
    }
    Check(u.symbolIndex != nullptr);
    Check(u.symbolSize == 0 || u.symbolTable != nullptr);
    Check(u.dataTypeSize == 0 || u.dataTypeTable != nullptr);
    Check(u.symbolSize <= kMaxSymbolTableSize && u.dataTypeSize <= kMaxSymbolTableSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static const DataFolder s_folder;
    if (nSize < 2) return 0;
    const bool bFromFile = pData[0] & 1;
    const int nVersion = pData[1];
    const uint8_t* p = pData + 2;
    size_t nLeft = nSize - 2;
    symtest::UnitFixture f;
    f.channel->StoreSymbolTableFile = 0;
    f.unit->symbolVersion = nVersion;
    if (bFromFile) {
        const fs::path file = s_folder.dir / "ADS" / "5.12.34.56.1.1_851.adr";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(nLeft));
        }
        UploadInfo plc{};
        std::memcpy(&plc, p + 5, std::min(sizeof plc, nLeft > 5 ? nLeft - 5 : 0));
        plc.symbolCount += (pData[0] >> 1) & 1;
        const auto* pPlc = reinterpret_cast<const uint8_t*>(&plc);
        symtest::g_seams.plcData[kIgUploadInfo] = symtest::Bytes(pPlc, pPlc + sizeof plc);
        int nLoaded = GetAdsSymbolTableAndDataTypesFromFile(f.channel.get(), f.unit.get(), nVersion);
        CheckOutcome(nLoaded, f);
        Check(!nLoaded || (f.unit->symbolCount == plc.symbolCount && f.unit->symbolSize == plc.symbolSize
                           && f.unit->dataTypeCount == plc.dataTypeCount && f.unit->dataTypeSize == plc.dataTypeSize));
        return 0;
    }
    symtest::g_seams.bRecordTraces = false;
    symtest::g_seams.plcData[kIgUploadInfo] = Take(p, nLeft, sizeof(UploadInfo));
    symtest::g_seams.plcData[kIgSymbolTable] = Take(p, nLeft, TakeLength(p, nLeft));
    symtest::g_seams.plcData[kIgDataTypeTable] = Take(p, nLeft, TakeLength(p, nLeft));
    int nLoaded = GetAdsSymbolTableAndDataTypesFromPLC(f.channel.get(), f.unit.get());
    CheckOutcome(nLoaded, f);
    if (nLoaded) {
        UploadInfo info{};
        std::memcpy(&info, symtest::g_seams.plcData[kIgUploadInfo].data(), sizeof info);
        Check(f.unit->symbolSize == info.symbolSize && f.unit->dataTypeSize == info.dataTypeSize);
    }
    return 0;
}
