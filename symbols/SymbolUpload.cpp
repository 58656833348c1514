// Loading a unit's symbol tables: the upload, the cache file, the dumps and the release. A load
// either leaves both tables and an accepted index of the same load, or nothing.
#include "symbols/SymbolUpload.h"
#include "symbols/SymbolIndex.h"

#include "ads/AdsLibrary.h"
#include "ads/AdsOperations.h"
#include "hostif/HostServices.h"
#include "hostif/Settings.h"
#include "platform/Files.h"
#include "project/ConfigModel.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Number of the cache file layout, written first in the file and compared on load. It is separate
// from the PLC's symbol version, which is the byte after it. A change to the head or to the table
// records needs a new number here, or older files would be read with the wrong layout.
constexpr uint32_t kCacheFileVersion = 1;

using FilePtr = std::unique_ptr<FILE, plat::FileCloser>;

// One of the two ways to the PLC is enough: the channel's own tcp connection or the loaded vendor
// library.
bool HasTransport(const ADSCHANNEL* pChannel)
{
    return pChannel->tcp || IsAdsLibraryLoaded();
}

// Under the channel lock: both blocks for the sizes of info, and the counts; false when a size
// is beyond what a frame may carry or a block cannot be allocated (nothing is kept then).
bool AllocateTables(ADSUNIT* pUnit, const UploadInfo& info)
{
    // Checked before any memory is taken, since both sizes come straight from the PLC or from a
    // file. A size equal to the limit still passes.
    if (info.symbolSize > kMaxSymbolTableSize || info.dataTypeSize > kMaxSymbolTableSize)
        return false;
    // Both blocks stay with their smart pointers until both exist, so a failed second allocation
    // also frees the first. A size of 0 gives a non-null block, so an empty table is not taken for
    // a failure.
    std::unique_ptr<uint8_t[]> pSymbols(new (std::nothrow) uint8_t[info.symbolSize]);
    std::unique_ptr<uint8_t[]> pDataTypes(new (std::nothrow) uint8_t[info.dataTypeSize]);
    if (!pSymbols || !pDataTypes)
        return false;
    // The old pointers are overwritten without being freed, so ReleaseSymbolTables has to run
    // before this under the same lock.
    pUnit->symbolTable = pSymbols.release();
    pUnit->dataTypeTable = pDataTypes.release();
    pUnit->symbolCount = info.symbolCount;
    pUnit->symbolSize = info.symbolSize;
    pUnit->dataTypeCount = info.dataTypeCount;
    pUnit->dataTypeSize = info.dataTypeSize;
    return true;
}

// Two symbols of one name: a path names the first in table order (the scan the name map stands
// for), so the later ones serve no tag; said once per load.
void TraceShadowedSymbols(ADSCHANNEL* pChannel, const CAdsParseSymbols& index, const char* pszLoader)
{
    if (index.GetShadowedSymbolCount() == 0)
        return;
    Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
          "%s: %s: %u symbols have the name of an earlier symbol (the first: %s); a tag names the earlier one",
          pszLoader, pChannel->portName, unsigned(index.GetShadowedSymbolCount()),
          index.GetSymbolName(uint32_t(index.GetFirstShadowedSymbol())));
}

// The index over the unit's blocks, read in place (the release frees both together), built
// without the lock and stored under it, with what its load saw, only when it accepts both.
bool BuildIndex(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const SymbolTableLoad& load, const char* pszLoader)
{
    int bAccepted = 0;
    auto* pIndex = new (std::nothrow) CAdsParseSymbols(CAdsParseSymbols::InPlace{load.info.symbolCount}, pUnit->symbolTable,
                                                       pUnit->symbolSize, pUnit->dataTypeTable, pUnit->dataTypeSize,
                                                       bAccepted);
    if (!pIndex || !bAccepted) {
        delete pIndex;
        return false;
    }
    pIndex->Load() = load;
    TraceShadowedSymbols(pChannel, *pIndex, pszLoader);
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    pUnit->symbolIndex = pIndex;
    return true;
}

// Reads a whole table with a single request at index offset 0.
uint32_t ReadTable(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwLength, uint8_t* pTable)
{
    return AdsRead(pChannel, pUnit, dwGroup, 0, dwLength, pTable);
}

