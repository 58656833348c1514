// mkproject --from-plc: tag rows for a PLC's variables, made from what iohost browse selects.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace mkproject {

struct ImportedTag {
    std::string strName, strAddress, strType; // NAME, ADDR and TYPE of variable.dbf
};

// A host tag name from a variable's path: letters, digits and '_' (MAIN.Lines[2].Speed gives
// MAIN_Lines_2_Speed, an element of an array member MAIN.ST.ARR.ARR[1,-2] gives MAIN_ST_ARR_1_m2),
// at most nMaxLength characters, and unlike every name in taken (letter case ignored), which it
// joins (in upper case).
std::string MakeTagName(const std::string& strPath, size_t nMaxLength, std::unordered_set<std::string>& taken);

// Appends rows for the tags of the device to the table (through a copy that replaces it), each
// with an OID of its own above every OID in the table, 0x1000 apart; rows already there stay as
// they are, and a variable that already has a row of the device is left out. False with the
// reason when the table cannot be written; notes says what was left out and why.
bool AppendTagRows(const std::string& strTable, const std::string& strDevice, const std::vector<ImportedTag>& tags,
                   size_t& nAdded, std::vector<std::string>& notes, std::string& strError);

// The command: mkproject --from-plc [--ini FILE] [--depth N] [--elements N] PORT DEVICE [PATTERN].
int RunFromPlc(int argc, char** argv);

} // namespace mkproject
