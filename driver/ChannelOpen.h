// Opening and closing a port: the channel record in the host's block, its request timer and its
// connection thread. Both answer their DCB themselves.
#pragma once

struct DCB;

// Command 1: opens the port named in the port record at Data, in the free slot that carries the
// port's name; answers with 0 or the open error.
void OpenChannel(DCB* pDcb);
// Command 12 on an open channel: stops its threads and timer, frees its tables, empties the slot;
// answers with 0.
void CloseChannel(DCB* pDcb);
// Unload with ports still open: stops their threads and timers and empties their slots without
// answering any DCB, so that no thread runs in unloaded code, and forgets what a new start asks
// again (the router's local address). Called by shut-down, first.
void CloseChannelsLeftOpen();
