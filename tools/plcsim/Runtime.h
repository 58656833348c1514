// One PLC runtime behind an AMS port: its program, tables, data area and symbol version, and the
// answers to the ADS requests addressed to it. Not thread-safe: the simulator holds its lock
// around every use.
#pragma once

#include "tools/plcsim/PlcSim.h"
#include "tools/plcsim/Tables.h"

#include <map>

namespace plcsim {

// Where a path points: its type and its offset in the data area.
struct Location {
    TypeRef type;
    uint32_t dwOffset = 0;
};

// A sum command's item to answer with an error: item nItem, or every item of index group
// itemGroup when that is given.
struct ItemFailure {
    uint32_t nItem = 0;
    uint32_t dwError = 0;
    std::optional<uint32_t> itemGroup;
};

class Runtime {
public:
    // Handles are numbered from here, far from any offset, so that an offset taken for a handle
    // (or the other way round) is not served by chance.
    static constexpr uint32_t kFirstHandle = 0x10000001;

    bool Load(const RuntimeConfig& config, std::string& strError);
    // A program change (PlcSim.h says what each kind does). False with strError when the new
    // declarations do not parse; the runtime is then unchanged.
    bool Change(const ProgramChange& change, std::string& strError);
    // Whether declarations parse as this runtime's program (the change would be taken).
    bool Parses(const std::string& strDeclarations, const std::string& strSourceName,
                Program& program, std::string& strError) const;

    uint16_t AmsPort() const { return m_config.wAmsPort; }
    size_t OpenHandles() const { return m_handles.size(); }
    uint8_t Version() const { return m_byVersion; }
    uint32_t OnlineChanges() const { return m_dwOnlineChanges; }
    const Program& GetProgram() const { return m_program; }
    const Tables& GetTables() const { return m_tables; }

    // MAIN.Motor.Speed, MAIN.Grid[1,-2], MAIN.Recipes[2].Name; letter case ignored.
    bool Resolve(const std::string& strPath, Location& location) const;
    uint8_t* At(uint32_t dwOffset) { return m_memory.data() + dwOffset; }
    const uint8_t* At(uint32_t dwOffset) const { return m_memory.data() + dwOffset; }

    // The ADS data of the answer to a request (command id, request data): the result word first.
    std::vector<uint8_t> Answer(uint16_t wCommand, const std::vector<uint8_t>& request,
                                const std::vector<ItemFailure>& failures);

private:
    std::vector<uint8_t> ReadDeviceInfo() const;
    uint32_t Read(uint32_t dwGroup, uint32_t dwOffset, uint32_t dwLength,
                  std::vector<uint8_t>& out) const;
    uint32_t Write(uint32_t dwGroup, uint32_t dwOffset, const uint8_t* p, uint32_t dwLength);
    std::vector<uint8_t> ReadWrite(uint32_t dwGroup, uint32_t dwOffset, uint32_t dwReadLength,
                                   const uint8_t* pWrite, uint32_t dwWriteLength,
                                   const std::vector<ItemFailure>& failures);
    uint32_t ReadWriteItem(uint32_t dwGroup, uint32_t dwOffset, uint32_t dwReadLength,
                           const uint8_t* pWrite, uint32_t dwWriteLength, std::vector<uint8_t>& out);
    // The sum commands: nItems sub-commands in one request, answered item by item.
    std::vector<uint8_t> SumRead(uint32_t nItems, uint32_t dwReadLength, const uint8_t* pItems,
                                 uint32_t dwWriteLength, const std::vector<ItemFailure>& failures) const;
    std::vector<uint8_t> SumWrite(uint32_t nItems, uint32_t dwReadLength, const uint8_t* pItems,
                                  uint32_t dwWriteLength, const std::vector<ItemFailure>& failures);
    std::vector<uint8_t> SumReadWrite(uint32_t nItems, uint32_t dwReadLength, const uint8_t* pItems,
                                      uint32_t dwWriteLength, const std::vector<ItemFailure>& failures);

    // Variable handles (0xF003 get by name, 0xF005 read or write by handle, 0xF006 release).
    struct Handle {
        std::string strPath;   // the name it was asked for
        TypeRef type;
        uint32_t dwOffset = 0;
        uint32_t dwInvalid = 0; // not 0: the error it answers (a download, or its variable gone)
    };
    uint32_t GetHandle(const uint8_t* pName, uint32_t dwNameLength, uint32_t dwReadLength,
                       std::vector<uint8_t>& out);
    uint32_t FindHandle(uint32_t dwHandle, uint32_t dwLength, const Handle*& pHandle) const;
    uint32_t ReleaseHandle(const uint8_t* p, uint32_t dwLength);

    // Switches to a new program; variables of the same name and type keep their values. An empty
    // source name keeps the current one.
    bool SwitchProgram(const std::string& strDeclarations, const std::string& strSourceName,
                       std::string& strError);
    void FollowHandles();
    static uint32_t NewAppTimestamp(uint32_t dwLast);
    void PublishAppInfo();

    RuntimeConfig m_config;
    uint32_t m_dwOnlineChanges = 0;  // _AppInfo.OnlineChangeCnt
    uint32_t m_dwAppTimestamp = 0;   // _AppInfo.AppTimestamp
    std::map<uint32_t, Handle> m_handles;
    uint32_t m_dwNextHandle = kFirstHandle;
    Program m_program;
    Tables m_tables;
    std::vector<uint8_t> m_memory;
    uint8_t m_byVersion = 1;
};

// The ADS data of an answer that carries only an error: the result word, and for read and
// read-write a zero length after it.
std::vector<uint8_t> ErrorAnswer(uint16_t wCommand, uint32_t dwError);

} // namespace plcsim