bool UploadTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit, UploadInfo& info)
{
    if (AdsRead(pChannel, pUnit, kIgUploadInfo, 0, sizeof info, &info) != kAdsOk)
        return false;
    {
        std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
        ReleaseSymbolTables(pChannel, pUnit);
        if (!AllocateTables(pUnit, info)) {
            Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
                  "GetAdsSymbolTableAndDataTypesFromPLC: %s: Symbol tables too large (%u/%u)", pChannel->portName,
                  info.symbolSize, info.dataTypeSize);
            return false;
        }
    }
    if (ReadTable(pChannel, pUnit, kIgSymbolTable, info.symbolSize, pUnit->symbolTable) != kAdsOk
        || ReadTable(pChannel, pUnit, kIgDataTypeTable, info.dataTypeSize, pUnit->dataTypeTable) != kAdsOk) {
        ReleaseSymbolTables(pChannel, pUnit);
        return false;
    }
    SymbolTableLoad load;
    load.nSymbolVersion = pUnit->symbolVersion;
    load.info = info;
    load.bCacheFilePending = pChannel->StoreSymbolTableFile != 0;
    load.dwLoadedAt = HostClock();
    if (!BuildIndex(pChannel, pUnit, load, "GetAdsSymbolTableAndDataTypesFromPLC")) {
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
              "GetAdsSymbolTableAndDataTypesFromPLC: %s: Erronous symbol table", pChannel->portName);
        ReleaseSymbolTables(pChannel, pUnit);
        return false;
    }
    DumpSymbolTables(pChannel, pUnit);
    return true;
}

void TraceFileFailure(ADSCHANNEL* pChannel, const char* pszReason)
{
    Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0, "GetAdsSymbolTableAndDataTypesFromFile: Failed (%s)", pszReason);
}

template <class T>
bool ReadValue(FILE* pFile, T& value)
{
    return std::fread(&value, sizeof value, 1, pFile) == 1;
}

// An empty table counts as read without touching the file.
bool ReadBlock(FILE* pFile, uint8_t* p, uint32_t dwLength)
{
    return dwLength == 0 || std::fread(p, 1, dwLength, pFile) == dwLength;
}

// The cache file's head, checked before the unit is touched: a regular file, at least its head
// long, version 1, stored at nSymbolVersion, and exactly as long as its head says.
bool OpenCacheFile(ADSCHANNEL* pChannel, const std::string& strPath, int nSymbolVersion, FilePtr& pFile,
                   UploadInfo& info)
{
    bool bNotRegular = false;
    pFile.reset(plat::OpenRegularFile(strPath.c_str(), "rb", &bNotRegular));
    if (!pFile) {
        TraceFileFailure(pChannel, bNotRegular ? "not a regular file" : "file not found or could not be opened");
        return false;
    }
    int64_t nFileSize = plat::FileSize(strPath.c_str());
    if (nFileSize < int64_t{kCacheFileHeadSize})
        return false;
    uint32_t dwVersion = 0;
    if (!ReadValue(pFile.get(), dwVersion) || dwVersion != kCacheFileVersion) {
        TraceFileFailure(pChannel, "file version was wrong");
        return false;
    }
    uint8_t bySymbolVersion = 0;
    if (!ReadValue(pFile.get(), bySymbolVersion) || !ReadValue(pFile.get(), info))
        return false;
    if (bySymbolVersion != nSymbolVersion) {
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
              "GetAdsSymbolTableAndDataTypesFromFile: Failed (symbolversion was different (%d/%d))", int(bySymbolVersion),
              nSymbolVersion);
        return false;
    }
    if (nFileSize != int64_t{kCacheFileHeadSize} + info.symbolSize + info.dataTypeSize) {
        TraceFileFailure(pChannel, "expected file size was wrong");
        return false;
    }
    return true;
}

