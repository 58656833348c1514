// The large PLC program the benchmarks share: 200000 symbols (plain REAL variables, structures
// and INT arrays, names in mixed case) and 20000 tags on every tenth symbol, addressed in upper
// case in the forms each kind allows. symbols_bench builds its tables from these names;
// ads_bench gives plcsim the same program as declarations.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

constexpr int kLargeSymbols = 200000;
constexpr int kLargeTags = 20000;
constexpr int kLargeArrayLength = 100;

// 'V' plain, 'S' structure, 'A' array.
inline char LargeSymbolKind(int i)
{
    return "VVVSA"[i % 5];
}

// Every seventh symbol is a global variable; the others belong to the program Main.
inline bool IsLargeGlobal(int i)
{
    return i % 7 == 0;
}

inline std::string LargeVariableName(int i)
{
    char sz[32];
    std::snprintf(sz, sizeof sz, "%cVar%06d", LargeSymbolKind(i), i);
    return sz;
}

inline std::string LargeSymbolName(int i)
{
    return (IsLargeGlobal(i) ? "GVL." : "Main.") + LargeVariableName(i);
}

inline std::string Upper(std::string s)
{
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

// The symbol tag k names.
inline int LargeTagSymbol(int k)
{
    return k * (kLargeSymbols / kLargeTags);
}

// The address of tag k; bArray when it is an array tag of ten elements.
inline std::string LargeTagAddress(int k, bool& bArray)
{
    int i = LargeTagSymbol(k);
    std::string strName = Upper(LargeSymbolName(i));
    bArray = false;
    switch (LargeSymbolKind(i)) {
    case 'S': return strName + (k % 2 ? ".SPEED" : ".POS.POS[3]");
    case 'A':
        bArray = k % 2 == 0;
        return bArray ? strName + ":[10]" : strName + "[" + std::to_string(k % kLargeArrayLength) + "]";
    default: return strName;
    }
}

// The program as plcsim declarations.
inline std::string LargeProgramDeclarations()
{
    const char* apszType[] = {"REAL", "ST_MOTOR", "ARRAY [0..99] OF INT"};
    auto typeOf = [&](int i) { return LargeSymbolKind(i) == 'S' ? apszType[1] : LargeSymbolKind(i) == 'A' ? apszType[2] : apszType[0]; };
    std::string strText = "TYPE ST_MOTOR : STRUCT On : BOOL; Speed : REAL; Pos : ARRAY [0..99] OF INT; END_STRUCT END_TYPE\n";
    strText.reserve(size_t(kLargeSymbols) * 32);
    for (bool bGlobal : {false, true}) {
        strText += bGlobal ? "VAR_GLOBAL\n" : "PROGRAM Main VAR\n";
        for (int i = 0; i < kLargeSymbols; ++i)
            if (IsLargeGlobal(i) == bGlobal)
                strText += LargeVariableName(i) + " : " + typeOf(i) + ";\n";
        strText += bGlobal ? "END_VAR\n" : "END_VAR END_PROGRAM\n";
    }
    return strText;
}

} // namespace bench
