// Resolves the declared types, lays out structures, arrays and the data area the way a TwinCAT
// runtime does (natural alignment up to 8 bytes; a structure aligned as its widest member and
// padded to a multiple of that), and writes every initial value into the data area.
#include "tools/plcsim/Program.h"
#include "tools/plcsim/Bytes.h"
#include "tools/plcsim/Syntax.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace plcsim {
namespace {

// Also bounds each structure and each array, so offsets up to this limit can pass through the
// 32-bit AlignUp without wrapping.
constexpr uint32_t kMaxDataArea = 64u << 20; // keeps a mistyped bound from eating the memory
constexpr size_t kMaxTypeNesting = 64;        // structures within structures, so the stack holds
constexpr uint64_t kMaxTypeBytes = 256u << 20; // all types' initial values together, so a short
                                               // text of many large types cannot eat the memory

struct LayoutError : std::runtime_error {
    LayoutError(int nLine, const std::string& strReason)
        : std::runtime_error(std::to_string(nLine) + ": " + strReason) {}
};

// Rounds up by integer division: 5 aligned to 4 is (5 + 3) / 4 * 4 = 8, while 8 stays 8. dwAlign
// must not be 0; Type starts it at 1.
uint32_t AlignUp(uint32_t dwValue, uint32_t dwAlign) { return (dwValue + dwAlign - 1) / dwAlign * dwAlign; }

// The size doubles as the alignment, so an LREAL sits on a multiple of 8 and a BOOL anywhere.
TypeRef MakeElementary(const char* pszName, uint32_t dwSize, uint32_t dwAdsType)
{
    auto type = std::make_shared<Type>();
    type->strName = pszName;
    type->dwSize = type->dwAlign = dwSize;
    type->dwAdsType = dwAdsType;
    type->init.assign(dwSize, 0);
    return type;
}

// Built once, on the first call, and shared by every program parsed afterwards. Two programs that
// use INT therefore point to the same Type object. STRING is missing because its size depends on a
// length; ElementaryType handles it.
const std::map<std::string, TypeRef>& ElementaryTypes()
{
    static const std::map<std::string, TypeRef> s_types = [] {
        std::map<std::string, TypeRef> types;
        for (const TypeRef& type : {
                 MakeElementary("BOOL", 1, kAdsBit), MakeElementary("BYTE", 1, kAdsUInt8),
                 MakeElementary("SINT", 1, kAdsInt8), MakeElementary("USINT", 1, kAdsUInt8),
                 MakeElementary("INT", 2, kAdsInt16), MakeElementary("UINT", 2, kAdsUInt16),
                 MakeElementary("WORD", 2, kAdsUInt16), MakeElementary("DINT", 4, kAdsInt32),
                 MakeElementary("UDINT", 4, kAdsUInt32), MakeElementary("DWORD", 4, kAdsUInt32),
                 MakeElementary("DT", 4, kAdsUInt32),
                 MakeElementary("REAL", 4, kAdsReal32), MakeElementary("LREAL", 8, kAdsReal64)})
            types[type->strName] = type;
        return types;
    }();
    return s_types;
}

// Turns the parsed syntax into types and a data area by recursion: a named type is built when
// something first refers to it and then kept in m_resolved. Errors leave as LayoutError from any
// depth, after which the builder is of no further use. It keeps a reference to the syntax and
// pointers into it, so the syntax must outlive it.
class Builder {
public:
    explicit Builder(const Syntax& syntax) : m_syntax(syntax)
    {
        // All names are registered before any type is resolved, so a structure may use a type that
        // is declared further down.
        for (const TypeDeclaration& decl : syntax.types) {
            std::string strKey = UpperCase(decl.strName);
            // ResolveNamed looks for elementary names first, so a declared type called INT could
            // never be reached.
            if (ElementaryTypes().count(strKey) || strKey == "STRING")
                throw LayoutError(decl.nLine, "type " + decl.strName + " is an elementary type");
            if (!m_decls.emplace(strKey, &decl).second)
                throw LayoutError(decl.nLine, "type " + decl.strName + " declared twice");
        }
    }

