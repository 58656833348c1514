// The commands that act on an open channel's queues, statistics and host trace settings. The
// dispatcher has found the channel of the DCB's Channel and passes it along; each runs on the
// host's calling thread.
#pragma once

#include "ads/Channel.h"

struct DCB;

// Takes the queued DCB itself off its unit's lists and the batch; GenericError 0x2002, Busy 0,
// no answer.
void CancelRequest(ADSCHANNEL* pChannel, DCB* pDcb);
// Cancels every queued DCB of the unit record Unit, then answers this DCB with 0.
void CancelUnit(ADSCHANNEL* pChannel, DCB* pDcb);
// Cancels every queued DCB of the channel, then answers this DCB with 0.
void CancelChannel(ADSCHANNEL* pChannel, DCB* pDcb);
// Copies the 176-byte statistics block to Data (Unit not 0: then clears its counters); answers.
void GetStatistics(ADSCHANNEL* pChannel, DCB* pDcb);
// Installs the host trace mode (low byte of Unit) and callback (DoneCallback); Busy 0, no answer.
void SetTrace(ADSCHANNEL* pChannel, DCB* pDcb);
