// The configuration model: the OID index against its linear definition, and ownership.
#include "project/ConfigModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the lookup of variables by OID in a CUnit against its linear search over random tags, and
// the order and ownership kept by CTypedObMap. The tests build a unit's variable map by hand, so
// they call IndexVariablesByOID after filling it and before looking anything up. DeleteVariables
// then frees the variables and the map and clears the pointer; a unit without a map is left alone.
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
            // Names come from twice as many values as there are tags, so some repeat within a
            // round.
            std::string strName = "T" + std::to_string(random() % (2 * nTags));
            auto*& pEntry = (*unit.m_pVariables)[strName];
            // A new name starts with a null pointer, which delete ignores; for a repeated name
            // this frees the variable about to be replaced.
            delete pEntry;
            pEntry = new CVarnekVariable(strName, "MAIN.X", 0xFFFFFFF0u + random() % dwOIDRange);
        }
        unit.IndexVariablesByOID();
        // OIDs wrap past zero once the range exceeds 16, so the loop must compare with != and not
        // <. It also tries two OIDs on either side of the range, which no tag has.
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

// The scan's way in: a later variable of a name replaces the earlier one, in the unit's own map
// or in one of the heap's, and the index and DeleteVariables (leaks show under the sanitizer)
// follow.
TEST(ConfigModelTest, PutVariableReplacesByNameInTheUnitsMapOrOneOfTheHeap)
{
    for (bool bHeapMap : {false, true}) {
        CUnit unit(1);
        if (bHeapMap) unit.m_pVariables = new CVariableMap;
        unit.PutVariable("A", "MAIN.A1", 5);
        unit.PutVariable("B", "MAIN.B", 7);
        unit.PutVariable("A", "MAIN.A2", 6);
        unit.IndexVariablesByOID();
        ASSERT_EQ(unit.m_pVariables->size(), 2u) << bHeapMap;
        EXPECT_EQ(unit.FindVariableByOID(5), nullptr);
        ASSERT_NE(unit.FindVariableByOID(6), nullptr);
        EXPECT_EQ(unit.FindVariableByOID(6)->m_strAddress, "MAIN.A2");
        EXPECT_EQ(unit.FindVariableByOID(7), unit.m_pVariables->at("B"));
        unit.DeleteVariables();
        EXPECT_EQ(unit.m_pVariables, nullptr);
    }
}

struct Counted : CObject {
    ~Counted() override { ++nDeleted; }
    static inline int nDeleted = 0;
    int m_nId = 0;
};

TEST(ConfigModelTest, AnObjectMapKeepsOneObjectPerKeyInUnsignedOrderAndOwnsThem)
{
    Counted::nDeleted = 0;
    {
        CTypedObMap<Counted> map;
        map.SetKeys({0xFFFFFFFFu, 3u, 7u, 4u, 0x80000000u, 3u, 9u});
        for (uint32_t dwKey : {7u, 0x80000000u, 3u, 0xFFFFFFFFu})
            map.Create(dwKey)->m_nId = int(dwKey % 100);
        EXPECT_EQ(map.Create(3), map.Find(3)); // the object already there, not a second one
        EXPECT_EQ(map.Find(4), nullptr);
        EXPECT_EQ(map.Create(5), nullptr) << "not a key of the set";
        EXPECT_EQ(map.size(), 4u);
        Counted* pSeven = map.Find(7);
        map.SetKeys({3u, 7u, 8u, 0x80000000u, 0xFFFFFFFFu, 9u}); // a set that changes keeps its objects
        EXPECT_EQ(map.Find(7), pSeven);
        ASSERT_NE(map.Create(8), nullptr);
        map.SetKeys({3u, 7u, 0x80000000u, 0xFFFFFFFFu});          // 8 goes, with its object
        EXPECT_EQ(Counted::nDeleted, 1);
        Counted::nDeleted = 0;
        std::vector<int> ids;
        for (const Counted* p : map) ids.push_back(p->m_nId);
        EXPECT_EQ(ids, (std::vector<int>{3, 7, int(0x80000000u % 100), int(0xFFFFFFFFu % 100)}));
        EXPECT_EQ(Counted::nDeleted, 0);
        map.DeleteAll();
        EXPECT_EQ(Counted::nDeleted, 4);
        EXPECT_TRUE(map.empty());
        EXPECT_NE(map.Create(3), nullptr) << "the keys stay with an emptied map";
    }
    EXPECT_EQ(Counted::nDeleted, 5); // what is left goes with the map
}

// A run of consecutive keys is looked up by its distance from the first, any other set by a
// search: both find exactly the keys of the set, at either end and around the unsigned wrap.
TEST(ConfigModelTest, AnObjectMapFindsExactlyItsKeysWhetherTheyRunOnOrNot)
{
    const std::vector<std::vector<uint32_t>> sets = {
        {0u, 1u, 2u, 3u},                                  // a run from 0
        {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu},           // a run to the top
        {5u},                                              // one key
        {0x10u, 0x20u, 0x30u, 0x40u, 0x50u, 0x60u, 0x70u}, // a stride, as array tags leave room
        {1u, 2u, 4u, 8u, 9u, 10u, 0x80000000u, 0xFFFFFFFFu},
    };
    for (const std::vector<uint32_t>& keys : sets) {
        CTypedObMap<Counted> map;
        map.SetKeys(keys);
        for (uint32_t dwKey : keys)
            ASSERT_NE(map.Create(dwKey), nullptr) << "key " << dwKey;
        std::vector<uint32_t> probes;
        for (uint32_t dwKey : keys)
            for (uint32_t dwNear : {dwKey - 1, dwKey, dwKey + 1})
                probes.push_back(dwNear);
        for (uint32_t dwProbe : probes) {
            bool bKey = std::find(keys.begin(), keys.end(), dwProbe) != keys.end();
            Counted* pFound = map.Find(dwProbe);
            EXPECT_EQ(pFound != nullptr, bKey) << "key " << dwProbe << " of a set of " << keys.size();
            EXPECT_EQ(map.Create(dwProbe), pFound) << "key " << dwProbe;
        }
        EXPECT_EQ(map.size(), keys.size());
    }
}

} // namespace
