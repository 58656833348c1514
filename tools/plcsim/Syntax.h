// The syntax tree of a declarations text, before types are resolved and laid out.
#pragma once

#include "tools/plcsim/Values.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plcsim {

struct TypeSpec {
    enum class Kind { Named, String, Array } eKind = Kind::Named;
    std::string strName;                 // Named
    uint32_t dwLength = 80;              // String
    std::vector<Dimension> dims;         // Array
    std::shared_ptr<TypeSpec> element;   // Array
    int nLine = 0;
};

struct Initializer {
    struct Item;
    struct Field;
    enum class Kind { Value, Array, Struct } eKind = Kind::Value;
    Literal value;              // Value
    std::vector<Item> items;    // Array
    std::vector<Field> fields;  // Struct
    int nLine = 0;
};
struct Initializer::Item {
    uint32_t dwRepeat = 1;      // n(value): n copies
    Initializer value;
};
struct Initializer::Field {
    std::string strMember;
    Initializer value;
};

struct Declaration {
    std::string strName;
    TypeSpec type;
    std::optional<Initializer> init;
    std::string strComment;
    int nLine = 0;
};

struct TypeDeclaration {
    std::string strName;
    bool bStruct = false;
    std::vector<Declaration> members;    // bStruct
    Declaration alias;                   // !bStruct: its type and initial value
    int nLine = 0;
};

struct VariableBlock {
    std::string strPrefix;               // MAIN, GVL
    std::vector<Declaration> variables;
};

struct Syntax {
    std::vector<TypeDeclaration> types;
    std::vector<VariableBlock> blocks;
};

// False with strError "<line>: <reason>" on a syntax error.
bool ParseSyntax(const std::string& strText, Syntax& syntax, std::string& strError);

} // namespace plcsim
