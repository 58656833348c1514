// InitBoards, BlockSize and GetText.
#include "driver/Boards.h"

#include "driver/Driver.h"
#include "hostif/Settings.h"
#include "hostif/VKRegion.h"
#include "trace/Trace.h"

#include <cstring>

namespace {

constexpr int kNameSize = 32; // at most 31 characters and the zero

struct NameList {
    // Both lists have room for kMaxPorts names; the board list stops at kMaxBoards through the
    // check in TakeBoard.
    char aszNames[kMaxPorts][kNameSize];
    int nCount;
};

// InitBoards fills both lists and nothing here empties them, so names taken by an earlier call
// still count towards the limits.
NameList s_boards{};
NameList s_ports{};

// The host's texts compared as the host does: ASCII letters without regard to case. A missing
// text counts as empty.
bool SameName(const char* pszA, const char* pszB)
{
    pszA = pszA ? pszA : "";
    pszB = pszB ? pszB : "";
    for (;; ++pszA, ++pszB) {
        unsigned char a = static_cast<unsigned char>(*pszA), b = static_cast<unsigned char>(*pszB);
        // Folded by hand so that no locale plays a part; bytes outside a to z must match exactly.
        if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
        if (a != b)
            return false;
        // Both texts end here together. A shorter text has already failed above, its zero against
        // a letter: "AB" and "ABC" differ at the third byte.
        if (a == 0)
            return true;
    }
}

// Does not check for room: the caller compares nCount with its limit first.
void AppendName(NameList& list, const char* pszName)
{
    VkCopyText(list.aszNames[list.nCount], pszName ? pszName : "", kNameSize - 1);
    ++list.nCount;
}

bool TakeBoard(BoardRecord& board)
{
    if (s_boards.nCount >= kMaxBoards) {
        ReportError("More than %d %s boards defined", kMaxBoards, kDriverName);
        return false;
    }
    AppendName(s_boards, board.pszBoard);
    StartTraceServerLink(board.pszServer ? board.pszServer : "");
    board.bTaken = 1;
    return true;
}

bool TakePort(const PortRecord& port)
{
    if (s_ports.nCount >= kMaxPorts) {
        ReportError("More than %d %s ports defined", kMaxPorts, kDriverName);
        return false;
    }
    AppendName(s_ports, port.pszPort);
    return true;
}

bool IsTakenBoard(const char* pszBoard)
{
    for (int i = 0; i < s_boards.nCount; ++i) {
        // A missing board name on a port compares as empty, so without the first test it would
        // match a board stored with an empty name.
        if (s_boards.aszNames[i][0] != 0 && SameName(s_boards.aszNames[i], pszBoard))
            return true;
    }
    return false;
}

} // namespace

bool InitBoards(DCB* pDcb)
{
    const auto* pRecord = reinterpret_cast<const BoardsAndPorts*>(pDcb->Data);
    if (!pRecord) {
        Trace(nullptr, kTrcGeneral | kTrcError, nullptr, 0, "InitBoards: no boards-and-ports record");
        return false;
    }
    // Boards come first because the port loop looks each port's board up in s_boards.
    for (int i = 0; i < pRecord->nBoards && pRecord->pBoards; ++i) {
        BoardRecord& board = pRecord->pBoards[i];
        if (SameName(board.pszServer, pRecord->pszServer) && SameName(board.pszDriver, kDriverName)
            && !TakeBoard(board))
            return false;
    }
    bool bPortsTaken = true;
    for (int i = 0; i < pRecord->nPorts && pRecord->pPorts; ++i) {
        const PortRecord& port = pRecord->pPorts[i];
        if (!SameName(port.pszServer, pRecord->pszServer) || !IsTakenBoard(port.pszBoard))
            continue;
        // The ports taken before the limit was hit stay in the list, though the result is false.
        if (!TakePort(port)) {
            bPortsTaken = false;
            break;
        }
    }
    if (s_ports.nCount == 0) {
        ReportError("%s Card: No Port configured", kDriverName);
        return false;
    }
    return bPortsTaken;
}

void BlockSize(DCB* pDcb)
{
    if (pDcb->BitWidth == 0) {
        Trace(nullptr, kTrcGeneral | kTrcError, nullptr, 0, "BlockSize: BitWidth 0");
        DoReply(pDcb, kErrNotSupported);
        return;
    }
    // Whole items only: a BitWidth of 16 gives 120, one of 7 gives 274, and one above 1920 gives
    // 0.
    const int16_t nPerBlock = static_cast<int16_t>(1920 / pDcb->BitWidth);
    const int16_t anWords[3] = {pDcb->BitWidth, nPerBlock, nPerBlock};
    std::memcpy(pDcb->Data, anWords, sizeof anWords);
    DoReply(pDcb);
}

void GetText(DCB* pDcb)
{
    pDcb->Data[0] = 0;
    DoReply(pDcb);
}

const char* PortListName(int nSlot)
{
    // OpenChannel's slot search probes all kMaxPorts slots, and the empty text keeps unused ones
    // from matching a port name.
    return nSlot >= 0 && nSlot < s_ports.nCount ? s_ports.aszNames[nSlot] : "";
}
