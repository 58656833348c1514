// plcsim's declaration parser and layout over arbitrary text, as a runtime takes a program: parse,
// lay out, build the symbol and data-type tables. Besides crashes, it holds the layout to what
// clients rely on: an error names the source and a line; every variable lies aligned inside the
// data area, every member inside its structure, and every elementary value can be shown.
#include "fuzz/declarations/DeclarationsFuzz.h"

#include "tools/plcsim/Program.h"
#include "tools/plcsim/Tables.h"
#include "tools/plcsim/Values.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kSource[] = "fuzz.st";

void Require(bool bHolds, const char* pszWhat)
{
    if (bHolds) return;
    fprintf(stderr, "fuzz_declarations: the layout broke a promise: %s\n", pszWhat);
    abort();
}

// "fuzz.st:<line>: <reason>"
bool IsLocatedError(const std::string& strError)
{
    const std::string strPrefix = std::string(kSource) + ":";
    size_t i = strPrefix.size();
    if (strError.compare(0, i, strPrefix) != 0 || i >= strError.size() || !isdigit(static_cast<unsigned char>(strError[i])))
        return false;
    while (i < strError.size() && isdigit(static_cast<unsigned char>(strError[i]))) ++i;
    return strError.compare(i, 2, ": ") == 0 && strError.size() > i + 2;
}

void RequireSoundType(const plcsim::Type& type)
{
    Require(type.dwAlign >= 1 && type.dwAlign <= 8, "alignment 1 to 8");
    Require(type.init.size() == type.dwSize, "a type's initial value has its size");
    for (const plcsim::Member& member : type.members) {
        Require(member.dwOffset % member.type->dwAlign == 0, "a member is aligned");
        Require(uint64_t(member.dwOffset) + member.type->dwSize <= type.dwSize, "a member lies inside its structure");
    }
}

void RequireSoundProgram(const plcsim::Program& program)
{
    for (const plcsim::TypeRef& type : program.types) RequireSoundType(*type);
    for (const plcsim::Variable& var : program.variables) {
        RequireSoundType(*var.type);
        Require(var.dwOffset % var.type->dwAlign == 0, "a variable is aligned");
        Require(uint64_t(var.dwOffset) + var.type->dwSize <= program.image.size(), "a variable lies inside the data area");
        if (var.type->IsElementary())
            Require(!plcsim::FormatValue(*var.type, program.image.data() + var.dwOffset).empty(), "a value can be shown");
    }
}

} // namespace

int FuzzDeclarations(const uint8_t* pData, size_t nSize)
{
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);
    plcsim::Program program;
    std::string strError;
    if (!plcsim::ParseProgram(strText, kSource, program, strError)) {
        Require(IsLocatedError(strError), "an error says \"<source>:<line>: <reason>\"");
        return 0;
    }
    RequireSoundProgram(program);
    const plcsim::Tables tables = plcsim::BuildTables(program);
    Require(tables.dwSymbolCount == program.variables.size(), "one symbol per variable");
    Require(tables.symbols.size() % plcsim::kEntryAlign == 0 && tables.dataTypes.size() % plcsim::kEntryAlign == 0,
            "table entries are padded");
    return 0;
}