// The version byte alone does not tell two programs apart: the file serves only a PLC whose
// upload information (counts and sizes of both tables) is the file's.
bool MatchesPlcUploadInfo(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const UploadInfo& fileInfo)
{
    UploadInfo plc{};
    uint32_t dwResult = AdsRead(pChannel, pUnit, kIgUploadInfo, 0, sizeof plc, &plc);
    if (dwResult != kAdsOk) {
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
              "GetAdsSymbolTableAndDataTypesFromFile: Failed (upload information could not be read (0x%x))",
              unsigned(dwResult));
        return false;
    }
    if (!SameUploadInfo(plc, fileInfo)) {
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
              "GetAdsSymbolTableAndDataTypesFromFile: Failed (upload information was different (symbols %u/%u, %u/%u bytes,"
              " data types %u/%u, %u/%u bytes))",
              unsigned(fileInfo.symbolCount), unsigned(plc.symbolCount), unsigned(fileInfo.symbolSize),
              unsigned(plc.symbolSize), unsigned(fileInfo.dataTypeCount), unsigned(plc.dataTypeCount),
              unsigned(fileInfo.dataTypeSize), unsigned(plc.dataTypeSize));
        return false;
    }
    return true;
}

// Under the channel lock, after the release: the tables of an opened and checked file.
bool LoadCacheTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit, FILE* pFile, const UploadInfo& info, int nSymbolVersion)
{
    if (!AllocateTables(pUnit, info)) {
        TraceFileFailure(pChannel, "symbol tables too large");
        return false;
    }
    if (!ReadBlock(pFile, pUnit->symbolTable, info.symbolSize) || !ReadBlock(pFile, pUnit->dataTypeTable, info.dataTypeSize)) {
        TraceFileFailure(pChannel, "file could not be read");
        return false;
    }
    SymbolTableLoad load;
    load.nSymbolVersion = nSymbolVersion;
    load.info = info;
    load.bFromFile = true;
    if (!BuildIndex(pChannel, pUnit, load, "GetAdsSymbolTableAndDataTypesFromFile")) {
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0, "GetAdsSymbolTableAndDataTypesFromFile: %s: Erronous symbol table",
              pChannel->portName);
        return false;
    }
    DumpSymbolTables(pChannel, pUnit);
    return true;
}

bool WriteBlock(FILE* pFile, const void* p, size_t nLength)
{
    return nLength == 0 || std::fwrite(p, 1, nLength, pFile) == nLength;
}

bool WriteCacheFile(FILE* pFile, const ADSUNIT* pUnit, const UploadInfo& info)
{
    uint32_t dwVersion = kCacheFileVersion;
    // The version the tables were loaded at: the file may be written a while after the upload.
    const SymbolTableLoad* pLoad = LoadedTables(pUnit);
    uint8_t bySymbolVersion = uint8_t(pLoad ? pLoad->nSymbolVersion : pUnit->symbolVersion);
    return WriteBlock(pFile, &dwVersion, sizeof dwVersion) && WriteBlock(pFile, &bySymbolVersion, 1)
        && WriteBlock(pFile, &info, sizeof info) && WriteBlock(pFile, pUnit->symbolTable, info.symbolSize)
        && WriteBlock(pFile, pUnit->dataTypeTable, info.dataTypeSize);
}

// A device name from the host names a file, never a folder.
std::string FileNamePart(const char* pszName)
{
    // "Line/A:1" becomes "Line_A_1". The cast to unsigned keeps bytes from 0x80 up, which would be
    // negative as signed chars and be replaced as control characters.
    std::string str = pszName;
    for (char& c : str)
        if (std::strchr("\\/:*?\"<>|", c) || uint8_t(c) < 0x20)
            c = '_';
    return str;
}

// strData is joined without a separator, so it has to end with one itself.
std::string AdsFolder()
{
    return g_settings.strData + kDriverName + "\\";
}

// Writes a line for each type, then one for each direct sub-item with the first column empty.
// Sub-items of sub-items are not followed.
void DumpDataTypes(const CAdsParseSymbols& index, FILE* pFile)
{
    std::fputs("DataType\tSubItem\tSize\tDataType\tFlags\tType\n", pFile);
    for (uint32_t i = 0; i < index.GetDataTypeCount(); ++i) {
        const DataTypeEntry* p = index.GetDataTypeEntry(i);
        std::fprintf(pFile, "%s\t\t%d\t%d\t%d\t%s\n", DataTypeEntryName(p), int(p->size), int(p->dataType), int(p->flags),
                     DataTypeEntryTypeName(p));
        // The walk trusts the counts and lengths in the entries and has no bounds of its own, so
        // it may only run over tables the index accepted.
        const DataTypeEntry* pSub = DataTypeEntryFirstSubItem(p);
        for (uint32_t k = 0; k < p->subItemCount; ++k, pSub = DataTypeEntryNextSubItem(pSub))
            std::fprintf(pFile, "\t%s\t%d\t%d\t%d\t%s\n", DataTypeEntryName(pSub), int(pSub->size), int(pSub->dataType),
                         int(pSub->flags), DataTypeEntryTypeName(pSub));
    }
}

