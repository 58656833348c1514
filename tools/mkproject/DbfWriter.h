// Writes one dBase table of text columns in one go. Built on shapelib where it is available (an
// independent writer, so that the project's reader is checked against a writer we did not
// write), and otherwise (the Windows build) on a small writer of ours of the same dBase III form.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace mkproject {

struct DbfColumn {
    const char* pszName; // at most 10 characters
    int nWidth;          // 1..254
    char chType = 'C';   // C, N, D or L; a value of any type is written as its text, padded
    int nDecimals = 0;
};

// Every text fits its column (the caller checks); the rows whose flag in deleted is set are
// marked deleted. False with the reason on failure.
bool WriteDbfTable(const std::filesystem::path& path, const std::vector<DbfColumn>& columns,
                   const std::vector<std::vector<std::string>>& rows, std::string& strError,
                   const std::vector<bool>& deleted = {});

} // namespace mkproject
