// The project database scan and the release of what it built (the model of
// project/ConfigModel.h). Both run on the thread that loads or unloads the driver, while no
// channel exists: the scan blocks it through its retry waits and operator questions.
#pragma once

#include <cstdint>

// Reads the running project's tables and those of every project it includes, at any depth,
// into the configuration model. Every problem is traced and, until the operator answers Yes or
// when IgnoreStartupErrors is set, put to the operator; no problem stops the scan.
void BuildVariableMap();

// DbaOpen with the DatabaseOpenRetries and DatabaseOpenDelay settings: 0 when the table is open,
// else the status of the last attempt (2 at once when the retries are below 0).
uint16_t DbaOpenWithRetries(const char* pszFileName, uint32_t* phTable, int nMode);

// The shut-down release: the ports, the name index, then each unit's variables and map before
// the unit itself (which deletes its resolved tags). Leaves the three maps empty.
void ReleaseConfiguration();
