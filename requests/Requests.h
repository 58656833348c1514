// Request processing: the DCB queues of each unit record, the request timer of each channel and
// the work cycle that the connection thread runs for every bound unit.
#pragma once

#include "ads/Channel.h"

#include <cstdint>
#include <functional>
#include <vector>

struct DCB;

// The unit type code: UnitType without its low 22 bits.
constexpr uint32_t kUnitTypeCodeMask = 0xFFC00000;
inline uint32_t UnitTypeCode(uint32_t dwUnitType) { return dwUnitType & kUnitTypeCodeMask; }

// Special tags, answered from the unit record by the request timer.
enum : uint32_t {
    kTagDeviceVersion = 0x10000000, kTagDeviceName = 0x11000000, kTagSymbolCount = 0x12000000,
    kTagSymbolSize = 0x13000000, kTagDataTypeCount = 0x14000000, kTagDataTypeSize = 0x15000000,
    kTagSymbolReload = 0x16000000,
};
// A single bit of PLC data: one value however many the DCB counts.
constexpr uint32_t kTagPlcBit = 0x30000000;

// Checks a read, write, check or unit DCB and queues it on its unit record, or answers it. A Unit
// outside the channel's records is a record that is not bound (33).
void AppendDCB(DCB* pDcb);

// The host timer of a channel (argument: its slot): unit checks, special tags, expiry, statistics.
void RequestTimer(int16_t nSlot);

// One work cycle for a bound unit, on the channel's connection thread.
void DoSomeWork(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int bFirstCycle);

// The record of the work cycle's DCBs in hand, made with the channel and deleted after its
// connection thread has ended.
ChannelBatch* NewChannelBatch();
void DeleteChannelBatch(ChannelBatch* pBatch);
// Calls fn for each list whose entries a cancel empties, under the channel lock: the batch being
// collected or read, the answer in hand, and the reads collected ahead.
void ForEachBatchEntryList(ADSCHANNEL* pChannel, const std::function<void(std::vector<DCB*>&)>& fn);

// On the connection thread: answers the DCBs of the answer in hand, if any. The TCP transport
// calls it while a request's answer is on its way, and the connection thread at the start of
// each pause.
void GiveAnswerInHand(ADSCHANNEL* pChannel);

// In the pause after a pass, on the connection thread: collects the reads the unit's next work
// cycle begins its batch with (up to one batch), their tags resolved, or when the queue begins
// with a write, resolves the tags of the next DCBs; the cycle then finds that work done.
void CollectAhead(ADSCHANNEL* pChannel, ADSUNIT* pUnit);

// A DCB the connection thread takes off queueB itself (after a connection loss) or a cancel takes
// off a list leaves the driver's note of it behind; this drops the note. Under the channel lock.
void ForgetQueuedDcb(ADSCHANNEL* pChannel, const DCB* pDcb);
