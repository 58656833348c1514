// The boards and ports the host's I/O server gives this driver (command 18), and the two small
// queries BlockSize (9) and GetText (13). A port's position in the port list is its channel slot.
// InitBoards runs before any port is opened and the lists only grow, so readers need no lock.
#pragma once

struct DCB;

constexpr int kMaxBoards = 1;
constexpr int kMaxPorts = 256;

// Takes this driver's board and its ports from the boards-and-ports record at Data; false (after
// an operator report) when there is a second board, a 257th port or no port at all.
bool InitBoards(DCB* pDcb);
void BlockSize(DCB* pDcb);
void GetText(DCB* pDcb);

// The port name of a channel slot: "" for a slot no port was taken for.
const char* PortListName(int nSlot);
