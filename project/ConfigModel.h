// The configuration model: every port of the host project, this driver's I/O devices and their
// tags. The start-up scan (project/Project.h) builds it once, on the loading thread, before any
// channel exists; afterwards it is read only and takes no lock. The one exception is each unit's
// m_aOIDvsSymbols, changed and searched under the lock of the channel that serves the unit.
// Released by ReleaseConfiguration at shut-down.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
// ascending key order, for the keys of a set given in advance (SetKeys: a unit's tag OIDs).
// Search and insertion take logarithmic time: a key's object sits in the slot beside its key,
// and the objects lie together in blocks, so that an object costs its own size and one slot. The
// slots are made with the first object. Owns the objects and destroys them through the root
// class, so T may stay incomplete where the map is only emptied or destroyed. The objects never
// move, so pointers to them stay valid until DeleteAll.
template <class T>
class CTypedObMap {
public:
    CTypedObMap() = default;
    CTypedObMap(const CTypedObMap&) = delete;
    CTypedObMap& operator=(const CTypedObMap&) = delete;
    ~CTypedObMap() { DeleteAll(); }

    // Ascending key order; yields the objects.
    class const_iterator {
    public:
        const_iterator(const CObject* const* p, const CObject* const* pEnd) : m_p(p), m_pEnd(pEnd) { Skip(); }
        T* operator*() const { return static_cast<T*>(const_cast<CObject*>(*m_p)); }
        const_iterator& operator++()
        {
            ++m_p;
            Skip();
            return *this;
        }
        bool operator==(const const_iterator& other) const { return m_p == other.m_p; }

    private:
        void Skip()
        {
            while (m_p != m_pEnd && !*m_p) ++m_p;
        }
        const CObject* const* m_p;
        const CObject* const* m_pEnd;
    };

    size_t size() const { return m_nObjects; }
    bool empty() const { return m_nObjects == 0; }
    const_iterator begin() const { return const_iterator(m_apSlots.data(), m_apSlots.data() + m_apSlots.size()); }
    const_iterator end() const { return const_iterator(m_apSlots.data() + m_apSlots.size(), m_apSlots.data() + m_apSlots.size()); }

    // The keys objects may have, in any order and with repeats; objects of keys that stay keep
    // their places, those of keys that go are deleted.
    void SetKeys(std::vector<uint32_t> adwKeys)
    {
        if (!std::is_sorted(adwKeys.begin(), adwKeys.end())) // a unit's index hands them sorted
            std::sort(adwKeys.begin(), adwKeys.end());
        adwKeys.erase(std::unique(adwKeys.begin(), adwKeys.end()), adwKeys.end());
        std::vector<CObject*> apSlots(m_apSlots.empty() ? 0 : adwKeys.size(), nullptr);
        for (size_t i = 0; i < m_apSlots.size(); ++i) {
            if (!m_apSlots[i]) continue;
            auto it = std::lower_bound(adwKeys.begin(), adwKeys.end(), m_adwKeys[i]);
            if (it != adwKeys.end() && *it == m_adwKeys[i])
                apSlots[size_t(it - adwKeys.begin())] = m_apSlots[i];
            else
                Destroy(m_apSlots[i]);
        }
        m_adwKeys = std::move(adwKeys);
        m_apSlots = std::move(apSlots);
        m_bDenseKeys = !m_adwKeys.empty() && m_adwKeys.back() - m_adwKeys.front() == m_adwKeys.size() - 1;
    }

