// Checking a project's tags against the PLC: each tag's address resolved through the driver's
// path rules on the tables the driver uploaded, the PLC type it meets, whether the tag's host
// type holds that type, whether an array tag's count fits, and a read through the driver.
#pragma once

#include "tools/iohost/PlcTables.h"
#include "tools/iohost/Session.h"

#include <functional>
#include <string>
#include <vector>

namespace iohost {

struct CheckProblem {
    std::string strKind; // "unknown tag", "device", "path", "type", "array", "saturation", "truncation", "rounding", "read"
    std::string strText;
};

struct TagCheck {
    std::string strTag;          // as named
    const TagRow* pTag = nullptr;
    bool bResolved = false;      // the address names a PLC variable
    uint32_t dwGroup = 0, dwOffset = 0, dwSize = 0, dwAdsType = 0; // what it meets
    std::string strTypeName;     // the PLC type's name
    std::vector<CheckProblem> problems;
};

// Every tag of the server's ADS devices when tags is empty, else the named ones.
std::vector<TagCheck> CheckTags(CSession& session, const std::vector<std::string>& tags);

Json TagCheckJson(const TagCheck& check);
// One line per problem, then the summary.
void PrintChecks(const std::vector<TagCheck>& checks);

// iohost check: 0 when no tag has a problem, else 1. beforeOutput runs before anything is printed.
int RunCheck(CSession& session, const std::vector<std::string>& tags, bool bJson, const std::function<void()>& beforeOutput);

} // namespace iohost
