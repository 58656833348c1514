/*
 * Two maps mirror each other, oid to handle and handle to oid, so that a number coming back under
 * a second oid is noticed when it is kept.
 */
#include "requests/KeptHandles.h"

bool CKeptHandles::Find(uint32_t dwOid, uint32_t& dwHandle) const
{
    auto it = m_byOid.find(dwOid);
    if (it == m_byOid.end())
        return false;
    dwHandle = it->second;
    return true;
}

bool CKeptHandles::Keep(uint32_t dwOid, uint32_t dwHandle)
{
    auto it = m_byNumber.find(dwHandle);
    const bool bGivenAgain = it != m_byNumber.end() && it->second != dwOid;
    if (bGivenAgain) {
        m_byOid.clear();
        m_byNumber.clear();
        ++m_nForgettings;
    }
    // The tag's former number must leave m_byNumber first, or it would stay there and later pass
    // for a number given twice.
    Forget(dwOid);
    m_byOid[dwOid] = dwHandle;
    m_byNumber[dwHandle] = dwOid;
    return !bGivenAgain;
}

void CKeptHandles::Forget(uint32_t dwOid)
{
    auto it = m_byOid.find(dwOid);
    if (it == m_byOid.end())
        return;
    m_byNumber.erase(it->second);
    m_byOid.erase(it);
}

std::vector<uint32_t> CKeptHandles::TakeAll()
{
    std::vector<uint32_t> aHandles;
    aHandles.reserve(m_byOid.size());
    for (const auto& [dwOid, dwHandle] : m_byOid)
        aHandles.push_back(dwHandle);
    m_byOid.clear();
    m_byNumber.clear();
    return aHandles;
}
