// A runtime's program: its data types with their layout, its variables with their offsets in the
// data area, and the data area's initial bytes, made from declarations in IEC 61131-3 syntax.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plcsim {

// ADS data type identifiers the tables carry.
enum : uint32_t {
    kAdsInt16 = 2, kAdsInt32 = 3, kAdsReal32 = 4, kAdsReal64 = 5, kAdsInt8 = 16, kAdsUInt8 = 17,
    kAdsUInt16 = 18, kAdsUInt32 = 19, kAdsString = 30, kAdsBit = 33, kAdsBigType = 65,
};

struct Type;
using TypeRef = std::shared_ptr<const Type>;

struct Member {
    std::string strName;
    TypeRef type;
    uint32_t dwOffset = 0;        // within the structure
    std::string strComment;
};

struct Dimension {
    int32_t nLower = 0;
    uint32_t dwCount = 0;
};

struct Type {
    enum class Kind { Elementary, String, Struct, Array, Alias } eKind = Kind::Elementary;
    std::string strName;          // "INT", "STRING(80)", "ST_Motor", "ARRAY [0..1,-2..2] OF REAL"
    uint32_t dwSize = 0;
    uint32_t dwAlign = 1;
    uint32_t dwAdsType = 0;
    std::vector<Member> members;  // Struct
    std::vector<Dimension> dims;  // Array, first dimension first
    TypeRef element;              // Array: element type; Alias: base type
    std::vector<uint8_t> init;    // one value's initial bytes (member and alias initial values)

    // The name of the base type the tables carry: an array's element type, an alias's base type.
    std::string BaseTypeName() const { return element ? element->strName : std::string(); }
    bool IsElementary() const { return eKind == Kind::Elementary || eKind == Kind::String; }
};

struct Variable {
    std::string strName;          // as published: MAIN.Counter, GVL.Level
    TypeRef type;
    uint32_t dwOffset = 0;        // in the data area (index group 0x4040)
    std::string strComment;       // the comment after its declaration on the same line
};

struct Program {
    std::vector<TypeRef> types;   // declared types (structures, aliases), in declaration order
    std::vector<Variable> variables; // in declaration order
    std::vector<uint8_t> image;   // the data area with every initial value
};

// Parses and lays out a program; false with strError "<source>:<line>: <reason>" on an error.
bool ParseProgram(const std::string& strText, const std::string& strSource, Program& program,
                  std::string& strError);

// The elementary type of a name (BOOL .. LREAL, STRING = STRING(80)); nullptr for another name.
TypeRef ElementaryType(const std::string& strName);
TypeRef StringType(uint32_t dwLength);

} // namespace plcsim
