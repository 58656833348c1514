// The scan's readings of field texts against the C library's own.
#include "project/FieldText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Compares ReadOID with sscanf over 200000 random texts from a fixed seed, and ReadDecimal with
// atoi over chosen ones. The alphabet mixes digits, prefix letters, signs, spaces and a letter
// that is not hexadecimal.
TEST(FieldTextTest, AnOIDReadsAsThePattern0xlxReadsIt)
{
    std::mt19937 random(7);
    const std::string kAlphabet = "0xX19afAF +-g";
    for (int i = 0; i < 200000; ++i) {
        std::string strText = i % 2 ? "0x" : "";
        for (size_t n = random() % 12; n > 0; --n) strText += kAlphabet[random() % kAlphabet.size()];
        unsigned long ulExpected = 0;
        bool bExpected = sscanf(strText.c_str(), "0x%lx", &ulExpected) == 1;
        uint32_t dwOID = 0;
        ASSERT_EQ(fieldtext::ReadOID(strText.c_str(), dwOID), bExpected) << "'" << strText << "'";
        if (bExpected) {
            // Where unsigned long has 64 bits, the low 32 count: "0x1ffffffff" reads as
            // 0xffffffff.
            ASSERT_EQ(dwOID, static_cast<uint32_t>(ulExpected)) << "'" << strText << "'";
        }
    }
}

TEST(FieldTextTest, ANumberReadsAsAtoiReadsIt)
{
    for (const char* pszText : {"851", "  -12", "+7x", "abc", "", "65537", "\t42", "2147483647", "-2147483648", "- 5"})
        EXPECT_EQ(fieldtext::ReadDecimal(pszText), atoi(pszText)) << "'" << pszText << "'";
    // Past the range of int, atoi has no defined result to compare with.
    EXPECT_EQ(fieldtext::ReadDecimal("99999999999999999999"), 2147483647); // held at the limit
    EXPECT_EQ(fieldtext::ReadDecimal("-99999999999999999999"), -2147483647 - 1);
}

} // namespace
