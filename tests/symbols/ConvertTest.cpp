/*
 * Checks ConvertTagValue, which turns a PLC tag's bytes into the value a host request carries in
 * its DCB and back, against expected bytes. A table of single values fixes the rules for
 * saturation, truncation and text; two further tests cover array ranges and an array longer than
 * the value area. ConvertFixture supplies the DCB, its data block and the tag, and a test has to
 * set RawType, DataLength and the tag's type and size before it converts. Direction 2 goes from
 * the PLC buffer to abData, direction 1 from abData to the PLC buffer.
 */
#include "tests/symbols/SymbolFixture.h"

#include "symbols/Convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace symtest;

namespace {

// Gives the bytes of v as they lie in memory, so that expected values can be compared byte by
// byte. The type argument decides the length: B<int16_t>(-5) is two bytes, B<float>(-5) is four.
template <class T>
Bytes B(T v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Lays s into a field of nLength bytes. A shorter text is padded with zeros; a longer one is cut
// and then has no ending zero. Text("HEL", 4) is three letters and a zero, Text("123456", 3) is
// just the digits 123.
Bytes Text(const std::string& s, size_t nLength)
{
    Bytes b(nLength, 0);
    std::memcpy(b.data(), s.data(), std::min(s.size(), nLength));
    return b;
}

// These values go into the DCB's RawType as they are. There is no name for 3, which one case below
// passes to show that a raw type without a rule is refused.
enum : int8_t { kRawDigital = 0, kRawInt16 = 1, kRawFloat = 2, kRawInt32 = 4, kRawString = 7, kRawByte = 8 };

// One conversion and its expected result. When nResult is 0 the bytes of out are not compared, but
// their number still matters: it sets DataLength for a read that gives none, and the size of the
// PLC buffer for a write.
struct Case {
    const char* pszWhat;
    int nDirection;
    int8_t nRawType;
    uint32_t dwPlcType;
    Bytes in;              // read: the PLC's bytes; write: the host's value
    Bytes out;             // read: the host's value; write: the PLC's bytes
    int nResult = 1;
    int nDataLength = -1;  // the DCB's DataLength; -1: the host side's size
};

// dcb.Data points into this same object, so a fixture has to stay where it was built for as long
// as its DCB is used.
struct ConvertFixture : UnitFixture {
    uint8_t abData[kDcbDataBlockSize] = {};
    DCB dcb{};
    COIDvsSymbol tag;

    ConvertFixture()
    {
        dcb.Data = abData;
        dcb.UnitType = 0x01000000;
    }
    // Turns the DCB into a request for nCount elements from index dwStart. The base number 100
    // goes into the low part of UnitType and the address is counted from it, so start 2 gives
    // address 102. A start near the top of 32 bits wraps: 0xFFFFFFFE gives address 98, below the
    // base.
    void ArrayRequest(uint32_t dwStart, int16_t nCount)
    {
        dcb.UnitType = 0x41000000 | 100;
        dcb.UnitAddress = 100 + dwStart;
        dcb.UnitCount = nCount;
    }
    // Reads back a 32-bit field the converter left in the data block. It is copied out because
    // abData is a byte array with no promise of alignment for a uint32_t.
    uint32_t Field(int nOffset) const
    {
        uint32_t n;
        std::memcpy(&n, abData + nOffset, 4);
        return n;
    }
};

// Numbers outside an integer target's range end at its nearest limit, fractions are cut towards
// zero, and NaN ends at the lower limit: INT32_MIN for int32, 0 for byte and uint32.
TEST(Convert, EveryPairWithARule)
{
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Longer than the 80 characters that fit an 81-byte string element beside its zero. The write
    // case must cut the text and still end it: 80 letters, one zero.
    const std::string str100(100, 'x');
    // Text is read by the target's rules: "-3e2xyz" gives -300 as a float but -3 as an int32,
    // where the number stops at the e. A text beyond the float's range still saturates, so "1e50"
    // becomes INT32_MAX and not 1. A string target is filled to its full length, with zeros after
    // the text, and gives up characters before its ending zero: HELLO in 4 bytes is HEL. A bit
    // keeps the lowest bit only, so 2 becomes 0.
    const Case cases[] = {
        // PLC to host, with saturation
        {"uint16 40000 as int16", 2, kRawInt16, kAdsTypeUInt16, B<uint16_t>(40000), B<int16_t>(32767)},
        {"uint32 3e9 as int32", 2, kRawInt32, kAdsTypeUInt32, B<uint32_t>(3000000000u), B<int32_t>(INT32_MAX)},
        {"uint32 3e9 as float", 2, kRawFloat, kAdsTypeUInt32, B<uint32_t>(3000000000u), B<float>(3e9f)},
        {"int16 -5 as byte", 2, kRawByte, kAdsTypeInt16, B<int16_t>(-5), B<uint8_t>(0)},
        {"int16 -5 as digital", 2, kRawDigital, kAdsTypeInt16, B<int16_t>(-5), B<uint8_t>(1)},
        {"int16 0 as digital", 2, kRawDigital, kAdsTypeInt16, B<int16_t>(0), B<uint8_t>(0)},
        {"int16 -5 as float", 2, kRawFloat, kAdsTypeInt16, B<int16_t>(-5), B<float>(-5)},
        {"int8 -100 as int16", 2, kRawInt16, kAdsTypeInt8, B<int8_t>(-100), B<int16_t>(-100)},
        {"int8 -100 as byte", 2, kRawByte, kAdsTypeInt8, B<int8_t>(-100), B<uint8_t>(0)},
        {"uint8 200 as int16", 2, kRawInt16, kAdsTypeUInt8, B<uint8_t>(200), B<int16_t>(200)},
        {"bit takes its lowest bit", 2, kRawInt16, kAdsTypeBit, B<uint8_t>(2), B<int16_t>(0)},
        {"bit 3 as int32", 2, kRawInt32, kAdsTypeBit, B<uint8_t>(3), B<int32_t>(1)},
        {"int32 -70000 as int16", 2, kRawInt16, kAdsTypeInt32, B<int32_t>(-70000), B<int16_t>(-32768)},
        {"int32 70000 as byte", 2, kRawByte, kAdsTypeInt32, B<int32_t>(70000), B<uint8_t>(255)},
        {"int32 2^24+1 as float", 2, kRawFloat, kAdsTypeInt32, B<int32_t>(16777217), B<float>(16777216.0f)},
        {"float 3.5 as string", 2, kRawString, kAdsTypeReal32, B<float>(3.5f), Text("3.500000", 20)},
        {"float as string of 300", 2, kRawString, kAdsTypeReal32, B<float>(-1.25f), Text("-1.250000", 256), 1, 300},
        {"float 2^31 as int32", 2, kRawInt32, kAdsTypeReal32, B<float>(2147483648.0f), B<int32_t>(INT32_MAX)},
        {"float -2^31 as int32", 2, kRawInt32, kAdsTypeReal32, B<float>(-2147483648.0f), B<int32_t>(INT32_MIN)},
        {"float -2.7 truncates", 2, kRawInt32, kAdsTypeReal32, B<float>(-2.7f), B<int32_t>(-2)},
        {"float NaN as int32", 2, kRawInt32, kAdsTypeReal32, B<float>(kNaN), B<int32_t>(INT32_MIN)},
        {"float NaN as byte", 2, kRawByte, kAdsTypeReal32, B<float>(kNaN), B<uint8_t>(0)},
        {"float -1e10 as int16", 2, kRawInt16, kAdsTypeReal32, B<float>(-1e10f), B<int16_t>(-32768)},
        {"float 1e10 as byte", 2, kRawByte, kAdsTypeReal32, B<float>(1e10f), B<uint8_t>(255)},
        {"float 0.5 as digital", 2, kRawDigital, kAdsTypeReal32, B<float>(0.5f), B<uint8_t>(0)},
        {"uint32 max as string", 2, kRawString, kAdsTypeUInt32, B<uint32_t>(UINT32_MAX), Text("4294967295", 12)},
        {"int32 -12 as string", 2, kRawString, kAdsTypeInt32, B<int32_t>(-12), Text("-12", 12)},
        {"string 12.7 as int16", 2, kRawInt16, kAdsTypeString, Text("12.7", 81), B<int16_t>(12)},
        {"string 12.7 as float", 2, kRawFloat, kAdsTypeString, Text("12.7", 81), B<float>(12.7f)},
        {"string with blanks and exponent", 2, kRawFloat, kAdsTypeString, Text("  -3e2xyz", 81), B<float>(-300)},
        {"string exponent as int32", 2, kRawInt32, kAdsTypeString, Text("  -3e2xyz", 81), B<int32_t>(-3)},
        {"string without a number", 2, kRawInt32, kAdsTypeString, Text("abc", 81), B<int32_t>(0)},
        {"string above int32", 2, kRawInt32, kAdsTypeString, Text("99999999999", 81), B<int32_t>(INT32_MAX)},
        {"string below int32", 2, kRawInt32, kAdsTypeString, Text("-99999999999", 81), B<int32_t>(INT32_MIN)},
        {"string -5 as byte", 2, kRawByte, kAdsTypeString, Text("-5", 81), B<uint8_t>(0)},
        {"string 300 as byte", 2, kRawByte, kAdsTypeString, Text("300", 81), B<uint8_t>(255)},
        {"string not terminated in its element", 2, kRawInt32, kAdsTypeString, Text("123456", 3), B<int32_t>(123)},
        {"string huge exponent", 2, kRawFloat, kAdsTypeString, Text("1e50", 81), B<float>(HUGE_VALF)},
        {"string into a shorter string", 2, kRawString, kAdsTypeString, Text("HELLO", 81), Text("HEL", 4)},
        {"string into a zero-length string", 2, kRawString, kAdsTypeString, Text("HELLO", 81), Bytes{}, 0},
        {"64-bit float not supported", 2, kRawFloat, 5, B<double>(1.0), B<float>(0), 0},
        {"raw type 3 not supported", 2, 3, kAdsTypeInt16, B<int16_t>(1), B<int16_t>(0), 0},
        {"negative DataLength", 2, kRawInt16, kAdsTypeInt16, B<int16_t>(1), Bytes{}, 0, -2},
        {"value longer than the DCB's", 2, kRawInt32, kAdsTypeInt32, B<int32_t>(1), Bytes{0, 0}, 0, 2},
        // host to PLC
        {"float 2^31 to int32", 1, kRawFloat, kAdsTypeInt32, B<float>(2147483648.0f), B<int32_t>(INT32_MAX)},
        {"float 1e10 to int32", 1, kRawFloat, kAdsTypeInt32, B<float>(1e10f), B<int32_t>(INT32_MAX)},
        {"float -1e10 to int32", 1, kRawFloat, kAdsTypeInt32, B<float>(-1e10f), B<int32_t>(INT32_MIN)},
        {"float -1e10 to uint32", 1, kRawFloat, kAdsTypeUInt32, B<float>(-1e10f), B<uint32_t>(0)},
        {"float 1e10 to uint32", 1, kRawFloat, kAdsTypeUInt32, B<float>(1e10f), B<uint32_t>(UINT32_MAX)},
        {"float 3e9 to uint32", 1, kRawFloat, kAdsTypeUInt32, B<float>(3e9f), B<uint32_t>(3000000000u)},
        {"float 1e10 to uint16", 1, kRawFloat, kAdsTypeUInt16, B<float>(1e10f), B<uint16_t>(65535)},
        {"float NaN to uint32", 1, kRawFloat, kAdsTypeUInt32, B<float>(kNaN), B<uint32_t>(0)},
        {"float to float", 1, kRawFloat, kAdsTypeReal32, B<float>(-0.1f), B<float>(-0.1f)},
        {"string 12.7 to int16", 1, kRawString, kAdsTypeInt16, Text("12.7", 20), B<int16_t>(12)},
        {"string 1e3 to int16", 1, kRawString, kAdsTypeInt16, Text("1e3", 20), B<int16_t>(1)},
        {"string 1e3 to float", 1, kRawString, kAdsTypeReal32, Text("1e3", 20), B<float>(1000)},
        {"string 3000000000 to uint32", 1, kRawString, kAdsTypeUInt32, Text("3000000000", 20), B<uint32_t>(3000000000u)},
        // Out of the float's range: far above saturates, far below is nearest to 0.
        {"string 1e50 to int32", 1, kRawString, kAdsTypeInt32, Text("1e50", 20), B<int32_t>(INT32_MAX)},
        {"string -1e50 to int16", 1, kRawString, kAdsTypeInt16, Text("-1e50", 20), B<int16_t>(-32768)},
        {"string 1e-50 to float", 1, kRawString, kAdsTypeReal32, Text("1e-50", 20), B<float>(0)},
        {"string 0.(50 zeros)1 to int32", 1, kRawString, kAdsTypeInt32, Text("0." + std::string(50, '0') + "1", 60), B<int32_t>(0)},
        {"string 0.(50 zeros)1 to float", 1, kRawString, kAdsTypeReal32, Text("0." + std::string(50, '0') + "1", 60), B<float>(0)},
        {"string 100 characters to string(80)", 1, kRawString, kAdsTypeString, Text(str100, 100), Text(str100.substr(0, 80), 81)},
        {"int16 -5 to uint16", 1, kRawInt16, kAdsTypeUInt16, B<int16_t>(-5), B<uint16_t>(0)},
        {"int16 300 to int8", 1, kRawInt16, kAdsTypeInt8, B<int16_t>(300), B<int8_t>(127)},
        {"int16 -300 to int8", 1, kRawInt16, kAdsTypeInt8, B<int16_t>(-300), B<int8_t>(-128)},
        {"int16 300 to uint8", 1, kRawInt16, kAdsTypeUInt8, B<int16_t>(300), B<uint8_t>(255)},
        {"int16 -1 to bit", 1, kRawInt16, kAdsTypeBit, B<int16_t>(-1), B<uint8_t>(1)},
        {"int16 1234 to string", 1, kRawInt16, kAdsTypeString, B<int16_t>(1234), Text("1234", 10)},
        {"int32 100000 to int16", 1, kRawInt32, kAdsTypeInt16, B<int32_t>(100000), B<int16_t>(32767)},
        {"int32 100000 to uint16", 1, kRawInt32, kAdsTypeUInt16, B<int32_t>(100000), B<uint16_t>(65535)},
        {"int32 -1 to uint32", 1, kRawInt32, kAdsTypeUInt32, B<int32_t>(-1), B<uint32_t>(0)},
        {"byte 200 to int8", 1, kRawByte, kAdsTypeInt8, B<uint8_t>(200), B<int8_t>(127)},
        {"digital 1 to int16", 1, kRawDigital, kAdsTypeInt16, B<uint8_t>(1), B<int16_t>(1)},
        {"digital 2 to bit", 1, kRawDigital, kAdsTypeBit, B<uint8_t>(2), B<uint8_t>(0)},
        {"to a PLC type without a rule", 1, kRawInt16, 5, B<int16_t>(1), Bytes(8, 0), 0},
        {"string source of length 0", 1, kRawString, kAdsTypeInt16, Bytes{}, B<int16_t>(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // A new fixture for each row, so that no bytes, tag or DCB fields of an earlier conversion
        // can make a later one pass.
        ConvertFixture f;
        f.dcb.RawType = c.nRawType;
        f.tag.dataType = c.dwPlcType;
        Bytes plc;
        if (c.nDirection == kConvertFromPlc) {
            plc = c.in;
            f.tag.size = uint32_t(plc.size());
            // Without a length of its own a row gets the length of the expected bytes. The row
            // with 300 expects 256 bytes, the text and then zeros up to the end of the value area.
            f.dcb.DataLength = int16_t(c.nDataLength >= 0 ? c.nDataLength : int(c.out.size()));
            // The filler is not zero, so an expected zero, such as the padding after a text, has
            // to be written by the converter and is not there by chance.
            std::memset(f.abData, 0xEE, 256);
        } else {
            // An empty vector may return null from data(), and memcpy must not be given null even
            // for zero bytes. The row with a string source of length 0 takes this path.
            if (!c.in.empty())
                std::memcpy(f.abData, c.in.data(), c.in.size());
            f.dcb.DataLength = int16_t(c.nDataLength >= 0 ? c.nDataLength : int(c.in.size()));
            // The PLC side is exactly as long as the expected bytes and filled with 0xEE, so a
            // byte the converter leaves out shows in the comparison.
            plc.assign(c.out.size(), 0xEE);
            f.tag.size = uint32_t(plc.size());
        }
        int nResult = ConvertTagValue(f.channel.get(), f.unit.get(), &f.dcb, &f.tag, plc.data(), c.nDirection);
        EXPECT_EQ(nResult, c.nResult);
        if (c.nResult) {
            // A read is judged by the first out.size() bytes of the data block, a write by the
            // whole PLC buffer.
            Bytes got = c.nDirection == kConvertFromPlc ? Bytes(f.abData, f.abData + c.out.size()) : plc;
            EXPECT_EQ(got, c.out);
        }
        // A write also records in the DCB which part of the tag it covers. A single value starts
        // at offset 0 and is one element long; where AdsTypeElementSize gives 0, the length
        // expected is that of the whole tag.
        if (c.nDirection == kConvertToPlc && c.nResult) {
            uint32_t dwElement = AdsTypeElementSize(c.dwPlcType);
            EXPECT_EQ(f.Field(kDcbTagOffsetOffset), 0u);
            EXPECT_EQ(f.Field(kDcbTagSizeOffset), dwElement ? dwElement : f.tag.size);
        }
    }
}

// One tag of ten INTs goes through a read, a write and a series of refusals. Tag, DCB and channel
// are shared along the way, so a changed field is put back before a later check that relies on it.
TEST(Convert, ArrayRanges)
{
    ConvertFixture f;
    f.tag.dataType = kAdsTypeInt16;
    f.tag.size = 20;
    f.tag.adsArraySize = 10;
    f.tag.varnekArraySize = 10;
    f.dcb.RawType = kRawInt16;
    f.dcb.DataLength = 256;
    int16_t anPlc[10];
    // Element i holds 11 * i, so a value tells which element it came from: three elements from
    // index 2 must be 22, 33 and 44.
    for (int i = 0; i < 10; ++i) anPlc[i] = int16_t(i * 11);

    f.ArrayRequest(2, 3);
    ASSERT_EQ(ConvertTagValue(f.channel.get(), f.unit.get(), &f.dcb, &f.tag, reinterpret_cast<uint8_t*>(anPlc), 2), 1);
    int16_t anHost[4];
    std::memcpy(anHost, f.abData, sizeof anHost);
    EXPECT_EQ(anHost[0], 22);
    EXPECT_EQ(anHost[1], 33);
    EXPECT_EQ(anHost[2], 44);
    EXPECT_EQ(anHost[3], 0);      // the rest of the value is cleared

    // The same request in the other direction takes its host values from abData, where the read
    // has just left 22, 33 and 44. Offset and size are counted in bytes: 2 * 2 = 4 and 3 * 2 = 6.
    int16_t anOut[10] = {};
    ASSERT_EQ(ConvertTagValue(f.channel.get(), f.unit.get(), &f.dcb, &f.tag, reinterpret_cast<uint8_t*>(anOut), 1), 1);
    EXPECT_EQ(f.Field(kDcbTagOffsetOffset), 4u);
    EXPECT_EQ(f.Field(kDcbTagSizeOffset), 6u);
    EXPECT_EQ(anOut[0], 22);      // the written range starts at the buffer's first element
    EXPECT_EQ(anOut[2], 44);

    // A count of zero, a negative count, a range that ends at 11 in an array of 10, and a start
    // that wraps: 0xFFFFFFFE + 3 is 1 in 32 bits, which would look like a range inside the array
    // if only the sum were compared.
    const std::pair<uint32_t, int16_t> refused[] = {{0, 0}, {0, -1}, {8, 3}, {0xFFFFFFFE, 3}};
    for (auto [dwStart, nCount] : refused) {
        f.ArrayRequest(dwStart, nCount);
        EXPECT_EQ(ConvertTagValue(f.channel.get(), f.unit.get(), &f.dcb, &f.tag, reinterpret_cast<uint8_t*>(anPlc), 2), 0)
            << dwStart << " " << nCount;
    }
    f.ArrayRequest(0, 3);
    // Three elements are asked for, so a limit of two refuses a range that the tag itself could
    // serve.
    f.channel->MaxArraySize = 2;
    EXPECT_EQ(ConvertTagValue(f.channel.get(), f.unit.get(), &f.dcb, &f.tag, reinterpret_cast<uint8_t*>(anPlc), 2), 0);
    // With the limit raised again only the direction is left to refuse: 3 is neither from the PLC
    // nor to it.
    f.channel->MaxArraySize = 128;
    EXPECT_EQ(ConvertTagValue(f.channel.get(), f.unit.get(), &f.dcb, &f.tag, reinterpret_cast<uint8_t*>(anPlc), 3), 0);

    // A tag whose element count says more than its size: a write never covers bytes beyond it.
    f.tag.size = 4;
    // Element 5 would start at byte 10 of a tag that now has 4 bytes, although the element counts
    // of 10 still allow the index.
    f.ArrayRequest(5, 1);
    EXPECT_EQ(ConvertTagValue(f.channel.get(), f.unit.get(), &f.dcb, &f.tag, reinterpret_cast<uint8_t*>(anOut), 1), 0);
    f.tag.size = 20;

    // Size, start and count are in range again, so the refusal below comes from the data type
    // alone.
    f.ArrayRequest(0, 3);
    f.tag.dataType = kAdsTypeString;   // string arrays are not converted
    EXPECT_EQ(ConvertTagValue(f.channel.get(), f.unit.get(), &f.dcb, &f.tag, reinterpret_cast<uint8_t*>(anPlc), 2), 0);
}

// A result of 0 does not mean an untouched data block here: elements are copied up to the end of
// the value area and the call then reports failure. Of the 200 elements asked for, 256 / 2 = 128
// fit.
TEST(Convert, LongArrayStopsAtTheValueArea)
{
    ConvertFixture f;
    std::vector<int16_t> anPlc(200);
    for (int i = 0; i < 200; ++i) anPlc[size_t(i)] = int16_t(i + 1);
    // Set to the count asked for, so that the limit on elements does not decide the result.
    f.channel->MaxArraySize = 200;
    f.tag.dataType = kAdsTypeInt16;
    f.tag.size = 400;
    f.tag.adsArraySize = 200;
    f.tag.varnekArraySize = 200;
    f.dcb.RawType = kRawInt16;
    f.dcb.DataLength = 400;           // counts as 256
    f.ArrayRequest(0, 200);
    // Marks the four bytes behind the value area. Field(256) reads them back to show that the copy
    // stopped after element 128.
    std::memset(f.abData + 256, 0xEE, 4);
    EXPECT_EQ(ConvertTagValue(f.channel.get(), f.unit.get(), &f.dcb, &f.tag, reinterpret_cast<uint8_t*>(anPlc.data()), 2), 0);
    int16_t anHost[128];
    std::memcpy(anHost, f.abData, sizeof anHost);
    EXPECT_EQ(anHost[0], 1);
    EXPECT_EQ(anHost[127], 128);      // the first 128 elements are written
    EXPECT_EQ(f.Field(256), 0xEEEEEEEEu);   // nothing beyond the value area
}

} // namespace
