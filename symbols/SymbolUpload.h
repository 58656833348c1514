// Loading a unit's symbol tables: the upload from the PLC, the binary cache file
// "<DATA>ADS\<net id>_<port>.adr", the two text dumps, and the release. The loaders and the store
// run on the channel's connection thread; ReleaseSymbolTables also runs on the host's thread from
// CloseChannel. The channel lock guards the unit's table fields. Each operation returns 1 or 0
// and says why by trace. Without a transport (neither tcp nor the vendor library) the first
// three do nothing and return 0.
#pragma once

#include "ads/Channel.h"
#include "symbols/SymbolTables.h"

#include <cstdint>
#include <string>

// The largest table a frame may carry; larger sizes from a PLC or a file fail the load.
constexpr uint32_t kMaxSymbolTableSize = 0x6400000;
constexpr uint32_t kCacheFileHeadSize = 29;

// Upload of both tables; 1 when they arrived and the index accepted them. Counts one reload.
int GetAdsSymbolTableAndDataTypesFromPLC(ADSCHANNEL* pChannel, ADSUNIT* pUnit);
// Load from the unit's cache file, valid only for nSymbolVersion (0-255). Counts one reload.
int GetAdsSymbolTableAndDataTypesFromFile(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nSymbolVersion);
// Writes the cache file when StoreSymbolTableFile is set (through a temporary name); 1 when written.
int StoreBinarySymbolTableIfDesired(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const UploadInfo& info);
// The two text dumps, when StoreAdsSymbolTable is set.
void DumpSymbolTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit);
// Empties the unit's tables, its index and its resolved tags.
void ReleaseSymbolTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit);

// The driver paths of the unit's files (data directory from the settings).
std::string SymbolCacheFilePath(const ADSUNIT* pUnit);
std::string SymbolDumpPath(const ADSUNIT* pUnit, const char* pszKind); // "Symbols", "DataTypes"
