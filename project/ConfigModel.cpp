#include "project/ConfigModel.h"

#include "project/Project.h"

#include <algorithm>
#include <new>
#include <utility>

std::unordered_map<uint16_t, CUnit*> UnitsByNumber;
std::unordered_map<std::string, CUnit*> UnitsByName;
std::unordered_map<std::string, CPort*> PortsByName;

CVarnekVariable::CVarnekVariable(std::string strName, std::string strAddress, uint32_t dwOID)
    : m_strName(std::move(strName)), m_strAddress(std::move(strAddress)), m_dwOID(dwOID)
{
}

CVarnekVariable::~CVarnekVariable() = default;

namespace {

// A unit's first block holds its map's first buckets and some thirty variables; later blocks
// grow.
constexpr size_t kVariableBlockBytes = 4096;

} // namespace

CUnit::CUnit(uint16_t wNumber) : m_wNumber(wNumber) {}

CUnit::~CUnit() = default;

CVarnekVariable* CUnit::FindVariableByOID(uint32_t dwOID) const
{
    // Finds the first entry not below the OID. With 3, 7, 7, 9, a search for 7 gives the first 7;
    // a search for 5 also lands there, and the comparison below turns it into null.
    auto it = std::lower_bound(m_aVariablesByOID.begin(), m_aVariablesByOID.end(), dwOID,
                               [](const auto& entry, uint32_t dwKey) { return entry.first < dwKey; });
    return it == m_aVariablesByOID.end() || it->first != dwOID ? nullptr : it->second;
}

CVarnekVariable* CUnit::FindVariableByOIDLinear(uint32_t dwOID) const
{
    if (!m_pVariables) return nullptr;
    for (const auto& [strName, pVariable] : *m_pVariables)
        if (pVariable->m_dwOID == dwOID) return pVariable;
    return nullptr;
}

CVariableMap& CUnit::MakeVariableMap()
{
    if (!m_pVariables) {
        m_pVariableMemory = std::make_unique<std::pmr::monotonic_buffer_resource>(kVariableBlockBytes);
        m_pVariables = new CVariableMap(m_pVariableMemory.get());
    }
    return *m_pVariables;
}

// A variable of a map the unit made lies in the unit's blocks (its memory goes with them); one of
// a map of the heap's, on the heap.
void CUnit::DestroyVariable(CVarnekVariable* pVariable)
{
    if (m_pVariableMemory)
        pVariable->~CVarnekVariable();
    else
        delete pVariable;
}

void CUnit::PutVariable(std::string strName, std::string strAddress, uint32_t dwOID)
{
    CVarnekVariable*& pEntry = MakeVariableMap()[strName];
    if (pEntry) DestroyVariable(pEntry);
    pEntry = nullptr;
    if (m_pVariableMemory)
        pEntry = new (m_pVariableMemory->allocate(sizeof(CVarnekVariable), alignof(CVarnekVariable)))
            CVarnekVariable(std::move(strName), std::move(strAddress), dwOID);
    else
        pEntry = new CVarnekVariable(std::move(strName), std::move(strAddress), dwOID);
    if (!m_bPutSinceIndexed) m_aVariablesByOID.clear();
    m_bPutSinceIndexed = true;
    m_aVariablesByOID.emplace_back(dwOID, pEntry);
}

namespace {

// A function object, so that the sorts inline it.
constexpr auto LowerOID = [](const std::pair<uint32_t, CVarnekVariable*>& a, const std::pair<uint32_t, CVarnekVariable*>& b) {
    return a.first < b.first;
};

bool HasEqualNeighbours(const std::vector<std::pair<uint32_t, CVarnekVariable*>>& entries)
{
    return std::adjacent_find(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }) !=
           entries.end();
}

} // namespace

void CUnit::IndexVariablesByOID()
{
    // The variables as made are the map's when every one is still in it (none was replaced); then,
    // unless two share an OID (which the walk's order would decide), their order is the index's.
    bool bIndexed = false;
    if (m_bPutSinceIndexed && m_pVariables && m_aVariablesByOID.size() == m_pVariables->size()) {
        if (!std::is_sorted(m_aVariablesByOID.begin(), m_aVariablesByOID.end(), LowerOID)) // tables are mostly in OID order
            std::sort(m_aVariablesByOID.begin(), m_aVariablesByOID.end(), LowerOID);
        bIndexed = !HasEqualNeighbours(m_aVariablesByOID);
    }
    m_bPutSinceIndexed = false;
    if (!bIndexed) {
        m_aVariablesByOID.clear();
        if (m_pVariables) {
            m_aVariablesByOID.reserve(m_pVariables->size());
            for (const auto& [strName, pVariable] : *m_pVariables) m_aVariablesByOID.emplace_back(pVariable->m_dwOID, pVariable);
        }
        // stable: of equal OIDs the one the walk meets first stays first
        std::stable_sort(m_aVariablesByOID.begin(), m_aVariablesByOID.end(), LowerOID);
    }
    // A tag is resolved under its OID, so these are the keys of the resolved tags.
    std::vector<uint32_t> adwOids;
    adwOids.reserve(m_aVariablesByOID.size());
    for (const auto& [dwOid, pVariable] : m_aVariablesByOID) adwOids.push_back(dwOid);
    m_aOIDvsSymbols.SetKeys(std::move(adwOids));
}

void CUnit::DeleteVariables()
{
    if (!m_pVariables) return;
    for (const auto& [strName, pVariable] : *m_pVariables) DestroyVariable(pVariable);
    delete m_pVariables;
    m_pVariables = nullptr;
    m_pVariableMemory.reset();
}

CPort::CPort(std::string strName) : m_strName(std::move(strName)) {}

CPort::~CPort() = default;

void ReleaseConfiguration()
{
    for (const auto& [strName, pPort] : PortsByName) delete pPort;
    PortsByName.clear();
    UnitsByName.clear();
    for (const auto& [wNumber, pUnit] : UnitsByNumber) {
        pUnit->DeleteVariables();
        delete pUnit;
    }
    UnitsByNumber.clear();
}
