// The variable handles a unit keeps, one per resolved tag, until its tables load again. The PLC
// never gives a number that is still open, so a new handle whose number is kept for another tag
// shows that the PLC forgot the kept ones: it restarted, and the vendor library reconnected inside
// a request without telling. The PLC numbers its handles from the first again after a restart, so
// a kept number may now reach another variable: all of them are forgotten then, and not given
// back (their numbers may be in use since).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class CKeptHandles {
public:
    bool Find(uint32_t dwOid, uint32_t& dwHandle) const;
    bool Has(uint32_t dwOid) const { return m_byOid.count(dwOid) != 0; }
    // Keeps the tag's new handle. False when its number was kept for another tag: every other
    // handle is forgotten, and Forgettings() counts one more.
    bool Keep(uint32_t dwOid, uint32_t dwHandle);
    void Forget(uint32_t dwOid);
    // The kept handles, to give back; none is kept after.
    std::vector<uint32_t> TakeAll();
    // How often all were forgotten: a handle taken before a change of it may be of another
    // variable now.
    uint32_t Forgettings() const { return m_nForgettings; }

private:
    std::map<uint32_t, uint32_t> m_byOid;    // resolved tag's oid -> its handle
    std::map<uint32_t, uint32_t> m_byNumber; // handle -> the oid it was kept for
    uint32_t m_nForgettings = 0;
};
