/*
 * Answers ADS requests against one program's memory image and keeps the variable handles that
 * clients hold. Answer checks the lengths of a request and passes it to Read, Write or ReadWrite;
 * the sum commands split into items that go back through the same Read and Write. Names are
 * resolved to an offset and a type by Resolve, which handles and the _AppInfo values both build
 * on. Load must succeed before anything is answered, and Change later swaps program, tables and
 * memory together. The code takes no lock, so callers must keep requests and changes from
 * overlapping.
 */
#include "tools/plcsim/Runtime.h"
#include "tools/plcsim/Bytes.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

namespace plcsim {
namespace {

// The index offset is not always a place: for 0xF005 it carries the handle, and for the three sum
// groups the number of items. 0xF006 takes its handle from the written data.
constexpr uint32_t kGroupHandleByName = 0xF003;
constexpr uint32_t kGroupValueByHandle = 0xF005;
constexpr uint32_t kGroupReleaseHandle = 0xF006;
constexpr uint32_t kGroupSymbolVersion = 0xF008;
constexpr uint32_t kGroupSymbolTable = 0xF00B;
constexpr uint32_t kGroupDataTypeTable = 0xF00E;
constexpr uint32_t kGroupUploadInfo = 0xF00F;
constexpr uint32_t kGroupSumRead = 0xF080;
constexpr uint32_t kGroupSumWrite = 0xF081;
constexpr uint32_t kGroupSumReadWrite = 0xF082;
// A PLC takes at most 500 sub-commands in one sum command and refuses the whole command beyond.
constexpr uint32_t kMaxSumItems = 500;

// The error a failure fault sets on item i (of index group dwGroup) of a sum command; 0 for none.
uint32_t InjectedError(const std::vector<ItemFailure>& failures, uint32_t i, uint32_t dwGroup)
{
    // A failure with an item group matches by group and ignores its item number; one without
    // matches by position. When several match, the last in the list decides.
    uint32_t dwError = 0;
    for (const ItemFailure& failure : failures)
        if (failure.itemGroup ? *failure.itemGroup == dwGroup : failure.nItem == i)
            dwError = failure.dwError;
    return dwError;
}

// The system variable list every runtime publishes, put before the program on its first line so
// that the program's line numbers stay; first in the data area, so that it does not move when the
// program changes.
const char kAppInfoDeclarations[] =
    "TYPE PlcAppSystemInfo : STRUCT ObjId : UDINT; TaskCnt : UDINT := 1; OnlineChangeCnt : UDINT; "
    "Flags : DWORD; AdsPort : UINT; BootDataLoaded : BOOL; OldBootData : BOOL; AppTimestamp : DT; "
    "KeepOutputsOnBP : BOOL; ShutdownInProgress : BOOL; LicensesPending : BOOL; BSODOccured : BOOL; "
    "LoggedIn : BOOL; AppName : STRING(63); ProjectName : STRING(63); END_STRUCT END_TYPE "
    "PROGRAM TwinCAT_SystemInfoVarList VAR _AppInfo : PlcAppSystemInfo; END_VAR END_PROGRAM ";
const char kAppInfo[] = "TwinCAT_SystemInfoVarList._AppInfo";

// Reads "[i,j,...]" at nAt; false when malformed.
bool ParseIndices(const std::string& str, size_t& nAt, std::vector<int64_t>& indices)
{
    // nAt must stand on the '['; it is moved behind the ']' so that the caller can go on with the
    // rest of the path.
    size_t nClose = str.find(']', nAt);
    if (nClose == std::string::npos)
        return false;
    std::string strList = str.substr(nAt + 1, nClose - nAt - 1);
    nAt = nClose + 1;
    size_t nStart = 0;
    for (;;) {
        size_t nComma = strList.find(',', nStart);
        // For the last index nComma is npos, and substr cuts the oversized length at the end of
        // the list.
        std::string strIndex = strList.substr(nStart, nComma - nStart);
        size_t nUsed = 0;
        try {
            // stoll skips leading blanks and takes a sign, so " -2" is fine. It throws for an
            // empty entry or a number beyond 64 bits, and both count as malformed.
            indices.push_back(std::stoll(strIndex, &nUsed));
        } catch (...) {
            return false;
        }
        // Only blanks may follow the number: "1 " passes and "1x" does not.
        if (strIndex.find_first_not_of(" \t", nUsed) != std::string::npos)
            return false;
        if (nComma == std::string::npos)
            return true;
        nStart = nComma + 1;
    }
}

// The same layout under the same name: what keeps a value, and a handle, across a change.
bool SameType(const Type& a, const Type& b)
{
    // Saves the comparison for shared types, such as the elementary ones that all programs have in
    // common.
    if (&a == &b)
        return true;
    // The counts and the presence of an element are compared first, so the loops below can index
    // both lists and the element is dereferenced only where both have one. Comments and initial
    // values do not take part: a changed default still lets a variable keep its value.
    if (a.eKind != b.eKind || !SameNoCase(a.strName, b.strName) || a.dwSize != b.dwSize ||
        a.dwAdsType != b.dwAdsType || a.members.size() != b.members.size() || a.dims.size() != b.dims.size() ||
        !a.element != !b.element || (a.element && !SameType(*a.element, *b.element)))
        return false;
    for (size_t i = 0; i < a.members.size(); ++i)
        if (!SameNoCase(a.members[i].strName, b.members[i].strName) ||
            a.members[i].dwOffset != b.members[i].dwOffset || !SameType(*a.members[i].type, *b.members[i].type))
            return false;
    for (size_t i = 0; i < a.dims.size(); ++i)
        if (a.dims[i].nLower != b.dims[i].nLower || a.dims[i].dwCount != b.dims[i].dwCount)
            return false;
    return true;
}

// Turns the indices into a linear position with the last one running fastest. For [0..1, -2..2] OF
// REAL, [1,-2] gives the relative indices 1 and 0, position 1 * 5 + 0 = 5 and 20 bytes more
// offset. All indices must be given at once, and each must lie within its bounds.
bool StepIntoElement(const std::vector<int64_t>& indices, Location& at)
{
    const Type& type = *at.type;
    if (type.eKind != Type::Kind::Array || indices.size() != type.dims.size())
        return false;
    uint64_t nLinear = 0;
    for (size_t d = 0; d < indices.size(); ++d) {
        int64_t nRel = indices[d] - type.dims[d].nLower;
        if (nRel < 0 || nRel >= type.dims[d].dwCount)
            return false;
        nLinear = nLinear * type.dims[d].dwCount + static_cast<uint64_t>(nRel);
    }
    at.dwOffset += static_cast<uint32_t>(nLinear * type.element->dwSize);
    at.type = type.element;
    return true;
}

bool StepIntoMember(const std::string& strName, Location& at)
{
    // A type that is not a structure has no members, so a path such as MAIN.Counter.X ends here
    // with false.
    for (const Member& member : at.type->members) {
        if (SameNoCase(member.strName, strName)) {
            at.dwOffset += member.dwOffset;
            at.type = member.type;
            return true;
        }
    }
    return false;
}

} // namespace

// Read and read-write answers carry a length after the result, so they get a zero one here: 8
// bytes instead of 4. With dwError 0 this is also the regular answer to a successful write.
std::vector<uint8_t> ErrorAnswer(uint16_t wCommand, uint32_t dwError)
{
    std::vector<uint8_t> out;
    AppendU32(out, dwError);
    if (wCommand == 2 || wCommand == 9)
        AppendU32(out, 0);
    return out;
}

bool Runtime::Load(const RuntimeConfig& config, std::string& strError)
{
    m_config = config;
    m_dwAppTimestamp = NewAppTimestamp(config.dwBuiltAfter);
    if (!SwitchProgram(config.strDeclarations, config.strSourceName, strError))
        return false;
    // Needs the program in place, because the members of _AppInfo are found by their path.
    PublishAppInfo();
    return true;
}

// Now in seconds since 1970, and always later than the last one: each build has its own.
uint32_t Runtime::NewAppTimestamp(uint32_t dwLast)
{
    uint32_t dwNow = static_cast<uint32_t>(std::time(nullptr));
    // When the clock has not moved past the last stamp, the new one is last + 1: with both at 1000
    // it becomes 1001.
    return dwNow > dwLast ? dwNow : dwLast + 1;
}

// What _AppInfo says about the program now running.
void Runtime::PublishAppInfo()
{
    // Does nothing when the path does not resolve, as in a runtime configured without _AppInfo.
    // The 2-byte case copies the low half of dwValue, which relies on a little-endian host.
    auto store = [&](const char* pszMember, uint32_t dwValue, uint32_t dwSize) {
        Location at;
        if (Resolve(std::string(kAppInfo) + "." + pszMember, at))
            std::memcpy(At(at.dwOffset), &dwValue, dwSize);
    };
    store("OnlineChangeCnt", m_dwOnlineChanges, 4);
    store("AppTimestamp", m_dwAppTimestamp, 4);
    store("AdsPort", m_config.wAmsPort, 2);
    Location name;
    if (Resolve(std::string(kAppInfo) + ".AppName", name)) {
        std::string strName = "Port_" + std::to_string(m_config.wAmsPort);
        std::memset(At(name.dwOffset), 0, name.type->dwSize);
        // At most 63 of the 64 bytes of a STRING(63) are copied, so the zero from the memset
        // remains as the closing NUL.
        std::memcpy(At(name.dwOffset), strName.data(), std::min<size_t>(strName.size(), name.type->dwSize - 1));
    }
}

// Touches nothing in the runtime, so declarations can be tried out before a change is made. An
// empty source name stands for the current one.
bool Runtime::Parses(const std::string& strDeclarations, const std::string& strSourceName,
                     Program& program, std::string& strError) const
{
    const std::string& strSource = strSourceName.empty() ? m_config.strSourceName : strSourceName;
    return ParseProgram((m_config.bAppInfo ? kAppInfoDeclarations : "") + strDeclarations, strSource,
                        program, strError);
}

// Everything that can be refused happens before the first member is assigned, so a program that
// does not parse leaves the old one running with its values.
bool Runtime::SwitchProgram(const std::string& strDeclarations, const std::string& strSourceName,
                            std::string& strError)
{
    Program program;
    if (!Parses(strDeclarations, strSourceName, program, strError))
        return false;
    // Starts from the new initial values, then takes over the old value of each variable whose
    // name and type are the same. SameType guarantees equal sizes, which the copy needs, as the
    // offsets may differ. On the first load there are no old variables and the image stays as it
    // is.
    std::vector<uint8_t> memory = program.image;
    for (const Variable& var : program.variables) {
        for (const Variable& old : m_program.variables) {
            if (SameNoCase(old.strName, var.strName) && SameType(*old.type, *var.type)) {
                std::memcpy(memory.data() + var.dwOffset, m_memory.data() + old.dwOffset,
                            var.type->dwSize);
                break;
            }
        }
    }
    m_config.strDeclarations = strDeclarations;
    if (!strSourceName.empty())
        m_config.strSourceName = strSourceName;
    // The tables are built before the move below empties the local program.
    m_tables = BuildTables(program);
    m_program = std::move(program);
    m_memory = std::move(memory);
    return true;
}

// The program is switched first and the bookkeeping follows, so a parse error returns before a
// counter, version or handle has changed. Without declarations the memory keeps its values, even
// for a download or restart.
bool Runtime::Change(const ProgramChange& change, std::string& strError)
{
    if (change.declarations && !SwitchProgram(*change.declarations, change.strSourceName, strError))
        return false;
    switch (change.eKind) {
    case ChangeKind::OnlineChange:
        ++m_dwOnlineChanges;
        // Runs after the switch, since it looks the paths up in the new program.
        FollowHandles();
        break;
    case ChangeKind::Download:
        ++m_byVersion;
        // The handles are marked rather than erased: FindHandle then answers 0x711, where an
        // erased one would give 0x710.
        for (auto& [dwHandle, handle] : m_handles)   // no handle reaches anything
            handle.dwInvalid = kErrSymbolVersionInvalid;
        m_dwOnlineChanges = 0;
        m_dwAppTimestamp = NewAppTimestamp(m_dwAppTimestamp);
        break;
    case ChangeKind::Restart:
        if (change.byVersion)
            m_byVersion = *change.byVersion;
        m_handles.clear();                 // a new start knows no handle and numbers them again
        m_dwNextHandle = kFirstHandle;
        m_dwOnlineChanges = 0;
        m_dwAppTimestamp = NewAppTimestamp(m_dwAppTimestamp);
        break;
    }
    // Comes last, because _AppInfo keeps its old bytes across a switch like any other variable of
    // unchanged type and would show the previous counter and timestamp.
    PublishAppInfo();
    return true;
}

// After an online change a handle reaches its variable at the new place, or, when the variable is
// gone or its type changed, answers 0x711.
void Runtime::FollowHandles()
{
    for (auto& [dwHandle, handle] : m_handles) {
        Location at;
        // A handle once marked stays marked, even if a later program brings its variable back; the
        // client has to ask for a new one.
        if (handle.dwInvalid)
            continue;
        if (Resolve(handle.strPath, at) && SameType(*at.type, *handle.type)) {
            handle.dwOffset = at.dwOffset;
            handle.type = at.type;
        } else {
            handle.dwInvalid = kErrSymbolVersionInvalid;
        }
    }
}

bool Runtime::Resolve(const std::string& strPath, Location& location) const
{
    // The variable is the longest name that the path starts with, up to a '.', '[' or its end.
    const Variable* pVar = nullptr;
    // The character after the name must end it, so the path MAIN.Counter does not match a variable
    // MAIN.Count.
    for (const Variable& var : m_program.variables) {
        size_t n = var.strName.size();
        if (strPath.size() >= n && SameNoCase(strPath.substr(0, n), var.strName) &&
            (strPath.size() == n || strPath[n] == '.' || strPath[n] == '[') &&
            (!pVar || n > pVar->strName.size()))
            pVar = &var;
    }
    if (!pVar)
        return false;
    // Walks the rest of the path on a local copy, so location changes only on success. For
    // MAIN.Grid[1,-2] the name ends at 9, the index step moves i to 15, the path's end, and the
    // loop stops. An empty member name fails in StepIntoMember.
    Location at{pVar->type, pVar->dwOffset};
    size_t i = pVar->strName.size();
    while (i < strPath.size()) {
        if (strPath[i] == '[') {
            std::vector<int64_t> indices;
            if (!ParseIndices(strPath, i, indices) || !StepIntoElement(indices, at))
                return false;
        } else if (strPath[i] == '.') {
            size_t nEnd = strPath.find_first_of(".[", i + 1);
            if (nEnd == std::string::npos)
                nEnd = strPath.size();
            if (!StepIntoMember(strPath.substr(i + 1, nEnd - i - 1), at))
                return false;
            i = nEnd;
        } else {
            return false;
        }
    }
    location = at;
    return true;
}

// A request starts with 32-bit fields: group, offset and length for a read or write, and group,
// offset, read length and write length for a read-write. Failures matter to the sum commands
// alone.
std::vector<uint8_t> Runtime::Answer(uint16_t wCommand, const std::vector<uint8_t>& request,
                                     const std::vector<ItemFailure>& failures)
{
    const uint8_t* p = request.data();
    const uint32_t dwLength = static_cast<uint32_t>(request.size());
    switch (wCommand) {
    case 1:
        return ReadDeviceInfo();
    case 2: {
        if (dwLength != 12)
            return ErrorAnswer(wCommand, kErrInvalidSize);
        std::vector<uint8_t> data;
        uint32_t dwResult = Read(LoadU32(p), LoadU32(p + 4), LoadU32(p + 8), data);
        if (dwResult != 0)
            return ErrorAnswer(wCommand, dwResult);
        std::vector<uint8_t> out;
        AppendU32(out, 0);
        // The length sent is that of the data found, which can be less than was asked for when a
        // table is read into a larger buffer.
        AppendU32(out, static_cast<uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
    case 3: {
        // The first test also protects the second: below 12 bytes there is no length field to load
        // and the subtraction would wrap. The announced length must match the bytes that follow
        // exactly.
        if (dwLength < 12 || LoadU32(p + 8) != dwLength - 12)
            return ErrorAnswer(wCommand, kErrInvalidSize);
        return ErrorAnswer(wCommand, Write(LoadU32(p), LoadU32(p + 4), p + 12, dwLength - 12));
    }
    case 9: {
        if (dwLength < 16 || LoadU32(p + 12) != dwLength - 16)
            return ErrorAnswer(wCommand, kErrInvalidSize);
        return ReadWrite(LoadU32(p), LoadU32(p + 4), LoadU32(p + 8), p + 16, dwLength - 16, failures);
    }
    default:
        return ErrorAnswer(wCommand, kErrServiceNotSupported);
    }
}

// The answer has 24 bytes: result 4, version 1, revision 1, build 2 and name 16. The build goes
// out low byte first, so 4024 (0x0FB8) is sent as B8 0F.
std::vector<uint8_t> Runtime::ReadDeviceInfo() const
{
    std::vector<uint8_t> out;
    AppendU32(out, 0);
    out.push_back(m_config.byVersion);
    out.push_back(m_config.byRevision);
    out.push_back(static_cast<uint8_t>(m_config.wBuild));
    out.push_back(static_cast<uint8_t>(m_config.wBuild >> 8));
    // Zeroed in full and filled with 15 characters at most, so the field always ends in a NUL and
    // carries no stray bytes.
    char szName[16] = {};
    std::strncpy(szName, m_config.strDeviceName.c_str(), 15);
    out.insert(out.end(), szName, szName + 16);
    return out;
}

uint32_t Runtime::Read(uint32_t dwGroup, uint32_t dwOffset, uint32_t dwLength,
                       std::vector<uint8_t>& out) const
{
    // Serves blocks that are read from offset 0 and in one piece. A length below dwMin is refused;
    // a larger one gets the block alone, without padding.
    auto whole = [&](const std::vector<uint8_t>& block, uint32_t dwMin) -> uint32_t {
        if (dwOffset != 0)
            return kErrInvalidIndexOffset;
        if (dwLength < dwMin)
            return kErrInvalidSize;
        out.assign(block.begin(), block.end());
        return 0;
    };
    switch (dwGroup) {
    case kGroupSymbolVersion: {
        if (dwOffset != 0)
            return kErrInvalidIndexOffset;
        if (dwLength < 1 || dwLength > 4)
            return kErrInvalidSize;
        // The version is a single byte; a read of 2 to 4 bytes gets zeros after it, which makes it
        // a little-endian number of that width.
        out.assign(dwLength, 0);
        out[0] = m_byVersion;
        return 0;
    }
    case kGroupUploadInfo: {
        auto info = UploadInfoBytes(m_tables);
        return whole(std::vector<uint8_t>(info.begin(), info.end()), 24);
    }
    case kGroupSymbolTable:
        return whole(m_tables.symbols, static_cast<uint32_t>(m_tables.symbols.size()));
    case kGroupDataTypeTable:
        return whole(m_tables.dataTypes, static_cast<uint32_t>(m_tables.dataTypes.size()));
    case kDataAreaGroup:
        // An offset equal to the size passes and then allows a length of 0 only. The length is
        // compared with what is left instead of being added to the offset, as that sum could wrap
        // in 32 bits.
        if (dwOffset > m_memory.size())
            return kErrInvalidIndexOffset;
        if (dwLength > m_memory.size() - dwOffset)
            return kErrInvalidSize;
        out.assign(m_memory.begin() + dwOffset, m_memory.begin() + dwOffset + dwLength);
        return 0;
    case kGroupValueByHandle: {
        const Handle* pHandle = nullptr;
        // The handle arrives in dwOffset. FindHandle limits dwLength to the variable's size, so a
        // shorter read is allowed and returns the first bytes.
        if (uint32_t dwError = FindHandle(dwOffset, dwLength, pHandle))
            return dwError;
        out.assign(At(pHandle->dwOffset), At(pHandle->dwOffset) + dwLength);
        return 0;
    }
    default:
        return kErrInvalidIndexGroup;
    }
}

uint32_t Runtime::Write(uint32_t dwGroup, uint32_t dwOffset, const uint8_t* p, uint32_t dwLength)
{
    switch (dwGroup) {
    // These groups can be read but not written, hence 0x701 instead of the 0x702 of an unknown
    // group.
    case kGroupSymbolVersion:
    case kGroupUploadInfo:
    case kGroupSymbolTable:
    case kGroupDataTypeTable:
        return kErrServiceNotSupported;
    case kDataAreaGroup:
        if (dwOffset > m_memory.size())
            return kErrInvalidIndexOffset;
        if (dwLength > m_memory.size() - dwOffset)
            return kErrInvalidSize;
        std::memcpy(m_memory.data() + dwOffset, p, dwLength);
        return 0;
    case kGroupValueByHandle: {
        const Handle* pHandle = nullptr;
        if (uint32_t dwError = FindHandle(dwOffset, dwLength, pHandle))
            return dwError;
        std::memcpy(At(pHandle->dwOffset), p, dwLength);
        return 0;
    }
    case kGroupReleaseHandle:
        return ReleaseHandle(p, dwLength);
    default:
        return kErrInvalidIndexGroup;
    }
}

std::vector<uint8_t> Runtime::ReadWrite(uint32_t dwGroup, uint32_t dwOffset, uint32_t dwReadLength,
                                        const uint8_t* pWrite, uint32_t dwWriteLength,
                                        const std::vector<ItemFailure>& failures)
{
    bool bSum = dwGroup == kGroupSumRead || dwGroup == kGroupSumWrite || dwGroup == kGroupSumReadWrite;
    // Must precede the sum methods: with at most 500 items, products such as 12 * nItems stay
    // small in their 32-bit arithmetic.
    if (bSum && dwOffset > kMaxSumItems)
        return ErrorAnswer(9, kErrInvalidSize);
    switch (dwGroup) {
    case kGroupSumRead: return SumRead(dwOffset, dwReadLength, pWrite, dwWriteLength, failures);
    case kGroupSumWrite: return SumWrite(dwOffset, dwReadLength, pWrite, dwWriteLength, failures);
    case kGroupSumReadWrite: return SumReadWrite(dwOffset, dwReadLength, pWrite, dwWriteLength, failures);
    case kGroupHandleByName: {
        std::vector<uint8_t> handle;
        // The answer has 4 bytes of data even when the client offers a larger read length.
        if (uint32_t dwError = GetHandle(pWrite, dwWriteLength, dwReadLength, handle))
            return ErrorAnswer(9, dwError);
        std::vector<uint8_t> out;
        AppendU32(out, 0);
        AppendU32(out, 4);
        out.insert(out.end(), handle.begin(), handle.end());
        return out;
    }
    default: return ErrorAnswer(9, kErrInvalidIndexGroup);
    }
}

// Answer: result, length, then one result word per item and each item's data area (zeros for a
// failed item), in the order of the items.
std::vector<uint8_t> Runtime::SumRead(uint32_t nItems, uint32_t dwReadLength, const uint8_t* pItems,
                                      uint32_t dwWriteLength,
                                      const std::vector<ItemFailure>& failures) const
{
    // The item list must fill the write data exactly, which makes the unchecked loads in the loops
    // below stay within the request.
    if (dwWriteLength != 12 * nItems)
        return ErrorAnswer(9, kErrInvalidSize);
    uint64_t nExpected = 0;
    // Two items of 2 and 4 bytes need a read length of (4 + 2) + (4 + 4) = 14. The sum is kept in
    // 64 bits because the lengths come from the client and could wrap a 32-bit one.
    for (uint32_t i = 0; i < nItems; ++i)
        nExpected += 4 + uint64_t(LoadU32(pItems + 12 * i + 8));
    if (nExpected != dwReadLength)
        return ErrorAnswer(9, kErrInvalidSize);
    std::vector<uint8_t> out;
    AppendU32(out, 0);
    AppendU32(out, dwReadLength);
    const size_t nResults = out.size();
    // Room for all result words is set aside first and filled by index later, since the data
    // behind them grows with each item and may move the buffer.
    out.resize(out.size() + 4 * size_t(nItems), 0);
    for (uint32_t i = 0; i < nItems; ++i) {
        const uint8_t* pItem = pItems + 12 * i;
        uint32_t dwLength = LoadU32(pItem + 8);
        std::vector<uint8_t> data;
        uint32_t dwResult = InjectedError(failures, i, LoadU32(pItem));
        if (dwResult == 0)
            dwResult = Read(LoadU32(pItem), LoadU32(pItem + 4), dwLength, data);
        // A table can return less than was asked for. Such an item fails as a whole, because the
        // client finds the following items by adding up the requested lengths.
        if (dwResult == 0 && data.size() != dwLength)
            dwResult = kErrInvalidSize;
        if (dwResult != 0)
            data.assign(dwLength, 0);
        StoreU32(out.data() + nResults + 4 * size_t(i), dwResult);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// Items of 12 bytes (group, offset, length), then their data one after another. Each item is
// written on its own, in order; the answer holds one result word per item.
std::vector<uint8_t> Runtime::SumWrite(uint32_t nItems, uint32_t dwReadLength, const uint8_t* pItems,
                                       uint32_t dwWriteLength, const std::vector<ItemFailure>& failures)
{
    uint64_t nExpected = 12 * uint64_t(nItems);
    // The second condition stops at the end of the write data when nItems claims more items than
    // were sent; the check below then refuses the command.
    for (uint32_t i = 0; i < nItems && 12 * uint64_t(i) + 12 <= dwWriteLength; ++i)
        nExpected += LoadU32(pItems + 12 * i + 8);
    // Two items of 2 and 4 bytes take 24 + 6 = 30 bytes of write data and a read length of 8.
    // Nothing is written unless all lengths agree.
    if (dwWriteLength < 12 * uint64_t(nItems) || nExpected != dwWriteLength || dwReadLength != 4 * nItems)
        return ErrorAnswer(9, kErrInvalidSize);
    std::vector<uint8_t> out;
    AppendU32(out, 0);
    AppendU32(out, dwReadLength);
    const uint8_t* pData = pItems + 12 * size_t(nItems);
    for (uint32_t i = 0; i < nItems; ++i) {
        const uint8_t* pItem = pItems + 12 * i;
        uint32_t dwLength = LoadU32(pItem + 8);
        uint32_t dwResult = InjectedError(failures, i, LoadU32(pItem));
        if (dwResult == 0)
            dwResult = Write(LoadU32(pItem), LoadU32(pItem + 4), pData, dwLength);
        AppendU32(out, dwResult);
        // Moves on for a failed item too, as its data is in the request all the same.
        pData += dwLength;
    }
    return out;
}

// Items of 16 bytes (group, offset, read length, write length), then their write data one after
// another. The answer holds a result word and a returned length per item, then each item's
// returned bytes (none for a failed item).
std::vector<uint8_t> Runtime::SumReadWrite(uint32_t nItems, uint32_t dwReadLength,
                                           const uint8_t* pItems, uint32_t dwWriteLength,
                                           const std::vector<ItemFailure>& failures)
{
    // Getting a handle for MAIN.Counter as the only item takes 16 + 12 = 28 bytes to write and 8 +
    // 4 = 12 to read. As in SumWrite, the loop ends where the item headers do.
    uint64_t nWrite = 16 * uint64_t(nItems), nRead = 8 * uint64_t(nItems);
    for (uint32_t i = 0; i < nItems && 16 * uint64_t(i) + 16 <= dwWriteLength; ++i) {
        nRead += LoadU32(pItems + 16 * i + 8);
        nWrite += LoadU32(pItems + 16 * i + 12);
    }
    if (dwWriteLength < 16 * uint64_t(nItems) || nWrite != dwWriteLength || nRead != dwReadLength)
        return ErrorAnswer(9, kErrInvalidSize);
    std::vector<uint8_t> heads, data;
    const uint8_t* pData = pItems + 16 * size_t(nItems);
    for (uint32_t i = 0; i < nItems; ++i) {
        const uint8_t* pItem = pItems + 16 * i;
        uint32_t dwItemRead = LoadU32(pItem + 8), dwItemWrite = LoadU32(pItem + 12);
        std::vector<uint8_t> returned;
        uint32_t dwResult = InjectedError(failures, i, LoadU32(pItem));
        if (dwResult == 0)
            dwResult = ReadWriteItem(LoadU32(pItem), LoadU32(pItem + 4), dwItemRead, pData, dwItemWrite, returned);
        if (dwResult != 0)
            returned.clear();
        AppendU32(heads, dwResult);
        // The client finds each item's bytes by these lengths, so a failed or short item needs no
        // padding and the whole answer may be smaller than dwReadLength.
        AppendU32(heads, static_cast<uint32_t>(returned.size()));
        data.insert(data.end(), returned.begin(), returned.end());
        pData += dwItemWrite;
    }
    std::vector<uint8_t> out;
    AppendU32(out, 0);
    AppendU32(out, static_cast<uint32_t>(heads.size() + data.size()));
    out.insert(out.end(), heads.begin(), heads.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// One item of a sum read-write: an item that only reads is a read, one that only writes a write.
uint32_t Runtime::ReadWriteItem(uint32_t dwGroup, uint32_t dwOffset, uint32_t dwReadLength,
                                const uint8_t* pWrite, uint32_t dwWriteLength, std::vector<uint8_t>& out)
{
    // Tested first because a handle request both writes a name and reads a handle. Any other item
    // with both lengths set ends in 0x701, and that includes a sum command inside a sum command,
    // so the calls cannot nest.
    if (dwGroup == kGroupHandleByName)
        return GetHandle(pWrite, dwWriteLength, dwReadLength, out);
    if (dwWriteLength == 0)
        return Read(dwGroup, dwOffset, dwReadLength, out);
    if (dwReadLength == 0)
        return Write(dwGroup, dwOffset, pWrite, dwWriteLength);
    return kErrServiceNotSupported;
}

// The name in the PLC's syntax (MAIN.St.Arr[2], letter case ignored), with or without a closing
// NUL; the answer is the 4-byte handle. A name that does not resolve: 0x710 (symbol not found).
uint32_t Runtime::GetHandle(const uint8_t* pName, uint32_t dwNameLength, uint32_t dwReadLength,
                            std::vector<uint8_t>& out)
{
    // Checked before the handle is made, so a refused request leaves none behind.
    if (dwReadLength < 4)
        return kErrInvalidSize;
    std::string strName(reinterpret_cast<const char*>(pName), dwNameLength);
    // Cuts at the first NUL, so anything after it is ignored too.
    strName.erase(std::find(strName.begin(), strName.end(), '\0'), strName.end());
    Location at;
    if (!Resolve(strName, at))
        return kErrSymbolNotFound;
    // Each request gets a new number, even for a name that already has a handle, and each has to
    // be released on its own. The path is stored with it so that FollowHandles can look the
    // variable up again.
    uint32_t dwHandle = m_dwNextHandle++;
    m_handles[dwHandle] = Handle{strName, at.type, at.dwOffset, 0};
    out.clear();
    AppendU32(out, dwHandle);
    return 0;
}

// A handle never given or released: 0x710 (symbol not found); one whose variable a download
// removed or moved: 0x711 (symbol version invalid), until it is released.
uint32_t Runtime::FindHandle(uint32_t dwHandle, uint32_t dwLength, const Handle*& pHandle) const
{
    auto it = m_handles.find(dwHandle);
    if (it == m_handles.end())
        return kErrSymbolNotFound;
    if (it->second.dwInvalid)
        return it->second.dwInvalid;
    if (dwLength > it->second.type->dwSize)
        return kErrInvalidSize;
    // Set on success only. It points into m_handles and must not be used after that entry is
    // released.
    pHandle = &it->second;
    return 0;
}

uint32_t Runtime::ReleaseHandle(const uint8_t* p, uint32_t dwLength)
{
    if (dwLength != 4)
        return kErrInvalidSize;
    // Invalid handles can be released like valid ones. Releasing the same handle a second time
    // finds no entry and gives 0x710.
    return m_handles.erase(LoadU32(p)) ? uint32_t(0) : uint32_t(kErrSymbolNotFound);
}

} // namespace plcsim