void DumpSymbols(const CAdsParseSymbols& index, FILE* pFile)
{
    std::fputs("\nIndex\tName\tGroup\tOffset\tSize\tDataType\tFlags\tType\n", pFile);
    for (uint32_t i = 0; i < index.GetSymbolCount(); ++i) {
        const SymbolEntry* p = index.GetSymbolEntry(i);
        std::fprintf(pFile, "%d\t%s\t%d\t%d\t%d\t%d\t%d\t%s\n", int(i), SymbolEntryName(p), int(p->indexGroup),
                     int(p->indexOffset), int(p->size), int(p->dataType), int(p->flags), SymbolEntryTypeName(p));
    }
}

} // namespace

std::string SymbolCacheFilePath(const ADSUNIT* pUnit)
{
    const uint8_t* b = pUnit->targetNetId.b;
    char sz[64];
    // The longest result is 18 digits, 5 dots, the underscore, 11 characters of port and ".adr",
    // 39 in all, so the buffer of 64 holds it.
    std::snprintf(sz, sizeof sz, "%d.%d.%d.%d.%d.%d_%d.adr", b[0], b[1], b[2], b[3], b[4], b[5], int(pUnit->targetPort));
    return AdsFolder() + sz;
}

std::string SymbolDumpPath(const ADSUNIT* pUnit, const char* pszKind)
{
    return AdsFolder() + FileNamePart(pUnit->szIoDeviceName) + "_" + pszKind + ".txt";
}

int GetAdsSymbolTableAndDataTypesFromPLC(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    if (!HasTransport(pChannel))
        return 0;
    // The old tables go before the first request, so a PLC that does not answer leaves the unit
    // without symbols rather than with outdated ones.
    ReleaseSymbolTables(pChannel, pUnit);
    UploadInfo info{};
    bool bLoaded = UploadTables(pChannel, pUnit, info);
    // Failed attempts count as well. A refused cache file followed by an upload therefore adds
    // two.
    AddStatistic(pChannel, kStatSymbolReloads, 1);
    if (!bLoaded) {
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0, "GetAdsSymbolTableAndDataTypesFromPLC: Failed");
        return 0;
    }
    Trace(pChannel, kTrcSymbols, nullptr, 0,
          "GetAdsSymbolTableAndDataTypesFromPLC: Succeded, ADSSymbolCount: %d, ADSSymbolSize: %d",
          int(pUnit->symbolCount), int(pUnit->symbolSize));
    return 1;
}

int GetAdsSymbolTableAndDataTypesFromFile(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nSymbolVersion)
{
    if (!HasTransport(pChannel))
        return 0;
    // The head and the PLC's upload information are checked first: the request runs without the
    // lock, and the file touches nothing of the unit until the tables are read under it.
    FilePtr pFile;
    UploadInfo info{};
    bool bLoaded = OpenCacheFile(pChannel, SymbolCacheFilePath(pUnit), nSymbolVersion, pFile, info)
                && MatchesPlcUploadInfo(pChannel, pUnit, info);
    {
        std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
        ReleaseSymbolTables(pChannel, pUnit);
        bLoaded = bLoaded && LoadCacheTables(pChannel, pUnit, pFile.get(), info, nSymbolVersion);
        // Rejected tables are not kept: the upload that follows starts from nothing anyway.
        if (!bLoaded)
            ReleaseSymbolTables(pChannel, pUnit);
    }
    AddStatistic(pChannel, kStatSymbolReloads, 1);
    if (!bLoaded)
        return 0;
    Trace(pChannel, kTrcSymbols, nullptr, 0,
          "GetAdsSymbolTableAndDataTypesFromFile: Succeded, ADSSymbolCount: %d, ADSSymbolSize: %d",
          int(pUnit->symbolCount), int(pUnit->symbolSize));
    return 1;
}

