// A tiny driver library for the engine's own tests. It is a fixture of the engine, not a model of
// the real driver: its rules are chosen so that a test can make each kind of answer happen.
//   0 Startup, 16 GetDriverInfo (small blocks), 1 OpenChannel (slot 7): answered at once
//   18 InitBoards: takes every board whose driver is "ADS"; GenericError 0 when it took one and
//      there are ports, else 1; no answer
//   4 read: held until FakeAnswerHeld()          5 write: answered twice
//   7 cancel: takes a held read back (GenericError 0x2002, Busy 0); FakeAnswerHeld still answers it
//   15 SetTrace: calls the trace callback once with "trace on" and two bytes; Busy 0, no answer
//   35: no answer, Busy stays 1                    any other: answered with driver error 15
#include "hostif/HostAbi.h"

#include <cstring>
#include <mutex>
#include <vector>

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using TraceFn = void (*)(const char*, const uint8_t*, uint16_t);

constexpr DriverInfo kInfo = {2, 100, 24, 256, 30, 256, 0, 0, 20, 10000, 0, 45000, "Fake", "ADS"};

std::mutex s_mutex;
std::vector<DCB*> s_vHeld;

void Answer(DCB* pDcb, uint32_t dwError)
{
    pDcb->DriverError = dwError;
    pDcb->GenericError = dwError ? kGenericDriverError : 0;
    pDcb->BusyRef().store(0, std::memory_order_release);
    if (pDcb->DoneCallback)
        pDcb->DoneCallback(pDcb);
}

bool IsAds(const char* psz)
{
    return psz && (psz[0] | 0x20) == 'a' && (psz[1] | 0x20) == 'd' && (psz[2] | 0x20) == 's' && !psz[3];
}

void InitBoards(DCB* pDcb)
{
    auto* pRecord = reinterpret_cast<BoardsAndPorts*>(pDcb->Data);
    bool bTaken = false;
    for (int i = 0; i < pRecord->nBoards; ++i) {
        if (IsAds(pRecord->pBoards[i].pszDriver)) {
            pRecord->pBoards[i].bTaken = 1;
            bTaken = true;
        }
    }
    pDcb->GenericError = bTaken && pRecord->nPorts > 0 ? 0 : 1;
}

} // namespace

FAKE_EXPORT void Driver(DCB* pDcb)
{
    pDcb->BusyRef().store(1, std::memory_order_release);
    switch (pDcb->Cmd) {
    case kCmdStartup:
    case kCmdOpenChannel:
        if (pDcb->Cmd == kCmdOpenChannel)
            pDcb->Channel = 7;
        Answer(pDcb, 0);
        break;
    case kCmdGetDriverInfo: {
        const DriverInfo* pInfo = &kInfo;
        memcpy(pDcb->Data, &pInfo, sizeof pInfo);
        Answer(pDcb, 0);
        break;
    }
    case kCmdInitBoards:
        InitBoards(pDcb);
        break;
    case kCmdRead: {
        std::lock_guard lock(s_mutex);
        s_vHeld.push_back(pDcb);
        break;
    }
    case kCmdWrite:
        Answer(pDcb, 0);
        Answer(pDcb, 0);
        break;
    case kCmdCancelRequest:
        pDcb->GenericError = kGenericCancelled;
        pDcb->BusyRef().store(0, std::memory_order_release);
        break;
    case kCmdSetTrace: {
        const uint8_t abBytes[] = {0x12, 0x34};
        reinterpret_cast<TraceFn>(reinterpret_cast<void (*)()>(pDcb->DoneCallback))("trace on", abBytes, 2);
        pDcb->BusyRef().store(0, std::memory_order_release);
        break;
    }
    case 35:
        break;
    default:
        Answer(pDcb, kErrNotSupported);
        break;
    }
}

// Answers every read it holds, cancelled or not, and forgets them.
FAKE_EXPORT void FakeAnswerHeld()
{
    std::vector<DCB*> vHeld;
    {
        std::lock_guard lock(s_mutex);
        vHeld.swap(s_vHeld);
    }
    for (DCB* pDcb : vHeld)
        Answer(pDcb, 0);
}
