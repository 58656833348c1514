/*
 * Builds request frames and takes incoming ones apart in steps: whether the two lengths agree,
 * whether the envelope matches the waiting request, how much data to keep, and which result and
 * payload it carries. ResponseHeadSkip links the last two steps, so a payload that fits its buffer
 * has been kept in full. RequestOutcome then reduces result and lengths to one code.
 */
#include "ads/AmsFrame.h"
#include "ads/AdsOperations.h"

#include <cstring>

uint32_t NextInvokeId(uint32_t dwPrevious)
{
    return (dwPrevious + 1) & 0x7FFF;
}

uint32_t ResponseHeadSkip(uint16_t wCommandId)
{
    switch (wCommandId) {
    case kAdsCmdReadDeviceInfo:
    case kAdsCmdWrite:
        return 4;
    case kAdsCmdRead:
    case kAdsCmdReadWrite:
        return 8;
    default:
        return 0;
    }
}

uint32_t BuildRequestFrame(const AmsRequest& request, uint8_t* pFrame, uint32_t& dwFrameLength)
{
    // A null pointer makes its length 0, so a stray length reaches neither the headers nor a copy.
    uint32_t dwHead = request.pHead ? request.dwHeadLength : 0;
    uint32_t dwWrite = request.pWrite ? request.dwWriteLength : 0;
    // Compared in 64 bits so that no length near 4 GiB wraps into a small frame.
    if (uint64_t(kAmsHeadersSize) + dwHead + dwWrite > kAmsFrameMax)
        return kAdsSizeError;

    // A 12-byte head without write data gives data length 12, TCP length 44 and a frame of 50
    // bytes.
    AMSTCPHEADER tcp{0, uint32_t(sizeof(AMSHEADER)) + dwHead + dwWrite};
    AMSHEADER ams{};
    ams.target = request.target;
    ams.source = request.source;
    ams.commandId = request.wCommandId;
    ams.stateFlags = kAmsStateRequest;
    ams.dataLength = dwHead + dwWrite;
    ams.errorCode = 0;
    ams.invokeId = request.dwInvokeId;

    uint8_t* p = pFrame;
    std::memcpy(p, &tcp, sizeof tcp);
    p += sizeof tcp;
    std::memcpy(p, &ams, sizeof ams);
    p += sizeof ams;
    if (dwHead)
        std::memcpy(p, request.pHead, dwHead);
    p += dwHead;
    if (dwWrite)
        std::memcpy(p, request.pWrite, dwWrite);
    dwFrameLength = kAmsHeadersSize + dwHead + dwWrite;
    return kAdsOk;
}

bool AmsLengthsAgree(const AMSTCPHEADER& tcp, const AMSHEADER& ams)
{
    // Added in 32 bits, a data length of 0xFFFFFFF0 would wrap and agree with a TCP length of 16.
    return uint64_t(tcp.length) == uint64_t(sizeof(AMSHEADER)) + ams.dataLength;
}

FrameVerdict CheckAnswerEnvelope(const AMSHEADER& header, uint32_t dwInvokeId,
                                 const AmsAddr& expectedSource)
{
    if (header.invokeId != dwInvokeId)
        return FrameVerdict::OtherInvokeId;
    // AmsAddr is packed, so the comparison covers net id and port with no padding bytes.
    if (std::memcmp(&header.source, &expectedSource, sizeof(AmsAddr)) != 0)
        return FrameVerdict::OtherSource;
    if (header.stateFlags != kAmsStateResponse)
        return FrameVerdict::OtherStateFlags;
    return FrameVerdict::Accepted;
}

const char* FrameVerdictText(FrameVerdict eVerdict)
{
    switch (eVerdict) {
    case FrameVerdict::Accepted: return "accepted";
    case FrameVerdict::OtherInvokeId: return "other invoke id";
    case FrameVerdict::OtherSource: return "other source";
    case FrameVerdict::OtherStateFlags: return "other state flags";
    }
    return "";
}

AnswerPayload TakeAnswerPayload(uint16_t wCommandId, const uint8_t* pData, uint32_t dwDataLength,
                                void* pBuffer, uint32_t dwCapacity)
{
    // Data too short for a result word keeps this size error, so it cannot pass as success.
    AnswerPayload answer{kAdsSizeError, 0, false};
    if (dwDataLength >= 4)
        std::memcpy(&answer.dwResult, pData, 4);
    uint32_t dwSkip = ResponseHeadSkip(wCommandId);
    // The length test also keeps the subtraction from wrapping below zero. A payload over capacity
    // is still reported at its real length, so RequestOutcome can see the mismatch.
    if (pBuffer && dwDataLength >= dwSkip) {
        answer.dwPayloadLength = dwDataLength - dwSkip;
        if (answer.dwPayloadLength <= dwCapacity) {
            if (answer.dwPayloadLength)
                std::memcpy(pBuffer, pData + dwSkip, answer.dwPayloadLength);
            answer.bCopied = true;
        }
    }
    return answer;
}

uint32_t FrameBytesToKeep(uint32_t dwDataLength, bool bAwaited, uint16_t wCommandId, uint32_t dwCapacity)
{
    uint64_t nKeep = kDroppedFrameKeep;
    if (bAwaited) {
        uint32_t dwSkip = ResponseHeadSkip(wCommandId);
        // Commands with no head skip still need the 4-byte result. A read with capacity 4 keeps 8
        // + 4 = 12 bytes.
        nKeep = uint64_t(dwSkip > 4 ? dwSkip : 4) + dwCapacity;
    }
    return nKeep < dwDataLength ? uint32_t(nKeep) : dwDataLength;
}

uint32_t RequestOutcome(uint32_t dwResult, uint32_t dwPayloadLength, uint32_t dwExpectedLength)
{
    // Tested first, because an error answer may lack the payload and its code would be hidden by
    // the size error.
    if (dwResult != kAdsOk)
        return dwResult;
    return dwPayloadLength != dwExpectedLength ? kAdsSizeError : kAdsOk;
}
