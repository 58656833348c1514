// The DCB lists of VKRegion through the ordinals the driver calls.
#include "hostif/HostAbi.h"
#include "hostif/VKRegion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Fixture with four DCBs and one empty list. The links lie in the DCBs themselves, so a DCB can be
// in one list at a time and the calls need no memory of their own.
class DcbListsTest : public ::testing::Test {
protected:
    // The DCBs of the list from first to last, walked with ordinals 24 and 25.
    std::vector<DCB*> Walk(DcbList& list)
    {
        std::vector<DCB*> vDcbs;
        // The bound ends the walk after nine entries if a broken ring never comes to its end. No
        // test expects more than four, so such a walk fails the comparison instead of hanging.
        for (DCB* p = VkListFirst(&list); p && vDcbs.size() <= 8; p = VkListNext(p))
            vDcbs.push_back(p);
        return vDcbs;
    }
    void AppendAll(DcbList& list)
    {
        for (DCB& dcb : m_aDcbs)
            VkListAppend(&list, &dcb);
    }

    DCB m_aDcbs[4]{};
    // Zeroed memory is the whole set-up of a list; there is no call to initialise one.
    DcbList m_list{};
};

TEST_F(DcbListsTest, TenZeroBytesAreAnEmptyList)
{
    EXPECT_EQ(VkListCount(&m_list), 0);
    EXPECT_EQ(VkListFirst(&m_list), nullptr);
    EXPECT_EQ(VkListRemoveFirst(&m_list), nullptr);
    VkListRemove(&m_list, &m_aDcbs[0]); // not in it: nothing happens
    EXPECT_EQ(VkListCount(&m_list), 0);
}

TEST_F(DcbListsTest, KeepsTheOrderOfAppending)
{
    AppendAll(m_list);
    EXPECT_EQ(VkListCount(&m_list), 4);
    EXPECT_EQ(Walk(m_list), (std::vector<DCB*>{&m_aDcbs[0], &m_aDcbs[1], &m_aDcbs[2], &m_aDcbs[3]}));
    for (DCB& dcb : m_aDcbs)
        EXPECT_EQ(VkListRemoveFirst(&m_list), &dcb);
    EXPECT_EQ(VkListCount(&m_list), 0);
    EXPECT_EQ(VkListFirst(&m_list), nullptr);
    for (uint8_t b : m_list.abOpaque)
        EXPECT_EQ(b, 0) << "an emptied list is ten zero bytes again";
}

TEST_F(DcbListsTest, RemovesAnyMemberAndKeepsTheRest)
{
    struct Case {
        int nRemoved;
        std::vector<int> vLeft;
    };
    // The first, a middle and the last member, because removing an end also changes what the list
    // itself refers to.
    for (const Case& c : {Case{0, {1, 2, 3}}, Case{2, {0, 1, 3}}, Case{3, {0, 1, 2}}}) {
        DcbList list{};
        // After the first round the DCBs still carry links from a list that is gone, so appending
        // has to set them afresh.
        AppendAll(list);
        VkListRemove(&list, &m_aDcbs[c.nRemoved]);
        std::vector<DCB*> vExpected;
        for (int i : c.vLeft)
            vExpected.push_back(&m_aDcbs[i]);
        EXPECT_EQ(Walk(list), vExpected) << "removed " << c.nRemoved;
        EXPECT_EQ(VkListCount(&list), 3);
        EXPECT_EQ(VkListNext(&m_aDcbs[c.nRemoved]), nullptr) << "a removed DCB has no next";
        // Appending after removing the last keeps the ring whole.
        VkListAppend(&list, &m_aDcbs[c.nRemoved]);
        // The DCB comes back at the end and not at its old place: removing 0 and appending it
        // again gives 1, 2, 3, 0.
        vExpected.push_back(&m_aDcbs[c.nRemoved]);
        EXPECT_EQ(Walk(list), vExpected) << "removed " << c.nRemoved;
    }
}

TEST_F(DcbListsTest, ADcbOfAnotherListIsNotRemoved)
{
    DcbList other{};
    VkListAppend(&m_list, &m_aDcbs[0]);
    VkListAppend(&other, &m_aDcbs[1]);
    // The list has to find the DCB among its own members before it unlinks it; otherwise its count
    // would fall to 0 and the other list would lose its member.
    VkListRemove(&m_list, &m_aDcbs[1]);
    EXPECT_EQ(VkListCount(&m_list), 1);
    EXPECT_EQ(VkListCount(&other), 1);
    EXPECT_EQ(VkListFirst(&other), &m_aDcbs[1]);
}

TEST_F(DcbListsTest, ADcbMovesFromOneListToAnother)
{
    DcbList other{};
    AppendAll(m_list);
    // Taken out of the first list before it joins the second, since both would use the same links.
    DCB* pMoved = VkListRemoveFirst(&m_list);
    VkListAppend(&other, pMoved);
    EXPECT_EQ(Walk(other), std::vector<DCB*>{pMoved});
    EXPECT_EQ(Walk(m_list), (std::vector<DCB*>{&m_aDcbs[1], &m_aDcbs[2], &m_aDcbs[3]}));
}

TEST_F(DcbListsTest, LeavesTheDriverFieldsAlone)
{
    // Fills everything behind hostHead, the part the lists may write to, with a pattern. The head
    // stays zero.
    for (DCB& dcb : m_aDcbs)
        memset(reinterpret_cast<uint8_t*>(&dcb) + sizeof dcb.hostHead, 0x5A, sizeof dcb - sizeof dcb.hostHead);
    AppendAll(m_list);
    VkListRemove(&m_list, &m_aDcbs[2]);
    VkListRemoveFirst(&m_list);
    for (const DCB& dcb : m_aDcbs) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&dcb);
        // Checks the removed DCBs as well as the two still linked; ASSERT stops at the first
        // changed byte instead of reporting each one.
        for (size_t i = sizeof dcb.hostHead; i < sizeof dcb; ++i)
            ASSERT_EQ(p[i], 0x5A) << "byte " << i;
    }
}

} // namespace
