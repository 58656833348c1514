// The frame code as pure functions: request layout, size limit, invoke ids, and the acceptance
// of received frames with their payload.
#include "ads/AdsOperations.h"
#include "ads/AmsFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks the frame functions without a socket or thread: each test builds its input in memory,
// calls one step and compares bytes or verdicts. The tests follow a request's life, from building
// the frame and numbering it, through matching header lengths and the answer's envelope, to taking
// the payload out of the data. The payload test also chains the functions as a receiver would,
// feeding a shortened copy of the data back in and expecting the same answer. These two addresses
// serve as target and source throughout.
const AmsAddr kPlc{{{5, 12, 33, 4, 1, 1}}, 851};
const AmsAddr kLocal{{{192, 168, 1, 20, 1, 1}}, 65534};

TEST(AmsFrame, ReadRequestIsLaidOutByteForByte)
{
    // The three values go out low byte first, so 0xF008 appears as 08 F0 00 00 in the expected
    // frame. The port 851 is 0x0353 and likewise appears as 53 03.
    uint32_t adwHead[3] = {0xF008, 0, 1};
    AmsRequest request{kPlc, kLocal, kAdsCmdRead, 0x1234, adwHead, sizeof adwHead, nullptr, 0};
    uint8_t abFrame[kAmsFrameMax];
    uint32_t dwLength = 0;
    ASSERT_EQ(BuildRequestFrame(request, abFrame, dwLength), kAdsOk);
    const std::vector<uint8_t> expected = {
        0, 0, 44, 0, 0, 0,                      // AMS/TCP: reserved, 32 + 12
        5, 12, 33, 4, 1, 1, 0x53, 0x03,         // target 5.12.33.4.1.1:851
        192, 168, 1, 20, 1, 1, 0xFE, 0xFF,      // source 192.168.1.20.1.1:65534
        2, 0, 4, 0,                             // command 2, state flags 0x0004
        12, 0, 0, 0, 0, 0, 0, 0,                // data length, error code
        0x34, 0x12, 0, 0,                       // invoke id
        0x08, 0xF0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}; // group, offset, length
    ASSERT_EQ(dwLength, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(abFrame, abFrame + dwLength), expected);
}

TEST(AmsFrame, WriteDataFollowsTheHead)
{
    // The data length in the AMS header covers head and write data together: 12 + 3 = 15. The
    // write bytes therefore begin at 6 + 32 + 12 = 50 in the frame.
    uint32_t adwHead[3] = {0x4020, 8, 3};
    const uint8_t abData[3] = {0xAA, 0xBB, 0xCC};
    AmsRequest request{kPlc, kLocal, kAdsCmdWrite, 7, adwHead, sizeof adwHead, abData, sizeof abData};
    uint8_t abFrame[kAmsFrameMax];
    uint32_t dwLength = 0;
    ASSERT_EQ(BuildRequestFrame(request, abFrame, dwLength), kAdsOk);
    EXPECT_EQ(dwLength, 38u + 12 + 3);
    AMSHEADER header;
    // The AMS header starts after the 6 bytes of AMS/TCP header, an offset that need not suit the
    // struct's alignment, so it is copied out rather than read through a cast pointer.
    std::memcpy(&header, abFrame + 6, sizeof header);
    EXPECT_EQ(header.dataLength, 15u);
    EXPECT_EQ(std::memcmp(abFrame + 38 + 12, abData, 3), 0);
}

