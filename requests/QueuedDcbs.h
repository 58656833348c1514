// The driver's note of each DCB it holds in a unit's queueA: the command AppendDCB queued it with
// and when. The request timer reads both from here, never from the DCB: the host rewrites a
// queued DCB's Cmd to 7 before it cancels it, and an InitUnit DCB's data block is the host's I/O
// device record, which has no work area. (queueB holds reads and writes only, whose work area
// keeps the time; the work cycle takes a Cmd other than read or write for a cancel under way.)
// Each channel has its own notes, touched only under its channel lock (no lock of their own); a
// note goes (ForgetQueuedDcb, requests/Requests.h) when its DCB leaves the driver's lists.
#pragma once

#include <cstdint>

struct ADSCHANNEL;
struct DCB;

struct QueuedDcb {
    int8_t nCmd;
    uint32_t dwQueuedAt; // host clock
};

void NoteQueuedDcb(ADSCHANNEL* pChannel, DCB* pDcb, int8_t nCmd, uint32_t dwQueuedAt);
// The note, or (should there be none) the DCB's own Cmd, queued at dwNow.
QueuedDcb QueuedDcbOf(const ADSCHANNEL* pChannel, const DCB* pDcb, uint32_t dwNow);
