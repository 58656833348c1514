// The configuration model: every port of the host project, this driver's I/O devices and their
// tags. The start-up scan (project/Project.h) builds it once, on the loading thread, before any
// channel exists; afterwards it is read only and takes no lock. The one exception is each unit's
// m_aOIDvsSymbols, changed and searched under the lock of the channel that serves the unit.
// Released by ReleaseConfiguration at shut-down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

class COIDvsSymbol; // a resolved tag (symbols/); derives from CObject

// The root of the driver's own objects: they are deleted through its virtual destructor and
// never copied.
class CObject {
public:
    CObject() = default;
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;
    virtual ~CObject() = default;
};

// Objects of class T (derived from CObject) by unsigned 32-bit key, at most one per key, in
// ascending key order; search and insertion take logarithmic time. Owns the objects and deletes
// them through the root class, so T may stay incomplete where the map is only emptied or
// destroyed. The objects never move, so pointers to them stay valid until DeleteAll.
template <class T>
class CTypedObMap {
    using Map = std::pmr::map<uint32_t, std::unique_ptr<CObject>>;

public:
    // Ascending key order; yields the objects.
    class const_iterator {
    public:
        explicit const_iterator(typename Map::const_iterator it) : m_it(it) {}
        T* operator*() const { return static_cast<T*>(m_it->second.get()); }
        const_iterator& operator++()
        {
            ++m_it;
            return *this;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        typename Map::const_iterator m_it;
    };

    size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    const_iterator begin() const { return const_iterator(m_map.begin()); }
    const_iterator end() const { return const_iterator(m_map.end()); }

    // The object under the key, or null.
    T* Find(uint32_t dwKey) const
    {
        auto it = m_map.find(dwKey);
        return it == m_map.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    // A new value-initialised object under a key that has none yet; when the key has one, that
    // one. Null when memory runs out, and then the map is unchanged.
    T* Create(uint32_t dwKey)
    {
        static_assert(std::is_base_of_v<CObject, T>, "the map deletes through CObject");
        auto it = m_map.lower_bound(dwKey);
        if (it != m_map.end() && it->first == dwKey)
            return static_cast<T*>(it->second.get());
        std::unique_ptr<CObject> p(new (std::nothrow) T());
        if (!p)
            return nullptr;
        try {
            return static_cast<T*>(m_map.emplace_hint(it, dwKey, std::move(p))->second.get());
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    void DeleteAll()
    {
        m_map.clear();
        m_nodes.release();
    }

private:
    // The tree's nodes lie together, apart from the objects, so a search touches few cache
    // lines. Only DeleteAll removes nodes, so their memory is handed back only then.
    std::pmr::monotonic_buffer_resource m_nodes;
    Map m_map{&m_nodes};
};

// One configured tag: one accepted row of a variable table. Not changed after it is made.
class CVarnekVariable : public CObject {
public:
    CVarnekVariable(std::string strName, std::string strAddress, uint32_t dwOID);
    ~CVarnekVariable() override;

    std::string m_strName;    // tag name, trailing white space removed
    std::string m_strAddress; // PLC symbol path, trailing white space removed, upper case
    uint32_t m_dwOID;         // tag identifier
};

// Tag name (exact, case-sensitive) to variable. The unit owns the map and the variables in it.
using CVariableMap = std::unordered_map<std::string, CVarnekVariable*>;

// One configured I/O device of this driver. All units-table rows with one device number share a
// CUnit; the second row of a redundant pair gives m_strIOServer2.
class CUnit : public CObject {
public:
    explicit CUnit(uint16_t wNumber);
    // The resolved tags go with the unit; not m_pVariables (ReleaseConfiguration deletes those
    // first).
    ~CUnit() override;

    CVariableMap* m_pVariables = nullptr; // null until a variable row names this device
    CTypedObMap<COIDvsSymbol> m_aOIDvsSymbols; // resolved tags by oid, at most one per oid
    int32_t m_nAddress = 0;               // AMS port of the PLC runtime
    uint16_t m_wNumber;                   // I/O device number
    std::string m_strIOServer1;           // I/O server of the first row with this number
    std::string m_strIOServer2;           // of the second row; empty while there is none

    // The variable of a tag by OID: the first variable with that OID that a walk of
    // m_pVariables meets; null when there is none. Through an index built once after the scan
    // (IndexVariablesByOID), since every symbol table load resolves all tags again. Read only
    // afterwards, so any thread may look up.
    CVarnekVariable* FindVariableByOID(uint32_t dwOID) const;
    // The same answer by walking m_pVariables (the definition the index must agree with).
    CVarnekVariable* FindVariableByOIDLinear(uint32_t dwOID) const;
    // Builds the OID index from m_pVariables as it stands; called by the scan when it ends.
    void IndexVariablesByOID();

private:
    // Ascending OID; equal OIDs in the order of the walk.
    std::vector<std::pair<uint32_t, CVarnekVariable*>> m_aVariablesByOID;
};

// One port of the host project, whatever its protocol: one row of a ports table.
class CPort : public CObject {
public:
    explicit CPort(std::string strName);
    ~CPort() override;

    std::string m_strName;    // key in PortsByName
    std::string m_strServer;  // I/O server
    std::string m_strOptions; // special options: the target "AMS" + six numbers separated by dots
    std::string m_strComment; // may carry the remote router's address after "IP"
};

// The global maps; keys match exactly (case-sensitive). UnitsByNumber owns every CUnit (each is
// in it once), UnitsByName leads to the same objects (several names may lead to one unit),
// PortsByName owns its ports.
extern std::unordered_map<uint16_t, CUnit*> UnitsByNumber;
extern std::unordered_map<std::string, CUnit*> UnitsByName;
extern std::unordered_map<std::string, CPort*> PortsByName;