TEST(AmsFrame, FrameAboveTheLimitIsASizeErrorAndWritesNothing)
{
    static uint8_t abWrite[kAmsFrameMax];
    uint32_t adwHead[3] = {};
    uint8_t abFrame[kAmsFrameMax];
    std::memset(abFrame, 0x5A, sizeof abFrame);
    uint32_t dwLength = 0;
    // 38 + 12 + write = 10240 still goes; one byte more does not.
    AmsRequest fits{kPlc, kLocal, kAdsCmdWrite, 1, adwHead, 12, abWrite, kAmsFrameMax - 50};
    EXPECT_EQ(BuildRequestFrame(fits, abFrame, dwLength), kAdsOk);
    EXPECT_EQ(dwLength, uint32_t(kAmsFrameMax));
    // The accepted frame has just overwritten the buffer, so the pattern is laid down again before
    // the two calls that must leave it alone.
    std::memset(abFrame, 0x5A, sizeof abFrame);
    AmsRequest tooLong = fits;
    tooLong.dwWriteLength += 1;
    EXPECT_EQ(BuildRequestFrame(tooLong, abFrame, dwLength), kAdsSizeError);
    // In 32 bits 50 + 0xFFFFFFF0 comes to 34, which would pass a check made on the sum. The length
    // has to be refused before any copying, since abWrite holds only kAmsFrameMax bytes.
    AmsRequest wraps = fits;
    wraps.dwWriteLength = 0xFFFFFFF0u; // must not wrap into a small frame
    EXPECT_EQ(BuildRequestFrame(wraps, abFrame, dwLength), kAdsSizeError);
    EXPECT_EQ(abFrame[0], 0x5A);
}

// The ids run from 0 to 32767 and then start again at 0, which is a valid id and not a marker for
// none.
TEST(AmsFrame, InvokeIdWrapsAfter32767)
{
    EXPECT_EQ(NextInvokeId(0), 1u);
    EXPECT_EQ(NextInvokeId(32766), 32767u);
    EXPECT_EQ(NextInvokeId(32767), 0u);
    // Starting from 0, the loop takes 32768 steps through the whole range and must land on 0
    // again. This would expose an id that is skipped or repeated, which the single steps above
    // could miss.
    uint32_t dwId = 0;
    for (int n = 0; n < 32768; ++n)
        dwId = NextInvokeId(dwId);
    EXPECT_EQ(dwId, 0u);               // the 32768th request
    EXPECT_EQ(NextInvokeId(dwId), 1u); // the 32769th
}

// The skip is the number of bytes between the start of the answer's data and its payload: 4 for
// the result alone, 8 where a length follows the result. A command without a known layout gets 0.
TEST(AmsFrame, ResponseHeadSkips)
{
    EXPECT_EQ(ResponseHeadSkip(kAdsCmdReadDeviceInfo), 4u);
    EXPECT_EQ(ResponseHeadSkip(kAdsCmdRead), 8u);
    EXPECT_EQ(ResponseHeadSkip(kAdsCmdWrite), 4u);
    EXPECT_EQ(ResponseHeadSkip(kAdsCmdReadWrite), 8u);
    EXPECT_EQ(ResponseHeadSkip(4), 0u);
}

// The AMS/TCP length counts the 32 byte AMS header plus its data, so a data length of 12 needs
// exactly 44. Both 48 and 40 are refused: surplus bytes are no more acceptable than absent ones.
TEST(AmsFrame, LengthsAgreeOnlyAt32PlusTheDataLength)
{
    AMSHEADER ams{};
    ams.dataLength = 12;
    EXPECT_TRUE(AmsLengthsAgree(AMSTCPHEADER{0, 44}, ams));
    EXPECT_FALSE(AmsLengthsAgree(AMSTCPHEADER{0, 48}, ams));
    EXPECT_FALSE(AmsLengthsAgree(AMSTCPHEADER{0, 40}, ams));
    ams.dataLength = 0xFFFFFFF0u; // 32 + this wraps in 32 bits
    // The wrapped sum is exactly 0x10, the length given here, so a comparison done in 32 bits
    // would wrongly agree.
    EXPECT_FALSE(AmsLengthsAgree(AMSTCPHEADER{0, 0x10}, ams));
}

// One received header and the verdict expected when invoke id 9 from kPlc is awaited.
struct EnvelopeCase {
    const char* pszName;
    uint32_t dwInvokeId;
    AmsAddr source;
    uint16_t wFlags;
    FrameVerdict eVerdict;
};

