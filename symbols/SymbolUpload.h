// Loading a unit's symbol tables: the upload from the PLC, the binary cache file
// "<DATA>ADS\<net id>_<port>.adr", the two text dumps, and the release. The loaders and the store
// run on the channel's connection thread; ReleaseSymbolTables also runs on the host's thread from
// CloseChannel. The channel lock guards the unit's table fields. Each operation returns 1 or 0
// and says why by trace. Without a transport (neither tcp nor the vendor library) the first
// three do nothing and return 0.
#pragma once

#include "ads/Channel.h"
#include "symbols/SymbolIndex.h"
#include "symbols/SymbolTables.h"

#include <cstdint>
#include <string>

// The largest table a frame may carry; larger sizes from a PLC or a file fail the load.
constexpr uint32_t kMaxSymbolTableSize = 0x6400000;
constexpr uint32_t kCacheFileHeadSize = 29;

// Upload of both tables; 1 when they arrived and the index accepted them. Counts one reload.
// The cache file is not written here but left pending (StorePendingSymbolTableFile).
int GetAdsSymbolTableAndDataTypesFromPLC(ADSCHANNEL* pChannel, ADSUNIT* pUnit);
// Load from the unit's cache file, valid only for nSymbolVersion (0-255) and for the upload
// information the PLC answers now (read first); a path that is not a regular file is refused
// without being opened. Counts one reload.
int GetAdsSymbolTableAndDataTypesFromFile(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nSymbolVersion);
// Writes the cache file when StoreSymbolTableFile is set (through a temporary name), on the
// connection thread and without the channel lock; 1 when written.
int StoreBinarySymbolTableIfDesired(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const UploadInfo& info);
// The cache file of the unit's last upload, written after the reads that waited for the tables
// have been answered rather than on the connect path, where it would hold up the host's first
// reads (an 11 MB file takes 20 ms and more to write). The work cycle calls this on the
// connection thread after each batch: bQueued when the call found DCBs queued, bIdle when it left
// the queue empty. It writes on the first idle call after one that found DCBs queued; with no
// read queued since the upload, on an idle call kCacheFileIdleWaitMs after it; with the unit
// busy, at the kCacheFileDeferredCalls-th busy call. Tables released before that (a close, a
// reload) leave no file.
constexpr uint32_t kCacheFileDeferredCalls = 100;
constexpr uint32_t kCacheFileIdleWaitMs = 200;
void StorePendingSymbolTableFile(ADSCHANNEL* pChannel, ADSUNIT* pUnit, bool bQueued, bool bIdle);
// What the load of the unit's current tables saw (symbol version, upload information), or null
// when none are loaded. On the connection thread, or under the channel lock.
const SymbolTableLoad* LoadedTables(const ADSUNIT* pUnit);
// The two text dumps, when StoreAdsSymbolTable is set.
void DumpSymbolTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit);
// Empties the unit's tables, its index and its resolved tags.
void ReleaseSymbolTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit);

// The driver paths of the unit's files (data directory from the settings).
std::string SymbolCacheFilePath(const ADSUNIT* pUnit);
std::string SymbolDumpPath(const ADSUNIT* pUnit, const char* pszKind); // "Symbols", "DataTypes"
