// What iohost prints: one JSON object per line (--json), or aligned tables for a person.
#pragma once

#include "tools/iohost/Session.h"

#include <cstdio>
#include <string>
#include <vector>

namespace iohost {

// A JSON line: its texts are host text (Windows-1252), converted to UTF-8 here.
std::string JsonLine(const Json& j);

// A line of host text for a person, in the console's code page.
void PrintText(FILE* pFile, const std::string& strHostText);

// {"tag":..,"value":..,"error":0} (reads) or {"tag":..,"written":..,"error":0} (writes); a failed
// line adds "message" (what went wrong, in words), a write the PLC did not keep as written "held".
// "error" is the driver's number, or "timeout", "unknown tag" or "bad value".
std::string OutcomeJson(const TagOutcome& outcome, bool bWrite);

// Why a tag failed, in words: the driver error and its meaning, the cause when known.
std::string FailureText(const TagOutcome& outcome);

// "Flow: written 70000, but the PLC holds 65535 (...)".
std::string HeldNotice(const TagOutcome& outcome);

// A table: tag, value (or what was written), and the error with what it means.
void PrintOutcomes(const std::vector<TagOutcome>& outcomes, bool bWrite, const CHostProject& project);

void PrintStatistics(const std::vector<PortStatistics>& stats);

// Aligned columns of text.
void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                const std::string& strIndent = "  ");

// 0 when every outcome is good, else 1.
int ExitStatus(const std::vector<TagOutcome>& outcomes);

} // namespace iohost