// The order of the checks shows in the last case, where id, source and flags are all wrong and the
// id decides the verdict. The flags are compared as a whole: 0x0405 contains the bits of 0x0005
// and is still refused.
TEST(AmsFrame, AnswerEnvelopeIsCheckedBeforeThePayload)
{
    AmsAddr otherPort = kPlc;
    otherPort.port = 852;
    AmsAddr otherNet = kPlc;
    otherNet.netId.b[5] = 2;
    const EnvelopeCase aCases[] = {
        {"awaited", 9, kPlc, 0x0005, FrameVerdict::Accepted},
        {"older invoke id", 8, kPlc, 0x0005, FrameVerdict::OtherInvokeId},
        {"other AMS port", 9, otherPort, 0x0005, FrameVerdict::OtherSource},
        {"other Net Id", 9, otherNet, 0x0005, FrameVerdict::OtherSource},
        {"request flags", 9, kPlc, 0x0004, FrameVerdict::OtherStateFlags},
        {"extra flag bits", 9, kPlc, 0x0405, FrameVerdict::OtherStateFlags},
        {"invoke id checked first", 8, otherPort, 0x0004, FrameVerdict::OtherInvokeId},
    };
    for (const EnvelopeCase& c : aCases) {
        AMSHEADER header{};
        header.source = c.source;
        header.target = kLocal;
        header.invokeId = c.dwInvokeId;
        header.stateFlags = c.wFlags;
        EXPECT_EQ(CheckAnswerEnvelope(header, 9, kPlc), c.eVerdict) << c.pszName;
    }
}

// dwPayloadLength is what the answer carries, even when the buffer is too small for it. bCopied
// says that the payload fitted a given buffer, so it is true for an empty payload too, as in the
// PLC error case.
struct PayloadCase {
    const char* pszName;
    uint16_t wCommand;
    std::vector<uint8_t> data;
    bool bBuffer;
    uint32_t dwCapacity;
    uint32_t dwResult, dwPayloadLength;
    bool bCopied;
    uint32_t dwOutcome; // RequestOutcome with dwCapacity expected
};

