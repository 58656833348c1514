// Unit initialisation: binds a unit record of an open channel to a configured I/O device.
#pragma once

struct DCB;

// Command 3 on an open channel: queues the DCB for the unit check, or answers it with error 22.
void InitUnit(DCB* pDcb);
