// The frames of the TCP transport: the AMS/TCP and AMS headers, building a request, and deciding
// whether a received frame answers the request that waits for it. Pure functions over bytes,
// free of state and I/O, so that they can be checked case by case. All integers little-endian.
#pragma once

#include "ads/Channel.h"

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the frame records are little-endian");

#pragma pack(push, 1)
struct AMSTCPHEADER {
    uint16_t reserved;    // 0 when sent; not checked when received
    uint32_t length;      // bytes that follow: 32 + data length
};
struct AMSHEADER {
    AmsAddr target;
    AmsAddr source;
    uint16_t commandId;
    uint16_t stateFlags;
    uint32_t dataLength;
    uint32_t errorCode;
    uint32_t invokeId;
};
#pragma pack(pop)
static_assert(sizeof(AMSTCPHEADER) == 6 && sizeof(AMSHEADER) == 32);

enum : uint16_t {
    kAdsCmdReadDeviceInfo = 1, kAdsCmdRead = 2, kAdsCmdWrite = 3, kAdsCmdReadWrite = 9,
};
constexpr uint16_t kAmsStateRequest = 0x0004;
constexpr uint16_t kAmsStateResponse = 0x0005; // the only flags an answer is accepted with
constexpr uint32_t kAmsHeadersSize = sizeof(AMSTCPHEADER) + sizeof(AMSHEADER);
constexpr uint32_t kAmsDataLimit = 0x6400000;  // a received data length never allocated
constexpr uint16_t kAmsRouterTcpPort = 48898;
constexpr uint32_t kDeviceInfoLength = 20;     // version (4 bytes) and a 16-byte name

// (previous + 1) AND 0x7FFF: the first request of a channel carries 1, the one after 32767 carries 0.
uint32_t NextInvokeId(uint32_t dwPrevious);

// Leading response bytes that are not the requester's payload: 4 for commands 1 and 3, 8 for 2
// and 9, 0 for any other.
uint32_t ResponseHeadSkip(uint16_t wCommandId);

struct AmsRequest {
    AmsAddr target;
    AmsAddr source;
    uint16_t wCommandId;
    uint32_t dwInvokeId;
    const void* pHead;        // the command's fixed head; may be null
    uint32_t dwHeadLength;
    const void* pWrite;       // the bytes to write; may be null
    uint32_t dwWriteLength;
};

// Lays the frame out in pFrame (kAmsFrameMax bytes) and sets its length; kAdsSizeError, with
// nothing written, when it would exceed kAmsFrameMax bytes.
uint32_t BuildRequestFrame(const AmsRequest& request, uint8_t* pFrame, uint32_t& dwFrameLength);

// Whether a frame's AMS/TCP length is 32 + its AMS header's data length; a frame whose lengths
// disagree answers nothing.
bool AmsLengthsAgree(const AMSTCPHEADER& tcp, const AMSHEADER& ams);

// Why a received frame is not the awaited answer; checked in this order.
enum class FrameVerdict { Accepted, OtherInvokeId, OtherSource, OtherStateFlags };
FrameVerdict CheckAnswerEnvelope(const AMSHEADER& header, uint32_t dwInvokeId,
                                 const AmsAddr& expectedSource);
const char* FrameVerdictText(FrameVerdict eVerdict);

struct AnswerPayload {
    uint32_t dwResult;         // the ADS result in the data; kAdsSizeError below 4 bytes
    uint32_t dwPayloadLength;  // data length minus the head skip; 0 without a buffer
    bool bCopied;              // the payload went into the buffer (it fitted)
};
// The result and payload of an accepted answer; copies the payload into pBuffer when it fits.
AnswerPayload TakeAnswerPayload(uint16_t wCommandId, const uint8_t* pData, uint32_t dwDataLength,
                                void* pBuffer, uint32_t dwCapacity);

// The bytes of a frame's data the receive thread keeps; the rest is read through and dropped.
// The awaited answer: up to what its requester can take (the head skip, at least the result
// word, and the capacity); any other frame: its first kDroppedFrameKeep bytes, for the trace.
constexpr uint32_t kDroppedFrameKeep = 256;
uint32_t FrameBytesToKeep(uint32_t dwDataLength, bool bAwaited, uint16_t wCommandId, uint32_t dwCapacity);

// A request's outcome: its result when not 0, else kAdsSizeError when the payload length is not
// the expected one, else 0.
uint32_t RequestOutcome(uint32_t dwResult, uint32_t dwPayloadLength, uint32_t dwExpectedLength);