// A payload larger than the buffer is not copied in part: with 2 bytes for a capacity of 1, the
// length stays 2 and the buffer is untouched. RequestOutcome then turns a zero result into a size
// error unless length and capacity are equal, while a result that is already an error passes
// unchanged.
TEST(AmsFrame, AcceptedAnswerGivesResultAndPayload)
{
    const std::vector<uint8_t> readOk = {0, 0, 0, 0, 2, 0, 0, 0, 0x11, 0x22};
    const std::vector<uint8_t> readShort = {0, 0, 0, 0, 1, 0, 0, 0, 0x11};
    const std::vector<uint8_t> plcError = {0x10, 0x07, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> deviceInfo = {0, 0, 0, 0, 3, 1, 0xB8, 0x0F};
    deviceInfo.insert(deviceInfo.end(), 16, 'N');
    const PayloadCase aCases[] = {
        {"read", kAdsCmdRead, readOk, true, 2, 0, 2, true, kAdsOk},
        {"read, fewer bytes than asked", kAdsCmdRead, readShort, true, 2, 0, 1, true, kAdsSizeError},
        {"read, more than the buffer", kAdsCmdRead, readOk, true, 1, 0, 2, false, kAdsSizeError},
        {"PLC error passes on", kAdsCmdRead, plcError, true, 4, 0x710, 0, true, 0x710},
        {"data below 4 bytes", kAdsCmdRead, {0, 0, 0}, true, 4, kAdsSizeError, 0, false, kAdsSizeError},
        {"no data at all", kAdsCmdWrite, {}, false, 0, kAdsSizeError, 0, false, kAdsSizeError},
        {"write", kAdsCmdWrite, {0, 0, 0, 0}, false, 0, 0, 0, false, kAdsOk},
        {"device info: 20 bytes", kAdsCmdReadDeviceInfo, deviceInfo, true, 20, 0, 20, true, kAdsOk},
        {"data shorter than the skip", kAdsCmdRead, {0, 0, 0, 0, 1}, true, 1, 0, 0, false, kAdsSizeError},
    };
    for (const PayloadCase& c : aCases) {
        uint8_t abBuffer[32];
        // The fill makes an unwanted copy visible in the last check of the loop.
        std::memset(abBuffer, 0xEE, sizeof abBuffer);
        AnswerPayload answer = TakeAnswerPayload(c.wCommand, c.data.data(), uint32_t(c.data.size()),
                                                 c.bBuffer ? abBuffer : nullptr, c.dwCapacity);
        EXPECT_EQ(answer.dwResult, c.dwResult) << c.pszName;
        EXPECT_EQ(answer.dwPayloadLength, c.dwPayloadLength) << c.pszName;
        EXPECT_EQ(answer.bCopied, c.bCopied) << c.pszName;
        EXPECT_EQ(RequestOutcome(answer.dwResult, answer.dwPayloadLength, c.dwCapacity), c.dwOutcome) << c.pszName;
        // The receive thread keeps only part of a long frame: that part gives the same answer.
        uint32_t dwDataLength = uint32_t(c.data.size());
        // For the read with 10 bytes of data and a capacity of 1, this keeps 8 + 1 = 9 bytes. The
        // call below still passes the full length of 10, so TakeAnswerPayload must judge the fit
        // by that length and must not touch bytes beyond those kept.
        uint32_t dwKeep = FrameBytesToKeep(dwDataLength, true, c.wCommand, c.bBuffer ? c.dwCapacity : 0);
        std::vector<uint8_t> kept(c.data.begin(), c.data.begin() + dwKeep);
        uint8_t abKeptBuffer[32];
        AnswerPayload fromKept = TakeAnswerPayload(c.wCommand, kept.data(), dwDataLength,
                                                   c.bBuffer ? abKeptBuffer : nullptr, c.dwCapacity);
        EXPECT_EQ(fromKept.dwResult, answer.dwResult) << c.pszName;
        EXPECT_EQ(fromKept.dwPayloadLength, answer.dwPayloadLength) << c.pszName;
        EXPECT_EQ(fromKept.bCopied, answer.bCopied) << c.pszName;
        uint32_t dwSkip = ResponseHeadSkip(c.wCommand);
        if (answer.bCopied && answer.dwPayloadLength) {
            EXPECT_EQ(std::memcmp(abBuffer, c.data.data() + dwSkip, answer.dwPayloadLength), 0) << c.pszName;
        } else if (c.bBuffer) {
            EXPECT_EQ(abBuffer[0], 0xEE) << c.pszName << ": nothing may be copied";
        }
    }
}

TEST(AmsFrame, LongFramesAreNotKept)
{
    // An answer keeps its head and what the buffer takes, however long it claims to be; a frame
    // that answers nothing keeps only a head for the trace.
    EXPECT_EQ(FrameBytesToKeep(100000000, true, kAdsCmdRead, 4), 8u + 4u);
    EXPECT_EQ(FrameBytesToKeep(100000000, true, kAdsCmdWrite, 0), 4u);
    EXPECT_EQ(FrameBytesToKeep(100000000, false, kAdsCmdRead, 1000000), kDroppedFrameKeep);
    EXPECT_EQ(FrameBytesToKeep(12, false, kAdsCmdRead, 0), 12u);
    // Skip plus capacity, 8 + 0xFFFFFFFF, would wrap to 7 in 32 bits. The sum must not wrap, and
    // the result is then limited by the data length.
    EXPECT_EQ(FrameBytesToKeep(0xFFFFFFFF, true, kAdsCmdRead, 0xFFFFFFFF), 0xFFFFFFFFu);
}

} // namespace
