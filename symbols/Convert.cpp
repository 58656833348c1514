// Value conversion through one intermediate form (signed, unsigned, float and text readings of
// the source element), so that every supported pair converts with saturation.
#include "symbols/Convert.h"
#include "symbols/SymbolTables.h"
#include "symbols/TagResolve.h"

#include "hostif/HostAbi.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Moves values between a host DCB and the bytes of a PLC tag. ConvertTagValue works out the
// direction, the element range and the buffer bounds, then calls ConvertValue once per element.
// ConvertValue lets ReadSource fill an Intermediate and WriteDestination pick the reading that
// suits the destination; a string going to a string skips that stage and is copied. Nothing is
// kept between calls, and each stage reports failure by a zero or false result that its caller
// passes on.
constexpr int kValueAreaSize = 256;
constexpr int kTextSize = 256;       // 255 characters and the zero

// The text reading is made only for a string destination: printing every number costs more than
// the rest of a read's conversion.
struct Intermediate {
    bool bText = false; // whether s is wanted
    // i and u saturate separately, so a signed destination takes i, an unsigned one takes u, and
    // neither inherits the other's limits.
    int32_t i = 0;
    uint32_t u = 0;
    float f = 0;
    // Left uninitialised, and filled by the numeric readers when bText is set; it must not be read
    // otherwise.
    char s[kTextSize];
};