    void Run(Program& program)
    {
        // Declared types are resolved even when no variable uses them, so that they appear in
        // program.types and their errors are reported.
        for (const TypeDeclaration& decl : m_syntax.types)
            program.types.push_back(ResolveNamed(decl.strName, decl.nLine));
        // One set serves all blocks, so two blocks with the same prefix cannot both declare the
        // same name.
        std::set<std::string> names;
        for (const VariableBlock& block : m_syntax.blocks)
            for (const Declaration& decl : block.variables)
                AddVariable(program, block.strPrefix + "." + decl.strName, decl, names);
    }

private:
    void AddVariable(Program& program, const std::string& strName, const Declaration& decl,
                     std::set<std::string>& names)
    {
        if (!names.insert(UpperCase(strName)).second)
            throw LayoutError(decl.nLine, "variable " + strName + " declared twice");
        Variable var{strName, Resolve(decl.type), 0, decl.strComment};
        // The image's current size is the first free byte. After a BOOL at offset 0 the size is 1,
        // so a UDINT goes to offset 4 and the image grows to 8; the 3 bytes between are zero.
        var.dwOffset = AlignUp(static_cast<uint32_t>(program.image.size()), var.type->dwAlign);
        if (var.dwOffset + uint64_t(var.type->dwSize) > kMaxDataArea)
            throw LayoutError(decl.nLine, "the data area would exceed 64 MB");
        program.image.resize(var.dwOffset + var.type->dwSize, 0);
        // Taken after the resize, which may move the image to other memory.
        uint8_t* p = program.image.data() + var.dwOffset;
        // The type's own initial bytes go in first and the declaration's value on top, so a
        // partial structure value leaves the other members at the defaults of their type.
        std::memcpy(p, var.type->init.data(), var.type->dwSize);
        if (decl.init)
            ApplyInit(*var.type, *decl.init, p);
        program.variables.push_back(std::move(var));
    }

    TypeRef Resolve(const TypeSpec& typeSpec)
    {
        switch (typeSpec.eKind) {
        case TypeSpec::Kind::String: return StringType(typeSpec.dwLength);
        case TypeSpec::Kind::Array: return MakeArray(typeSpec);
        case TypeSpec::Kind::Named: break;
        }
        return ResolveNamed(typeSpec.strName, typeSpec.nLine);
    }

    TypeRef ResolveNamed(const std::string& strName, int nLine)
    {
        std::string strKey = UpperCase(strName);
        // A null TypeRef here means the name is not elementary; it is not an error yet.
        if (TypeRef type = ElementaryType(strName))
            return type;
        if (auto it = m_resolved.find(strKey); it != m_resolved.end())
            return it->second;
        auto itDecl = m_decls.find(strKey);
        if (itDecl == m_decls.end())
            throw LayoutError(nLine, "unknown type " + strName);
        // m_resolving holds the types whose construction has begun but not ended. Meeting one of
        // them again means a cycle, directly or through an array or another structure, which would
        // otherwise recurse without end.
        if (!m_resolving.insert(strKey).second)
            throw LayoutError(nLine, "type " + strName + " contains itself");
        if (m_resolving.size() > kMaxTypeNesting)
            throw LayoutError(nLine, "types nested too deeply");
        const TypeDeclaration& decl = *itDecl->second;
        TypeRef type = decl.bStruct ? MakeStruct(decl) : MakeAlias(decl);
        // Both updates come after the type is complete, so m_resolved holds finished types only
        // and a second use of a type elsewhere is not taken for a cycle.
        m_resolving.erase(strKey);
        m_resolved[strKey] = type;
        return type;
    }

    // Works in two passes: the first places the members and finds size and alignment, the second
    // fills the initial bytes, which need the final size. ST_Motor with an INT and a STRING(20)
    // puts them at 0 and 2, ends at 23 and is padded to 24, because the INT makes the alignment 2.
    TypeRef MakeStruct(const TypeDeclaration& decl)
    {
        auto type = std::make_shared<Type>();
        type->eKind = Type::Kind::Struct;
        type->strName = decl.strName;
        type->dwAdsType = kAdsBigType;
        std::set<std::string> names;
        uint64_t nOffset = 0;
        for (const Declaration& m : decl.members) {
            if (!names.insert(UpperCase(m.strName)).second)
                throw LayoutError(m.nLine, "member " + m.strName + " declared twice");
            Member member{m.strName, Resolve(m.type), 0, m.strComment};
            nOffset = AlignUp(static_cast<uint32_t>(nOffset), member.type->dwAlign);
            member.dwOffset = static_cast<uint32_t>(nOffset);
            nOffset += member.type->dwSize;
            if (nOffset > kMaxDataArea)
                throw LayoutError(m.nLine, "structure " + decl.strName + " exceeds 64 MB");
            type->dwAlign = std::max(type->dwAlign, member.type->dwAlign);
            type->members.push_back(std::move(member));
        }
        type->dwSize = AlignUp(static_cast<uint32_t>(nOffset), type->dwAlign);
        // Charged before the buffer is allocated, so a type over the total limit fails without
        // taking the memory.
        ChargeTypeBytes(type->dwSize, decl.nLine);
        type->init.assign(type->dwSize, 0);
        for (size_t i = 0; i < type->members.size(); ++i) {
            const Member& member = type->members[i];
            uint8_t* p = type->init.data() + member.dwOffset;
            std::memcpy(p, member.type->init.data(), member.type->dwSize);
            // The first pass adds exactly one member per declaration, so the same index fits both
            // lists.
            if (decl.members[i].init)
                ApplyInit(*member.type, *decl.members[i].init, p);
        }
        return type;
    }