int StoreBinarySymbolTableIfDesired(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const UploadInfo& info)
{
    if (!HasTransport(pChannel) || pChannel->StoreSymbolTableFile == 0)
        return 0;
    // Without the channel lock, so that the host's requests do not wait for megabytes to be
    // written: only the connection thread, this one, loads or releases the unit's tables while
    // it runs (the close frees them after it has ended).
    if (info.symbolSize != pUnit->symbolSize || info.dataTypeSize != pUnit->dataTypeSize)
        return 0;
    // Written under a temporary name and renamed, so that no short file is ever left behind.
    std::string strPath = SymbolCacheFilePath(pUnit);
    std::string strTemporary = strPath + ".tmp";
    FilePtr pFile(plat::OpenRegularFile(strTemporary.c_str(), "wb"));
    if (!pFile) {
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0, "StoreBinarySymbolTableIfDesired: Failed to create file");
        return 0;
    }
    bool bWritten = WriteCacheFile(pFile.get(), pUnit, info);
    bWritten = std::fclose(pFile.release()) == 0 && bWritten;
    if (!bWritten || !plat::RenameFile(strTemporary.c_str(), strPath.c_str())) {
        plat::RemoveFile(strTemporary.c_str());
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0, "StoreBinarySymbolTableIfDesired: Failed to write file");
        return 0;
    }
    Trace(pChannel, kTrcSymbols, nullptr, 0,
          "StoreBinarySymbolTableIfDesired: Succeded, ADSSymbolCount: %d, ADSSymbolSize: %d", int(pUnit->symbolCount),
          int(pUnit->symbolSize));
    return 1;
}

void StorePendingSymbolTableFile(ADSCHANNEL* pChannel, ADSUNIT* pUnit, bool bQueued, bool bIdle)
{
    // The index and its load change only on this thread (the connection thread).
    if (!pUnit->symbolIndex || !pUnit->symbolIndex->Load().bCacheFilePending)
        return;
    SymbolTableLoad& load = pUnit->symbolIndex->Load();
    load.bReadsServed = load.bReadsServed || bQueued;
    bool bDue = bIdle ? load.bReadsServed || HostElapsed(load.dwLoadedAt) >= kCacheFileIdleWaitMs
                      : ++load.nCallsPending >= kCacheFileDeferredCalls;
    if (!bDue)
        return;
    load.bCacheFilePending = false;
    StoreBinarySymbolTableIfDesired(pChannel, pUnit, load.info);
}

const SymbolTableLoad* LoadedTables(const ADSUNIT* pUnit)
{
    return pUnit->symbolIndex ? &pUnit->symbolIndex->Load() : nullptr;
}

// Needs a stored index and does nothing without one. The two files are independent: if one cannot
// be opened, the other is still written.
void DumpSymbolTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    const CAdsParseSymbols* pIndex = pUnit->symbolIndex;
    if (pChannel->StoreAdsSymbolTable == 0 || !pIndex)
        return;
    if (FilePtr pFile{plat::OpenFile(SymbolDumpPath(pUnit, "DataTypes").c_str(), "w")})
        DumpDataTypes(*pIndex, pFile.get());
    if (FilePtr pFile{plat::OpenFile(SymbolDumpPath(pUnit, "Symbols").c_str(), "w")})
        DumpSymbols(*pIndex, pFile.get());
}

void ReleaseSymbolTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    // The index reads the blocks in place: it goes first.
    delete pUnit->symbolIndex;
    // Cleared pointers and zero sizes make a second release harmless and tell the resolver that
    // there is nothing to look up.
    pUnit->symbolIndex = nullptr;
    delete[] pUnit->symbolTable;
    pUnit->symbolTable = nullptr;
    pUnit->symbolCount = 0;
    pUnit->symbolSize = 0;
    delete[] pUnit->dataTypeTable;
    pUnit->dataTypeTable = nullptr;
    pUnit->dataTypeCount = 0;
    pUnit->dataTypeSize = 0;
    // Resolved tags carry group and offset from the tables just freed. Emptying them makes
    // FindOrCreateOIDvsSymbol resolve each one again after the next load.
    if (pUnit->configuredUnit)
        pUnit->configuredUnit->m_aOIDvsSymbols.DeleteAll();
}