// Copies bytes instead of casting the pointer, since an element may lie at an address not aligned
// for T.
template <class T>
T Load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void Store(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// 64 bits hold every signed and unsigned 32-bit source, so one reader serves all integer types. A
// source of -5 gives i = -5 and u = 0; 4294967295 gives i = INT32_MAX and u unchanged.
void FromSigned(int64_t n, Intermediate& v)
{
    v.i = int32_t(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
    v.u = uint32_t(std::clamp<int64_t>(n, 0, UINT32_MAX));
    v.f = float(n);
    if (v.bText)
        std::snprintf(v.s, sizeof v.s, "%lld", static_cast<long long>(n));
}

void FromFloat(float f, Intermediate& v)
{
    v.f = f;
    // NaN fails every comparison, so without this branch it would reach the integer casts, which
    // are undefined for it. A float destination still receives the NaN.
    if (std::isnan(f)) {
        v.i = INT32_MIN;
        v.u = 0;
    } else {
        // The limits are 2^31 and 2^32 because INT32_MAX and UINT32_MAX have no exact float.
        // Casting a float outside the target's range is undefined, so the range tests must come
        // before the casts.
        v.i = f >= 2147483648.0f ? INT32_MAX : f < -2147483648.0f ? INT32_MIN : int32_t(f);
        v.u = f >= 4294967296.0f ? UINT32_MAX : f < 0 ? 0 : uint32_t(f);
    }
    if (v.bText)
        std::snprintf(v.s, sizeof v.s, "%f", double(f));
}

// Whether a number text out of the float's range lies above 1 (it saturates) or below (it is
// nearest to 0): its first significant digit's place plus its exponent, both in decimal.
bool AboveOne(const char* psz, const char* pszEnd)
{
    // Each integer digit after the leading zeros raises the place by one. "1e39" gives 1 + 39 = 40
    // and counts as above 1; "1e-50" gives 1 - 50 = -49 and does not.
    long nPlace = 0;
    while (psz < pszEnd && *psz == '0')
        ++psz;
    for (; psz < pszEnd && *psz >= '0' && *psz <= '9'; ++psz)
        ++nPlace;
    if (psz < pszEnd && *psz == '.') {
        ++psz;
        for (; nPlace == 0 && psz < pszEnd && *psz == '0'; ++psz)
            --nPlace;
        while (psz < pszEnd && *psz >= '0' && *psz <= '9')
            ++psz;
    }
    long nExponent = 0;
    if (psz < pszEnd && (*psz == 'e' || *psz == 'E')) {
        ++psz;
        bool bMinus = *psz == '-';
        if (*psz == '+' || *psz == '-')
            ++psz;
        // The bound on nExponent ends the loop before a long run of digits could overflow it.
        for (; psz < pszEnd && *psz >= '0' && *psz <= '9' && nExponent < 100000; ++psz)
            nExponent = nExponent * 10 + (*psz - '0');
        if (bMinus)
            nExponent = -nExponent;
    }
    return nPlace + nExponent > 0;
}

// The number reading: blanks, a sign, digits, a decimal point with digits, an exponent; it stops
// at the first character that does not fit, and a text without a number reads as 0.
float NumberReading(const char* psz)
{
    while (*psz == ' ' || *psz == '\t')
        ++psz;
    const char* pStart = psz;
    if (*psz == '+' || *psz == '-')
        ++psz;
    // The scan finds where the number ends, and from_chars then gets exactly that stretch.
    const char* pDigits = psz;
    while (*psz >= '0' && *psz <= '9')
        ++psz;
    size_t nDigits = size_t(psz - pDigits);
    if (*psz == '.') {
        const char* pFraction = psz + 1;
        while (*pFraction >= '0' && *pFraction <= '9')
            ++pFraction;
        // "5." and ".5" are numbers, but a lone point is not: it adds no digit, and the nDigits
        // test below returns 0.
        if (pFraction - psz > 1 || nDigits > 0) {
            nDigits += size_t(pFraction - psz - 1);
            psz = pFraction;
        }
    }
    if (nDigits == 0)
        return 0;
    if (*psz == 'e' || *psz == 'E') {
        const char* pExponent = psz + 1;
        if (*pExponent == '+' || *pExponent == '-')
            ++pExponent;
        // An exponent counts only when a digit follows, so "5e" or "5e+" ends before the 'e' and
        // reads as 5.
        if (*pExponent >= '0' && *pExponent <= '9') {
            while (*pExponent >= '0' && *pExponent <= '9')
                ++pExponent;
            psz = pExponent;
        }
    }
    bool bNegative = *pStart == '-';
    // from_chars does not accept a leading '+', so the sign is skipped here and applied to the
    // result.
    const char* pFirst = (*pStart == '+' || *pStart == '-') ? pStart + 1 : pStart;
    float f = 0;
    // On a range error from_chars leaves f unchanged and does not tell overflow from underflow, so
    // AboveOne decides between infinity and 0.
    if (std::from_chars(pFirst, psz, f, std::chars_format::general).ec == std::errc::result_out_of_range)
        f = AboveOne(pFirst, psz) ? HUGE_VALF : 0.0f;
    return bNegative ? -f : f;
}

// The integer reading: blanks, a sign and the digits up to the first other character.
int64_t IntegerReading(const char* psz)
{
    while (*psz == ' ' || *psz == '\t')
        ++psz;
    bool bNegative = *psz == '-';
    if (*psz == '+' || *psz == '-')
        ++psz;
    int64_t n = 0;
    // Capping at one above UINT32_MAX after every digit keeps n * 10 far inside 64 bits, and the
    // capped value is still large enough for FromText to saturate.
    for (; *psz >= '0' && *psz <= '9'; ++psz)
        n = std::min<int64_t>(n * 10 + (*psz - '0'), int64_t{UINT32_MAX} + 1);
    return bNegative ? -n : n;
}

// A text is read from a bounded, zero-terminated copy, never past its element.
void FromText(const uint8_t* p, int32_t nLength, Intermediate& v)
{
    size_t nCopy = size_t(std::min(nLength, kTextSize - 1));
    char sz[kTextSize];
    std::memcpy(sz, p, nCopy);
    sz[nCopy] = 0;
    // Both readings are needed because a float holds 24 significant bits: "16777217" becomes
    // 16777216 as a float, while the integer reading keeps it exact.
    float f = NumberReading(sz);
    int64_t n = IntegerReading(sz);
    v.f = f;
    // Integer readings beyond the 32-bit ranges (the float being within them) saturate.
    v.i = f > 2147483648.0f ? INT32_MAX : f < -2147483648.0f ? INT32_MIN
                                                              : int32_t(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
    // The upper test is '>' and not '>=': "4294967295" rounds to 4294967296.0f, and must still
    // reach the exact integer reading. The signed case above follows the same rule with
    // 2147483647.
    v.u = f > 4294967296.0f ? UINT32_MAX : f < 0 ? 0 : uint32_t(std::clamp<int64_t>(n, 0, UINT32_MAX));
}

// The length test protects the fixed-size loads. A string has element size 0 and passes with any
// length, even 0, which reads as the number 0.
bool ReadSource(uint32_t dwType, const uint8_t* p, int32_t nLength, Intermediate& v)
{
    if (nLength < int32_t(AdsTypeElementSize(dwType)))
        return false;
    switch (dwType) {
    case kAdsTypeBit: FromSigned(p[0] & 1, v); return true;
    case kAdsTypeInt8: FromSigned(Load<int8_t>(p), v); return true;
    case kAdsTypeUInt8: FromSigned(Load<uint8_t>(p), v); return true;
    case kAdsTypeInt16: FromSigned(Load<int16_t>(p), v); return true;
    case kAdsTypeUInt16: FromSigned(Load<uint16_t>(p), v); return true;
    case kAdsTypeInt32: FromSigned(Load<int32_t>(p), v); return true;
    case kAdsTypeUInt32: FromSigned(Load<uint32_t>(p), v); return true;
    case kAdsTypeReal32: FromFloat(Load<float>(p), v); return true;
    case kAdsTypeString: FromText(p, nLength, v); return true;
    default: return false;
    }
}

// A text into a string destination: at most nCopy bytes, stopping at its end, and a zero in the
// destination's last byte.
void WriteText(const char* pText, size_t nCopy, uint8_t* pDestination, int32_t nLength)
{
    size_t n = 0;
    while (n < nCopy && pText[n] != 0) {
        pDestination[n] = uint8_t(pText[n]);
        ++n;
    }
    // A text that fills the buffer loses its last character: "ABCDE" into 4 bytes leaves "ABC".
    // Behind a shorter text nothing is written up to this byte, so the end of the text relies on
    // the caller having cleared the destination, as ConvertTagValue does.
    pDestination[nLength - 1] = 0;
}

// Narrow types are clamped a second time, from the 32-bit reading of their own signedness: 300
// becomes 255 as UInt8, and -200 becomes -128 as Int8. A bit tests i, so 0.5 truncates to 0 and
// gives 0.
bool WriteDestination(uint32_t dwType, const Intermediate& v, uint8_t* p, int32_t nLength)
{
    if (nLength < int32_t(AdsTypeElementSize(dwType)))
        return false;
    switch (dwType) {
    case kAdsTypeBit: p[0] = v.i != 0; return true;
    case kAdsTypeInt8: Store(p, int8_t(std::clamp<int32_t>(v.i, INT8_MIN, INT8_MAX))); return true;
    case kAdsTypeUInt8: Store(p, uint8_t(std::min<uint32_t>(v.u, UINT8_MAX))); return true;
    case kAdsTypeInt16: Store(p, int16_t(std::clamp<int32_t>(v.i, INT16_MIN, INT16_MAX))); return true;
    case kAdsTypeUInt16: Store(p, uint16_t(std::min<uint32_t>(v.u, UINT16_MAX))); return true;
    case kAdsTypeInt32: Store(p, v.i); return true;
    case kAdsTypeUInt32: Store(p, v.u); return true;
    case kAdsTypeReal32: Store(p, v.f); return true;
    case kAdsTypeString:
        if (nLength < 1)
            return false;
        WriteText(v.s, size_t(std::min(nLength, kTextSize)), p, nLength);
        return true;
    default: return false;
    }
}

// Call it after the bounds check, so that nAt does not exceed nLength; the cap fits a 64-bit
// remainder into ConvertValue's 32-bit length.
int32_t Remaining(int64_t nLength, uint64_t nAt)
{
    return int32_t(std::min<int64_t>(nLength - int64_t(nAt), INT32_MAX));
}

bool IsSupported(uint32_t dwType)
{
    // A string needs its own test because its element size is 0, the same answer that marks an
    // unsupported type.
    return AdsTypeElementSize(dwType) != 0 || dwType == kAdsTypeString;
}

} // namespace

// Int8, UInt16 and UInt32 are not produced here, so in ConvertTagValue they can come from the
// tag's side alone.
uint32_t AdsTypeOfRawType(int8_t nRawType)
{
    switch (nRawType) {
    case 0: return kAdsTypeBit;
    case 1: return kAdsTypeInt16;
    case 2: return kAdsTypeReal32;
    case 4: return kAdsTypeInt32;
    case 7: return kAdsTypeString;
    case 8: return kAdsTypeUInt8;
    default: return 0;
    }
}

int ConvertValue(uint32_t dwSourceType, const uint8_t* pSource, int32_t nSourceLength, uint32_t dwDestinationType,
                 uint8_t* pDestination, int32_t nDestinationLength)
{
    if (!IsSupported(dwSourceType) || !IsSupported(dwDestinationType) || nSourceLength < 0)
        return 0;
    if (dwSourceType == kAdsTypeString && dwDestinationType == kAdsTypeString) {
        if (nDestinationLength < 1)
            return 0;
        // The source need not be zero-terminated: the copy is bounded by the shorter of the two
        // lengths.
        WriteText(reinterpret_cast<const char*>(pSource), size_t(std::min(nSourceLength, nDestinationLength)),
                  pDestination, nDestinationLength);
        return 1;
    }
    Intermediate v;
    // Must be set before ReadSource, which decides by it whether to print the text that
    // WriteDestination copies.
    v.bText = dwDestinationType == kAdsTypeString;
    if (!ReadSource(dwSourceType, pSource, nSourceLength, v))
        return 0;
    return WriteDestination(dwDestinationType, v, pDestination, nDestinationLength) ? 1 : 0;
}

int ConvertTagValue(ADSCHANNEL* pChannel, ADSUNIT* /*pUnit*/, DCB* pDcb, const COIDvsSymbol* pTag, uint8_t* pPlc,
                    int nDirection)
{
    uint32_t dwHostType = AdsTypeOfRawType(pDcb->RawType);
    if (dwHostType == 0 || pDcb->DataLength < 0 || !pDcb->Data || !pPlc)
        return 0;
    TagRequest request = GetTagRequest(pDcb);
    uint64_t nStart = 0, nCount = 1;
    if (request.bArray) {
        if (request.nCount < 1)
            return 0;
        nStart = request.dwStart;
        nCount = uint64_t(request.nCount);
        // Summed in 64 bits, so a large start cannot wrap past the limits. Start 4 with count 3
        // ends at 7, which all three limits must allow.
        uint64_t nEnd = nStart + nCount;
        if (nEnd > uint32_t(pChannel->MaxArraySize) || nEnd > pTag->adsArraySize || nEnd > pTag->varnekArraySize)
            return 0;
    }
    int32_t nHostLength = std::min<int32_t>(pDcb->DataLength, kValueAreaSize);
    uint32_t dwPlcElement = AdsTypeElementSize(pTag->dataType);

    uint32_t dwSourceType, dwDestinationType;
    const uint8_t* pSource;
    uint8_t* pDestination;
    int64_t nSourceLength, nDestinationLength;
    uint64_t nSourceIndex = 0;
    if (nDirection == kConvertToPlc) {
        dwSourceType = dwHostType, pSource = pDcb->Data, nSourceLength = nHostLength;
        dwDestinationType = pTag->dataType, pDestination = pPlc, nDestinationLength = pTag->size;
        // For 2-byte elements, start 4 and count 3 give TagOffset 8 and TagSize 6. A tag type with
        // element size 0, such as a string, gets offset 0 and the whole tag's size.
        uint64_t nTagOffset = dwPlcElement ? dwPlcElement * nStart : 0;
        uint64_t nTagSize = dwPlcElement ? dwPlcElement * nCount : pTag->size;
        // The write covers TagSize bytes at TagOffset: never beyond the tag's own bytes.
        if (nTagOffset + nTagSize > pTag->size)
            return 0;
        uint32_t dwTagOffset = uint32_t(nTagOffset), dwTagSize = uint32_t(nTagSize);
        std::memcpy(pDcb->Data + kDcbTagOffsetOffset, &dwTagOffset, sizeof dwTagOffset);
        std::memcpy(pDcb->Data + kDcbTagSizeOffset, &dwTagSize, sizeof dwTagSize);
    } else if (nDirection == kConvertFromPlc) {
        dwSourceType = pTag->dataType, pSource = pPlc, nSourceLength = pTag->size;
        dwDestinationType = dwHostType, pDestination = pDcb->Data, nDestinationLength = nHostLength;
        // Reading starts at the requested element inside the tag image and fills the host's value
        // from its beginning. When writing, the index stays 0 and the elements are packed at the
        // start of pPlc; TagOffset carries their place in the tag.
        nSourceIndex = nStart;
    } else {
        return 0;
    }
    // Clears the whole destination, not just the requested elements. A failure after this point
    // therefore leaves zeros wherever nothing was converted.
    std::memset(pDestination, 0, size_t(nDestinationLength));
    if (nCount > 1 && (dwSourceType == kAdsTypeString || dwDestinationType == kAdsTypeString))
        return 0;

    uint64_t nSourceElement = AdsTypeElementSize(dwSourceType);
    uint64_t nDestinationElement = AdsTypeElementSize(dwDestinationType);
    for (uint64_t n = 0; n < nCount; ++n, ++nSourceIndex) {
        uint64_t nSourceAt = nSourceIndex * nSourceElement, nDestinationAt = n * nDestinationElement;
        // Checked per element on both sides. With the host's value capped at 256 bytes, 4-byte
        // host elements stop after 64: the next would end at byte 260.
        if (nSourceAt + nSourceElement > uint64_t(nSourceLength)
            || nDestinationAt + nDestinationElement > uint64_t(nDestinationLength))
            return 0;
        // Strings have element size 0: one element over the whole buffer.
        if (!ConvertValue(dwSourceType, pSource + nSourceAt, Remaining(nSourceLength, nSourceAt), dwDestinationType,
                          pDestination + nDestinationAt, Remaining(nDestinationLength, nDestinationAt)))
            return 0;
    }
    return 1;
}