    // The object under the key, or null.
    T* Find(uint32_t dwKey) const
    {
        size_t nSlot = SlotOf(dwKey);
        return nSlot < m_apSlots.size() ? static_cast<T*>(m_apSlots[nSlot]) : nullptr;
    }
    // A new value-initialised object under a key that has none yet; when the key has one, that
    // one. Null when the key is not one of the set or memory runs out, and then the map is
    // unchanged.
    T* Create(uint32_t dwKey)
    {
        static_assert(std::is_base_of_v<CObject, T>, "the map destroys through CObject");
        static_assert(alignof(T) <= alignof(std::max_align_t) && sizeof(T) <= kBlockBytes);
        size_t nSlot = SlotOf(dwKey);
        if (nSlot == m_adwKeys.size())
            return nullptr;
        try {
            if (m_apSlots.empty())
                m_apSlots.assign(m_adwKeys.size(), nullptr);
            if (!m_apSlots[nSlot]) {
                m_apSlots[nSlot] = new (Allocate(sizeof(T))) T();
                ++m_nObjects;
            }
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return static_cast<T*>(m_apSlots[nSlot]);
    }
    void DeleteAll()
    {
        for (CObject* p : m_apSlots)
            if (p) Destroy(p);
        m_apSlots.clear();
        m_apSlots.shrink_to_fit();
        m_blocks.clear();
        m_nUsedInBlock = kBlockBytes;
        m_nObjects = 0;
    }

private:
    static constexpr size_t kBlockBytes = 16384;

    // The slot of a key of the set, or the number of keys. This runs for every queued DCB, and
    // the host hands its DCBs in the same order pass after pass, mostly in oid order: the slot
    // after the one found last is tried first. Keys without gaps are their own slots; else a
    // binary search whose steps are conditional moves, not branches mispredicted every other time.
    // The hint changes in a const lookup: every use of the map is under one lock (see the top).
    size_t SlotOf(uint32_t dwKey) const
    {
        const size_t nKeys = m_adwKeys.size();
        if (nKeys == 0)
            return 0;
        const uint32_t* pKeys = m_adwKeys.data();
        if (m_nNextSlot < nKeys && pKeys[m_nNextSlot] == dwKey)
            return m_nNextSlot++;
        size_t nSlot = m_bDenseKeys ? size_t(dwKey - pKeys[0]) : LowerBound(pKeys, nKeys, dwKey);
        if (nSlot >= nKeys || pKeys[nSlot] != dwKey)
            return nKeys;
        m_nNextSlot = nSlot + 1;
        return nSlot;
    }
    static size_t LowerBound(const uint32_t* pKeys, size_t nKeys, uint32_t dwKey)
    {
        const uint32_t* pBase = pKeys;
        for (size_t nLen = nKeys; nLen > 1;) {
            size_t nHalf = nLen / 2;
            pBase = pBase[nHalf] < dwKey ? pBase + nHalf : pBase;
            nLen -= nHalf;
        }
        pBase += *pBase < dwKey;
        return size_t(pBase - pKeys);
    }
    void* Allocate(size_t nBytes)
    {
        nBytes = (nBytes + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
        if (m_nUsedInBlock + nBytes > kBlockBytes) {
            m_blocks.push_back(std::make_unique<std::max_align_t[]>(kBlockBytes / sizeof(std::max_align_t)));
            m_nUsedInBlock = 0;
        }
        void* p = reinterpret_cast<unsigned char*>(m_blocks.back().get()) + m_nUsedInBlock;
        m_nUsedInBlock += nBytes;
        return p;
    }
    void Destroy(CObject* p)
    {
        p->~CObject();
        --m_nObjects;
    }

    std::vector<uint32_t> m_adwKeys;            // ascending, no repeats
    std::vector<CObject*> m_apSlots;            // beside m_adwKeys once an object exists
    std::vector<std::unique_ptr<std::max_align_t[]>> m_blocks;
    size_t m_nUsedInBlock = kBlockBytes;
    size_t m_nObjects = 0;
    bool m_bDenseKeys = false; // m_adwKeys is a run of consecutive keys
    mutable size_t m_nNextSlot = 0; // the slot after the one found last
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
// A map made by its unit (MakeVariableMap) takes its memory, and that of its variables, from the
// unit's blocks; one made with the default resource, from the heap.
using CVariableMap = std::pmr::unordered_map<std::string, CVarnekVariable*>;

// One configured I/O device of this driver. All units-table rows with one device number share a
// CUnit; the second row of a redundant pair gives m_strIOServer2.
class CUnit : public CObject {
public:
    explicit CUnit(uint16_t wNumber);
    // The resolved tags go with the unit; not m_pVariables, which DeleteVariables must delete
    // first (ReleaseConfiguration does): the blocks of a map the unit made go with the unit.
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

    // m_pVariables, made empty when null: its nodes and the variables PutVariable makes lie in
    // blocks of the unit, freed at once by DeleteVariables.
    CVariableMap& MakeVariableMap();
    // Enters a new variable in MakeVariableMap()'s map under its name; an earlier variable of
    // that name is replaced and destroyed. The scan fills the map this way, which lets the index
    // be built from the variables as they were made, while they are still in the cache, instead of
    // by a walk of the map. A map filled directly is indexed by its walk; never mix the two.
    void PutVariable(std::string strName, std::string strAddress, uint32_t dwOID);
    // Deletes m_pVariables and its variables (made by PutVariable, or by new in a map of the
    // heap's) and leaves it null.
    void DeleteVariables();

private:
    void DestroyVariable(CVarnekVariable* pVariable);

    std::unique_ptr<std::pmr::monotonic_buffer_resource> m_pVariableMemory; // null: none made
    // Ascending OID; equal OIDs in the order of the walk. Before the index is built, the
    // variables made by PutVariable, in the order they were made.
    std::vector<std::pair<uint32_t, CVarnekVariable*>> m_aVariablesByOID;
    bool m_bPutSinceIndexed = false; // m_aVariablesByOID holds what PutVariable made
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