    // An alias is a copy of its base under another name, with the base kept in element. Another
    // alias, a structure or an array is refused as base, so the element of an alias is always an
    // elementary or string type.
    TypeRef MakeAlias(const TypeDeclaration& decl)
    {
        TypeRef base = Resolve(decl.alias.type);
        if (!base->IsElementary())
            throw LayoutError(decl.nLine, "an alias of " + base->strName + " is not supported");
        // A copy, because the base is shared and its initial bytes must not change with the
        // alias's own value.
        auto type = std::make_shared<Type>(*base);
        type->eKind = Type::Kind::Alias;
        type->strName = decl.strName;
        type->element = base;
        if (decl.alias.init)
            ApplyInit(*base, *decl.alias.init, type->init.data());
        return type;
    }

    // Builds a new type each time it is called; arrays have no entry in m_resolved. For [0..1,
    // -2..2] OF REAL the name becomes "ARRAY [0..1,-2..2] OF REAL", the count 2 * 5 = 10 and the
    // size 40 bytes.
    TypeRef MakeArray(const TypeSpec& typeSpec)
    {
        TypeRef element = Resolve(*typeSpec.element);
        auto type = std::make_shared<Type>();
        type->eKind = Type::Kind::Array;
        type->dims = typeSpec.dims;
        type->element = element;
        type->dwAlign = element->dwAlign;
        type->dwAdsType = element->dwAdsType;
        type->strName = "ARRAY [";
        uint64_t nCount = 1;
        for (const Dimension& dim : typeSpec.dims) {
            if (type->strName.back() != '[')
                type->strName += ",";
            // The upper bound is computed in 64 bits, since lower bound plus count can leave the
            // 32-bit range before the 1 is taken off.
            type->strName += std::to_string(dim.nLower) + ".." +
                             std::to_string(int64_t(dim.nLower) + dim.dwCount - 1);
            nCount *= dim.dwCount;
            // Tested after each dimension, not once at the end: with elements of at least one byte
            // the count is then at most 64M before the next multiplication, and the 64-bit product
            // cannot wrap.
            if (nCount * element->dwSize > kMaxDataArea)
                throw LayoutError(typeSpec.nLine, "array exceeds 64 MB");
        }
        type->strName += "] OF " + element->strName;
        type->dwSize = static_cast<uint32_t>(nCount * element->dwSize);
        ChargeTypeBytes(type->dwSize, typeSpec.nLine);
        type->init.reserve(type->dwSize);
        for (uint64_t i = 0; i < nCount; ++i)
            type->init.insert(type->init.end(), element->init.begin(), element->init.end());
        return type;
    }

    // Adds up over the whole program. An array inside a structure counts twice, once for itself
    // and once within the structure, because both hold their own initial bytes.
    void ChargeTypeBytes(uint64_t nBytes, int nLine)
    {
        m_nTypeBytes += nBytes;
        if (m_nTypeBytes > kMaxTypeBytes)
            throw LayoutError(nLine, "the program's types exceed 256 MB");
    }

