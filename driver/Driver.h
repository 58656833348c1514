// The driver's entry. The host calls Driver with every request; each request ends in DoReply
// (hostif/Reply.h).
#pragma once

#include "hostif/HostAbi.h"
#include "hostif/Reply.h"

// The constant record handed out by command 16.
extern const DriverInfo g_driverInfo;

// The body of the exported Driver: clears the result fields, marks the DCB busy and hands it to
// the command's handler. Runs on whatever host thread calls it.
void DispatchDcb(DCB* pDcb);
