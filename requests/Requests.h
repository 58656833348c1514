// Request processing: the DCB queues of each unit record, the request timer of each channel and
// the work cycle that the connection thread runs for every bound unit.
#pragma once

#include "ads/Channel.h"

struct DCB;

// Checks a read, write, check or unit DCB and queues it on its unit record, or answers it.
void AppendDCB(DCB* pDcb);

// The host timer of a channel (argument: its slot): unit checks, special tags, expiry, statistics.
void RequestTimer(int16_t nSlot);

// One work cycle for a bound unit, on the channel's connection thread.
void DoSomeWork(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int bFirstCycle);
