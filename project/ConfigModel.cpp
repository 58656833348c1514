#include "project/ConfigModel.h"

#include "project/Project.h"

#include <algorithm>
#include <utility>

std::unordered_map<uint16_t, CUnit*> UnitsByNumber;
std::unordered_map<std::string, CUnit*> UnitsByName;
std::unordered_map<std::string, CPort*> PortsByName;

CVarnekVariable::CVarnekVariable(std::string strName, std::string strAddress, uint32_t dwOID)
    : m_strName(std::move(strName)), m_strAddress(std::move(strAddress)), m_dwOID(dwOID)
{
}

CVarnekVariable::~CVarnekVariable() = default;

CUnit::CUnit(uint16_t wNumber) : m_wNumber(wNumber) {}

CUnit::~CUnit() = default;

CVarnekVariable* CUnit::FindVariableByOID(uint32_t dwOID) const
{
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

void CUnit::IndexVariablesByOID()
{
    m_aVariablesByOID.clear();
    if (m_pVariables) {
        m_aVariablesByOID.reserve(m_pVariables->size());
        for (const auto& [strName, pVariable] : *m_pVariables) m_aVariablesByOID.emplace_back(pVariable->m_dwOID, pVariable);
    }
    // stable: of equal OIDs the one the walk meets first stays first
    std::stable_sort(m_aVariablesByOID.begin(), m_aVariablesByOID.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A tag is resolved under its OID, so these are the keys of the resolved tags.
    std::vector<uint32_t> adwOids;
    adwOids.reserve(m_aVariablesByOID.size());
    for (const auto& [dwOid, pVariable] : m_aVariablesByOID) adwOids.push_back(dwOid);
    m_aOIDvsSymbols.SetKeys(std::move(adwOids));
}

CPort::CPort(std::string strName) : m_strName(std::move(strName)) {}

CPort::~CPort() = default;

void ReleaseConfiguration()
{
    for (const auto& [strName, pPort] : PortsByName) delete pPort;
    PortsByName.clear();
    UnitsByName.clear();
    for (const auto& [wNumber, pUnit] : UnitsByNumber) {
        if (pUnit->m_pVariables) {
            for (const auto& [strName, pVariable] : *pUnit->m_pVariables) delete pVariable;
            pUnit->m_pVariables->clear();
            delete pUnit->m_pVariables;
            pUnit->m_pVariables = nullptr;
        }
        delete pUnit;
    }
    UnitsByNumber.clear();
}
