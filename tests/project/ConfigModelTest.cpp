// The configuration model: the OID index against its linear definition, and ownership.
#include "project/ConfigModel.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

void DeleteVariables(CUnit& unit)
{
    if (!unit.m_pVariables) return;
    for (auto& [strName, pVariable] : *unit.m_pVariables) delete pVariable;
    delete unit.m_pVariables;
    unit.m_pVariables = nullptr;
}

TEST(ConfigModelTest, TheOIDIndexFindsWhatTheWalkOfTheVariablesFinds)
{
    std::mt19937 random(20261218);
    for (int nRound = 0; nRound < 20; ++nRound) {
        CUnit unit(1);
        unit.m_pVariables = new CVariableMap;
        const int nTags = 1 + static_cast<int>(random() % 400);
        const uint32_t dwOIDRange = 1 + random() % static_cast<uint32_t>(nTags); // many tags share an OID
        for (int i = 0; i < nTags; ++i) {
            std::string strName = "T" + std::to_string(random() % (2 * nTags));
            auto*& pEntry = (*unit.m_pVariables)[strName];
            delete pEntry;
            pEntry = new CVarnekVariable(strName, "MAIN.X", 0xFFFFFFF0u + random() % dwOIDRange);
        }
        unit.IndexVariablesByOID();
        for (uint32_t dwOID = 0xFFFFFFF0u - 2; dwOID != 0xFFFFFFF0u + dwOIDRange + 2; ++dwOID)
            ASSERT_EQ(unit.FindVariableByOID(dwOID), unit.FindVariableByOIDLinear(dwOID)) << "OID " << dwOID;
        DeleteVariables(unit);
    }
}

TEST(ConfigModelTest, UnitsWithoutOrWithEmptyVariablesFindNoTag)
{
    CUnit unit(7);
    unit.IndexVariablesByOID();
    EXPECT_EQ(unit.FindVariableByOID(0), nullptr);
    EXPECT_EQ(unit.FindVariableByOIDLinear(0), nullptr);
    unit.m_pVariables = new CVariableMap;
    unit.IndexVariablesByOID();
    EXPECT_EQ(unit.FindVariableByOID(0), nullptr);
    DeleteVariables(unit);
}

struct Counted : CObject {
    explicit Counted(int nId, int& nDeleted) : m_nId(nId), m_nDeleted(nDeleted) {}
    ~Counted() override { ++m_nDeleted; }
    int m_nId;
    int& m_nDeleted;
};

TEST(ConfigModelTest, AnObjectArrayOwnsItsObjects)
{
    int nDeleted = 0;
    {
        CTypedObArray<Counted> array;
        array.InsertAt(0, new Counted(2, nDeleted));
        array.InsertAt(0, new Counted(1, nDeleted));
        array.InsertAt(2, new Counted(3, nDeleted));
        ASSERT_EQ(array.size(), 3u);
        EXPECT_EQ(array[0]->m_nId, 1);
        EXPECT_EQ(array[2]->m_nId, 3);
        array.DeleteAll();
        EXPECT_EQ(nDeleted, 3);
        EXPECT_TRUE(array.empty());
        array.InsertAt(0, new Counted(4, nDeleted));
    }
    EXPECT_EQ(nDeleted, 4); // what is left goes with the array
}

} // namespace