    // Writes one value over the bytes at p, which must span type.dwSize and already hold the
    // defaults; whatever the initializer leaves out stays as it is. Nested values recurse through
    // the array and structure variants.
    void ApplyInit(const Type& type, const Initializer& init, uint8_t* p)
    {
        if (type.eKind == Type::Kind::Alias)
            return ApplyInit(*type.element, init, p);
        switch (init.eKind) {
        case Initializer::Kind::Value: {
            std::string strError;
            if (!type.IsElementary())
                throw LayoutError(init.nLine, type.strName + " needs " +
                                                  (type.eKind == Type::Kind::Array ? "[...]" : "(...)") +
                                                  " as its initial value");
            if (!EncodeLiteral(type, init.value, p, strError))
                throw LayoutError(init.nLine, strError);
            return;
        }
        case Initializer::Kind::Array: return ApplyArrayInit(type, init, p);
        case Initializer::Kind::Struct: return ApplyStructInit(type, init, p);
        }
    }

    // The values fill the elements in memory order (last index fastest); the rest keep theirs.
    void ApplyArrayInit(const Type& type, const Initializer& init, uint8_t* p)
    {
        if (type.eKind != Type::Kind::Array)
            throw LayoutError(init.nLine, type.strName + " is not an array");
        uint32_t dwElementSize = type.element->dwSize;
        // Elements of size 0 give a count of 0, which avoids the division and makes any listed
        // value an error.
        uint64_t nCount = dwElementSize ? type.dwSize / dwElementSize : 0, nAt = 0;
        for (const Initializer::Item& item : init.items) {
            // Checked before the writes, so they stay inside the array. With 4 elements, a value
            // repeated 3 times and then a single one reach 3 + 1 = 4 and fit; one more value
            // throws.
            if (nAt + item.dwRepeat > nCount)
                throw LayoutError(item.value.nLine, "more initial values than the " +
                                                        std::to_string(nCount) + " elements of " +
                                                        type.strName);
            for (uint32_t r = 0; r < item.dwRepeat; ++r)
                ApplyInit(*type.element, item.value, p + (nAt++) * dwElementSize);
        }
    }

    void ApplyStructInit(const Type& type, const Initializer& init, uint8_t* p)
    {
        if (type.eKind != Type::Kind::Struct)
            throw LayoutError(init.nLine, type.strName + " is not a structure");
        // Fields are found by name, so their order is free. A member named twice is written twice,
        // in the order of the text.
        for (const Initializer::Field& field : init.fields) {
            auto it = std::find_if(type.members.begin(), type.members.end(), [&](const Member& m) {
                return SameNoCase(m.strName, field.strMember);
            });
            if (it == type.members.end())
                throw LayoutError(field.value.nLine, type.strName + " has no member " + field.strMember);
            ApplyInit(*it->type, field.value, p + it->dwOffset);
        }
    }

    const Syntax& m_syntax;
    // Keys of this map and the next two are upper-case names, which makes type names independent
    // of letter case.
    std::map<std::string, const TypeDeclaration*> m_decls;
    std::map<std::string, TypeRef> m_resolved;
    std::set<std::string> m_resolving;
    uint64_t m_nTypeBytes = 0;
};

} // namespace

// A plain STRING gets a new Type object on each call, unlike the shared elementary ones, so types
// have to be compared by content rather than by pointer alone.
TypeRef ElementaryType(const std::string& strName)
{
    std::string strKey = UpperCase(strName);
    if (strKey == "STRING")
        return StringType(80);
    auto it = ElementaryTypes().find(strKey);
    return it == ElementaryTypes().end() ? nullptr : it->second;
}

TypeRef StringType(uint32_t dwLength)
{
    auto type = std::make_shared<Type>();
    type->eKind = Type::Kind::String;
    type->strName = "STRING(" + std::to_string(dwLength) + ")";
    // One byte more than the length, for the closing NUL: STRING(80) takes 81 bytes. The alignment
    // stays at 1.
    type->dwSize = dwLength + 1;
    type->dwAdsType = kAdsString;
    type->init.assign(type->dwSize, 0);
    return type;
}

bool ParseProgram(const std::string& strText, const std::string& strSource, Program& program,
                  std::string& strError)
{
    Syntax syntax;
    if (!ParseSyntax(strText, syntax, strError)) {
        strError = strSource + ":" + strError;
        return false;
    }
    try {
        // Built in a local and moved out at the end, so the caller's program is untouched when the
        // layout fails.
        Program built;
        Builder(syntax).Run(built);
        program = std::move(built);
        return true;
    } catch (const LayoutError& e) {
        strError = strSource + ":" + e.what();
        return false;
    }
}

} // namespace plcsim
