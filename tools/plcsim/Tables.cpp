/*
 * Serializes a program's variables and types into the byte tables that clients upload. BuildTables
 * writes one entry per variable, then gathers the types reachable from the declared types and the
 * variables into a map, and writes one entry per type in the map's order. Each entry goes through
 * an EntryWriter, which appends to the shared table and fills in the entry's length at the end.
 * UploadInfoBytes then packs the counts and sizes of the finished tables.
 */
#include "tools/plcsim/Tables.h"
#include "tools/plcsim/PlcSim.h"

#include <map>

namespace plcsim {
namespace {

constexpr uint32_t kTypeFlagDataType = 0x1;
constexpr uint32_t kTypeFlagDataItem = 0x2;

// Appends one entry to a buffer that may already hold others. The constructor notes where the
// entry starts and reserves its length word; Finish must be called last, since the length is known
// only then. The start is kept as an index because a growing vector can move its bytes.
class EntryWriter {
public:
    explicit EntryWriter(std::vector<uint8_t>& out) : m_out(out), m_nStart(out.size()) { U32(0); }

    void U16(uint32_t v) { Bytes(v, 2); }
    void U32(uint32_t v) { Bytes(v, 4); }
    void Text(const std::string& str)
    {
        m_out.insert(m_out.end(), str.begin(), str.end());
        m_out.push_back(0);
    }
    // Pads the entry and writes its length word.
    void Finish()
    {
        // Padding counts from the entry's own start, not from the start of the buffer.
        while ((m_out.size() - m_nStart) % kEntryAlign)
            m_out.push_back(0);
        uint32_t dwLength = static_cast<uint32_t>(m_out.size() - m_nStart);
        for (int i = 0; i < 4; ++i)
            m_out[m_nStart + i] = static_cast<uint8_t>(dwLength >> (8 * i));
    }

private:
    void Bytes(uint32_t v, int n)
    {
        // Low byte first, whatever the host's byte order: 0x1234 as two bytes gives 34 12.
        for (int i = 0; i < n; ++i)
            m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>& m_out;
    size_t m_nStart;
};

// The three text lengths leave out the terminating zeros that Text adds. For MAIN.a of type INT
// without a comment: 30 fixed bytes, then 7 + 4 + 1 of text make 42, padded to 44.
void WriteSymbol(std::vector<uint8_t>& out, const Variable& var)
{
    EntryWriter w(out);
    w.U32(kDataAreaGroup);
    w.U32(var.dwOffset);
    w.U32(var.type->dwSize);
    w.U32(var.type->dwAdsType);
    w.U32(0);
    w.U16(static_cast<uint32_t>(var.strName.size()));
    w.U16(static_cast<uint32_t>(var.type->strName.size()));
    w.U16(static_cast<uint32_t>(var.strComment.size()));
    w.Text(var.strName);
    w.Text(var.type->strName);
    w.Text(var.strComment);
    w.Finish();
}

// A type entry, or (with a member) a sub-item entry inside its structure's entry.
void WriteDataType(std::vector<uint8_t>& out, const Type& type, const Member* pMember)
{
    const std::string& strName = pMember ? pMember->strName : type.strName;
    std::string strTypeName = pMember ? type.strName : type.BaseTypeName();
    const std::string strComment = pMember ? pMember->strComment : std::string();
    const std::vector<Member> noMembers;
    // A sub-item lists no members of its own, even when it is a structure; it only names its type.
    // So the recursion below goes one level deep.
    const std::vector<Member>& members = pMember ? noMembers : type.members;
    EntryWriter w(out);
    w.U32(1);  // version
    w.U32(0);  // hash values
    w.U32(0);
    w.U32(type.dwSize);
    w.U32(pMember ? pMember->dwOffset : 0);
    w.U32(type.dwAdsType);
    w.U32(pMember ? kTypeFlagDataItem : kTypeFlagDataType);
    w.U16(static_cast<uint32_t>(strName.size()));
    w.U16(static_cast<uint32_t>(strTypeName.size()));
    w.U16(static_cast<uint32_t>(strComment.size()));
    w.U16(static_cast<uint32_t>(type.dims.size()));
    w.U16(static_cast<uint32_t>(members.size()));
    w.Text(strName);
    w.Text(strTypeName);
    w.Text(strComment);
    for (const Dimension& dim : type.dims) {
        // A negative lower bound goes out in two's complement: -2 becomes FE FF FF FF.
        w.U32(static_cast<uint32_t>(dim.nLower));
        w.U32(dim.dwCount);
    }
    // Sub-items are written while the outer entry is still open, so their bytes count in its
    // length.
    for (const Member& member : members)
        WriteDataType(out, *member.type, &member);
    w.Finish();
}

// Every structure, alias and array type the program uses, by name.
void CollectTypes(const TypeRef& type, std::map<std::string, TypeRef>& types)
{
    // A type already in the map ends the descent, so a type shared by several members is walked
    // once.
    if (type->IsElementary() || !types.emplace(type->strName, type).second)
        return;
    if (type->eKind == Type::Kind::Array)
        CollectTypes(type->element, types);
    for (const Member& member : type->members)
        CollectTypes(member.type, types);
}

} // namespace

Tables BuildTables(const Program& program)
{
    Tables tables;
    for (const Variable& var : program.variables)
        WriteSymbol(tables.symbols, var);
    tables.dwSymbolCount = static_cast<uint32_t>(program.variables.size());

    std::map<std::string, TypeRef> types; // std::string orders byte by byte as unsigned
    // Declared types are included even if no variable uses them; the variables then add array
    // types written directly in their declarations.
    for (const TypeRef& type : program.types)
        CollectTypes(type, types);
    for (const Variable& var : program.variables)
        CollectTypes(var.type, types);
    for (const auto& [strName, type] : types)
        WriteDataType(tables.dataTypes, *type, nullptr);
    tables.dwDataTypeCount = static_cast<uint32_t>(types.size());
    return tables;
}

std::array<uint8_t, 24> UploadInfoBytes(const Tables& tables)
{
    const uint32_t adwWords[6] = {tables.dwSymbolCount,
                                  static_cast<uint32_t>(tables.symbols.size()),
                                  tables.dwDataTypeCount,
                                  static_cast<uint32_t>(tables.dataTypes.size()), 0, 0};
    std::array<uint8_t, 24> bytes{};
    // Byte i comes from word i / 4. A symbol table of 300 bytes (0x12C) puts 2C at byte 4 and 01
    // at byte 5.
    for (int i = 0; i < 24; ++i)
        bytes[i] = static_cast<uint8_t>(adwWords[i / 4] >> (8 * (i % 4)));
    return bytes;
}

} // namespace plcsim
