/*
 * Runs random reads and writes through the driver against the plant's simulators while it injects
 * faults, and compares each good answer with what the simulator itself holds. Open brings up
 * plant, driver, ports and devices; Run then loops over submitting, collecting, faults and
 * periodic checks, drains what is in flight and ends in Report. A request lives in its tag's slot
 * and in its device's in-flight list until Collect, CancelAt or Drain settles it. Breach and the
 * fault log tie each wrong value to the last layout change, and Report turns the figures into the
 * exit status.
 */
#include "tools/soak/Soak.h"

#include "host/Engine.h"
#include "platform/Time.h"
#include "tools/soak/Resources.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdlib.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace soak {
namespace {

constexpr uint32_t kRawLong = 4;
// 4 shifted by 24 bits is 0x04000000, which makes 0x34000000.
constexpr uint32_t kLongUnitType = 0x30000000u + (kRawLong << 24);
constexpr uint32_t kLostAfterMs = 60000; // far past any time-out or reconnect of the plant
// Shorter than kLostAfterMs, so Drain needs a way of its own to settle what is still open when it
// gives up.
constexpr uint32_t kDrainMs = 30000;
constexpr int kInitUnitTries = 10;
constexpr uint32_t kInitUnitPauseMs = 500;
constexpr uint32_t kSampleEveryMs = 100;
constexpr uint32_t kProgressEveryMs = 10000;
constexpr uint32_t kStrayCheckEveryMs = 1000;

// HH:MM:SS.mmm, as the driver's trace log stamps its lines.
std::string TimeOfDay()
{
    const plat::LocalTime t = plat::GetLocalTime();
    char sz[16];
    std::snprintf(sz, sizeof sz, "%02d:%02d:%02d.%03d", t.nHour, t.nMinute, t.nSecond, t.nMillisecond);
    return sz;
}

// Resources are judged from a quarter of the run (at most 20 s) on: connections, threads and
// allocator arenas settle first.
constexpr uint32_t kMaxWarmUpMs = 20000;
// What the process may gain over the judged span without a leak: a reconnect's socket and threads
// in progress, allocator pages kept for reuse.
constexpr double kSlackRssKb = 4096, kSlackFds = 4, kSlackThreads = 4;
// 16384 requests within the judged span leak 4096 kB, the whole slack.
constexpr size_t kLeakBytesPerRequest = 256;
// Two a second: a judged span of 45 s gains about 90 descriptors or threads, far over the slack of
// 4.
constexpr uint32_t kLeakEveryMs = 500;
// A sanitizer's allocator holds freed memory back on purpose (AddressSanitizer's quarantine), so
// there resident memory is shown, not judged; its leak check runs at exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

// One tag's request: two DCBs taken in turn, so that a late second answer to a round falls on a
// DCB whose round is settled and the ledger sees it.
struct Slot {
    // Made once in Open and reused for the whole run, so the traffic itself asks for no new ones.
    DCB* apDcb[2] = {nullptr, nullptr};
    int nNext = 0;
    DCB* pDcb = nullptr; // in flight; nullptr when idle
    bool bWrite = false;
    int32_t nWritten = 0;
    // What the simulator held just before the submit; a read may rightly return it although the
    // value changes before Check runs.
    bool bHeldBefore = false;
    int32_t nHeldBefore = 0;
    uint32_t dwSubmittedAt = 0;
    size_t nWriteNote = 0; // its entry in the ring of writes
};

// A write the soak made, kept in a ring of fixed size (so that memory stays flat): a stray value
// is looked up in it, to tell which tag's write brought it.
struct WriteNote {
    int32_t nValue = 0;
    size_t nTag = 0;
    uint32_t dwSubmittedAt = 0;
    uint32_t dwError = kNotAnswered;
    // No answer's error but the mark that stands until Check enters one.
    static constexpr uint32_t kNotAnswered = 0xFFFFFFFF;
};
// Write number 65536 takes the place of write 0, so only the latest 65536 can be found again.
constexpr size_t kWriteNotes = 65536;

// What the ports of one transport showed.
struct TransportFigures {
    uint64_t nRequests = 0, nWrong = 0, nNotLanded = 0, nStray = 0;
    uint64_t nBeforeAnyChange = 0; // of the three, on a simulator whose layout never changed
    // When each wrong value or write not landed came after its simulator's last layout change
    // (stray values are found up to kStrayCheckEveryMs late and are not timed).
    std::vector<uint32_t> sinceChangeMs;
    // The time within which the share dShare (0 to 1) of the breaches fell. With five entries 0.5
    // picks index 2, 0.99 picks index 3 (3.96 cut down) and 1 picks index 4. It sorts a copy, so
    // the entries keep their order of arrival.
    uint32_t WindowMs(double dShare) const
    {
        if (sinceChangeMs.empty()) return 0;
        std::vector<uint32_t> sorted = sinceChangeMs;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<size_t>(dShare * double(sorted.size() - 1))];
    }
    uint64_t Breaches() const { return nWrong + nNotLanded + nStray; }
};

// kTransports is the count, and the size of the arrays that the other two index.
enum Transport { kTcp, kDll, kTransports };
const char* const kTransportNames[kTransports] = {"tcp", "library"};

struct Figures {
    uint64_t nReads = 0, nWrites = 0, nCancelled = 0, nLost = 0, nTwice = 0;
    TransportFigures transports[kTransports];
    // Keyed by DriverError alone; an answer with only a GenericError is counted under 0.
    std::map<uint32_t, uint64_t> answeredByError;
    std::map<std::string, uint64_t> faults;
    uint64_t nReopens = 0, nReconnects = 0;
    std::vector<std::string> otherBreaches;
};

// One run from Open to Report. The tables belong to the calling thread; the threads started for
// --leak only read m_bStopLeakedThreads. A tag has at most one request in flight: while it has
// one, its slot's pDcb is set and its index stands in its device's list, and whoever settles the
// request must clear both.
class CSoak {
public:
    explicit CSoak(const SoakOptions& options)
        : m_options(options), m_plant(options.shape), m_rng(options.dwSeed) {}
    ~CSoak()
    {
        // The flag must be set before the joins, as the leaked threads loop until they see it.
        m_bStopLeakedThreads = true;
        for (std::thread& thread : m_leakedThreads) thread.join();
        for (int fd : m_leakedFds) ::close(fd);
        // The engine goes down before the simulators its driver talks to, and the folder goes
        // last, since the project and INI lie in it. After a full run Report has already shut the
        // engine down.
        m_engine.Shutdown();
        m_plant.Stop();
        std::error_code error;
        if (!m_strTemporaryFolder.empty()) std::filesystem::remove_all(m_strTemporaryFolder, error);
    }
    int Run();

private:
    bool Open(std::string& strError);
    bool OpenPort(SoakPort& port);
    void Submit(size_t nTag, int32_t nWriteValue, bool bWrite);
    void SubmitSome();
    void Collect();
    void Check(size_t nTag, const host::AnswerFields& answer);
    void CancelAt(std::vector<size_t>& inflight, size_t i);
    void CancelOne();
    void ReportLost(size_t nTag);
    void ReopenOne();
    void InjectFault();
    void AddSimFault(int nSim, plcsim::Fault fault, const char* pszName);
    void NoteFault(int nSim, const std::string& strName);
    void PrintFaultsBeforeFirstBreach() const;
    void PrintWritesOf(int32_t nValue) const;
    void ChangeLayout(int nSim, plcsim::ChangeKind eKind, std::optional<uint8_t> byVersion, const char* pszName);
    void StampScheduledChanges();
    TransportFigures& TransportOf(const SoakTag& tag);
    void Breach(size_t nTag, const char* pszWhat, uint64_t TransportFigures::*count, int32_t nGot, int32_t nHeld);
    void CheckStrays();
    void Leak(uint32_t dwElapsed);
    void Sample(uint32_t dwElapsed);
    bool JudgeResources();
    void PrintProgress(uint32_t dwElapsed);
    void Drain();
    int Report();

    SoakOptions m_options;
    CPlant m_plant;
    host::CEngine m_engine;
    std::mt19937 m_rng;
    std::vector<Slot> m_slots;
    std::vector<std::vector<size_t>> m_inflight; // per device, tag indexes
    // A stamp has its lowest bit set, so a real change can never look like 0.
    std::vector<uint32_t> m_changedAt;          // per simulator: the last layout change (0: none)
    std::vector<bool> m_changePending;          // per simulator: a change waits for its request
    // Per tag: the value the simulator must hold, and values it may hold instead (writes answered
    // with an error, cancelled or lost, which may have landed or not).
    std::vector<int32_t> m_expected;
    std::vector<std::vector<int32_t>> m_maybe;
    Figures m_figures;
    uint64_t m_nAcceptedAtStart = 0;
    std::vector<ResourceSample> m_samples;              // over the judged span
    uint32_t m_dwDurationMs = 0, m_dwRanMs = 0, m_dwDrainedMs = 0;
    // The deliberate leak of --leak.
    std::vector<std::unique_ptr<char[]>> m_leakedMemory;
    std::vector<int> m_leakedFds;
    std::vector<std::thread> m_leakedThreads;
    std::atomic<bool> m_bStopLeakedThreads{false};
    uint32_t m_dwNextLeakMs = 0;
    std::string m_strTemporaryFolder; // made by the soak, removed at its end
    // Every fault with its time of day (the trace log's clock), printed when the soak fails.
    struct FaultRecord {
        std::string strAt;
        int nSim;
        std::string strName;
    };
    std::vector<FaultRecord> m_faultLog;
    std::vector<WriteNote> m_writeNotes = std::vector<WriteNote>(kWriteNotes);
    size_t m_nWrites = 0;
    size_t m_nFaultsBeforeFirstBreach = 0;
    bool m_bBreached = false;
};

// Opens the port and brings its devices online, first from Open and later from ReopenOne. The
// argument must be the element of m_plant.Ports() itself, since its devices are found by comparing
// addresses. After a false return the devices not reached have no unit number.
bool CSoak::OpenPort(SoakPort& port)
{
    int16_t nDevices = static_cast<int16_t>(m_options.shape.nDevices);
    host::OpenedPort opened = m_engine.OpenPort(port.strName, nDevices, 10000);
    if (!opened.pDcb || !m_engine.IsAnswered(opened.pDcb) || opened.pDcb->DriverError != 0) {
        std::fprintf(stderr, "soak: port %s did not open\n", port.strName.c_str());
        return false;
    }
    port.nChannel = opened.pDcb->Channel;
    for (SoakDevice& device : m_plant.Devices()) {
        if (&m_plant.Ports()[device.nPort] != &port) continue;
        // A fault may fail a device's first checks; the host tries again, as the real one does.
        DCB* pDcb = nullptr;
        // At most 10 tries. The pause stands in the loop's step, so it also follows the try that
        // succeeds.
        for (int nTry = 0; nTry < kInitUnitTries && (!pDcb || pDcb->DriverError != 0); ++nTry, plat::SleepMs(kInitUnitPauseMs))
            pDcb = m_engine.InitUnit(port.nChannel, {"SOAK", device.strName, static_cast<int16_t>(device.wAmsPort),
                                                     std::to_string(device.wAmsPort)}, 20000);
        // The loop looks at DriverError alone, so a request that ended without an answer is told
        // apart here.
        if (!m_engine.IsAnswered(pDcb) || pDcb->DriverError != 0) {
            std::fprintf(stderr, "soak: device %s did not come online (error %u)\n", device.strName.c_str(),
                         static_cast<unsigned>(pDcb->DriverError));
            return false;
        }
        device.nChannel = port.nChannel;
        // From now on SubmitSome sends to this device; it passes over those whose nUnit is
        // negative.
        device.nUnit = pDcb->Unit;
    }
    return true;
}

// The order matters: the plant's start sets the router variable and writes the INI, the driver is
// loaded with that INI, then boards, ports and devices are opened, and only then is the state
// behind the checks taken. After a false return the destructor undoes what was begun.
bool CSoak::Open(std::string& strError)
{
    std::string strFolder = m_options.strFolder;
    if (strFolder.empty()) {
        // A writable array, because mkdtemp puts the name it chose into it.
        char szTemplate[] = "/tmp/ads-soak-XXXXXX";
        if (!mkdtemp(szTemplate)) {
            strError = "cannot make a temporary folder";
            return false;
        }
        strFolder = szTemplate;
        // Set only for a folder made here; one given by the caller is not removed.
        m_strTemporaryFolder = strFolder;
    }
    if (!m_plant.Start(strFolder, strError)) return false;
    m_engine.SetSettingsFile(m_plant.IniPath());
    if (!m_engine.LoadAndStart(m_options.strDriver, strError)) return false;
    std::vector<host::PortSpec> ports;
    for (const SoakPort& port : m_plant.Ports()) ports.push_back({"SOAK", port.strName, "BOARD"});
    if (m_engine.InitBoards("SOAK", {{"SOAK", "BOARD", "ADS"}}, ports).wGenericError != 0) {
        strError = "the driver refused the boards and ports";
        return false;
    }
    for (SoakPort& port : m_plant.Ports())
        if (!OpenPort(port)) {
            strError = "port " + port.strName + " or one of its devices did not open";
            return false;
        }
    m_slots.resize(m_plant.Tags().size());
    for (Slot& slot : m_slots)
        for (DCB*& pDcb : slot.apDcb) pDcb = m_engine.NewDcb(kCmdRead);
    m_inflight.resize(m_plant.Devices().size());
    m_changedAt.assign(m_plant.SimCount(), 0);
    m_changePending.assign(m_plant.SimCount(), false);
    m_expected.assign(m_plant.Tags().size(), 0);
    m_maybe.assign(m_plant.Tags().size(), {});
    // The starting values are read from the simulators, so the checks do not depend on how the
    // plant computes them.
    for (size_t t = 0; t < m_plant.Tags().size(); ++t) m_plant.HeldValue(m_plant.Tags()[t], m_expected[t]);
    // Taken after the ports have opened, so that the first connections do not count as reconnects.
    m_nAcceptedAtStart = m_plant.AcceptedConnections();
    return true;
}

// The tag must have no request in flight and its device must be online. What the later check needs
// is recorded before the engine gets the DCB, as the answer may come at once.
void CSoak::Submit(size_t nTag, int32_t nWriteValue, bool bWrite)
{
    const SoakTag& tag = m_plant.Tags()[nTag];
    const SoakDevice& device = m_plant.Devices()[tag.nDevice];
    Slot& slot = m_slots[nTag];
    DCB* pDcb = slot.apDcb[slot.nNext];
    slot.nNext ^= 1;
    pDcb->Cmd = bWrite ? kCmdWrite : kCmdRead;
    pDcb->Channel = device.nChannel;
    pDcb->Unit = device.nUnit;
    pDcb->RawType = static_cast<int8_t>(kRawLong);
    pDcb->BitWidth = 32;
    pDcb->UnitType = kLongUnitType;
    pDcb->UnitAddress = tag.dwOid;
    pDcb->UnitCount = 1;
    pDcb->DataLength = 4;
    // The DCB still carries the results of the tag's round before last, so they are cleared;
    // otherwise an old value could pass for a new answer.
    pDcb->GenericError = 0;
    pDcb->DriverError = 0;
    std::memset(pDcb->Data, 0, 4);
    if (bWrite) std::memcpy(pDcb->Data, &nWriteValue, 4);
    slot.pDcb = pDcb;
    slot.bWrite = bWrite;
    slot.nWritten = nWriteValue;
    slot.bHeldBefore = m_plant.HeldValue(tag, slot.nHeldBefore);
    slot.dwSubmittedAt = plat::MonotonicMs();
    if (bWrite) {
        slot.nWriteNote = m_nWrites++ % kWriteNotes;
        m_writeNotes[slot.nWriteNote] = WriteNote{nWriteValue, nTag, slot.dwSubmittedAt, WriteNote::kNotAnswered};
    }
    ++(bWrite ? m_figures.nWrites : m_figures.nReads);
    ++TransportOf(tag).nRequests;
    if (m_options.strLeak == "memory") {
        m_leakedMemory.push_back(std::make_unique<char[]>(kLeakBytesPerRequest));
        std::memset(m_leakedMemory.back().get(), 0x5A, kLeakBytesPerRequest); // resident, not only reserved
    }
    m_inflight[tag.nDevice].push_back(nTag);
    m_engine.Submit(pDcb);
}

// Keeps each device's requests in flight at the set number, on tags that have none: four reads
// to one write.
void CSoak::SubmitSome()
{
    const size_t nTags = static_cast<size_t>(m_options.shape.nTags);
    for (size_t d = 0; d < m_inflight.size(); ++d) {
        if (m_plant.Devices()[d].nUnit < 0) continue;
        // The bound of 8 draws keeps this from spinning when nearly every tag of the device is
        // taken; what is missing is filled in a later pass.
        for (int nTries = 0; m_inflight[d].size() < static_cast<size_t>(m_options.nInflightPerDevice) && nTries < 8; ++nTries) {
            // Tags lie in blocks by device: with 250 tags each, device 2 owns 500 to 749.
            size_t nTag = d * nTags + m_rng() % nTags;
            if (m_slots[nTag].pDcb) continue;
            bool bWrite = m_rng() % 5 == 0;
            Submit(nTag, static_cast<int32_t>(m_rng()), bWrite);
        }
    }
}

TransportFigures& CSoak::TransportOf(const SoakTag& tag)
{
    const SoakDevice& device = m_plant.Devices()[tag.nDevice];
    return m_figures.transports[m_plant.Ports()[device.nPort].bTcp ? kTcp : kDll];
}

// A value that is not the tag's: counted per transport, timed from its simulator's last layout
// change (a restart loads another layout as well as a switch does).
void CSoak::Breach(size_t nTag, const char* pszWhat, uint64_t TransportFigures::*count, int32_t nGot, int32_t nHeld)
{
    const SoakTag& tag = m_plant.Tags()[nTag];
    TransportFigures& transport = TransportOf(tag);
    // count names one of nWrong, nNotLanded and nStray, so one body serves the three.
    ++(transport.*count);
    const uint32_t dwChangedAt = m_changedAt[m_plant.Devices()[tag.nDevice].nSim];
    // The stamp is made odd (0: no change), so it can be a millisecond ahead of the clock.
    const uint32_t dwNow = plat::MonotonicMs();
    // A change at 1000 is stamped 1001; asked at 1000, the signed difference is -1 and the result
    // 0. Looking at the sign of the difference also holds when the millisecond counter wraps
    // between the two.
    const uint32_t dwSinceChange = int32_t(dwNow - dwChangedAt) > 0 ? dwNow - dwChangedAt : 0;
    if (!dwChangedAt)
        ++transport.nBeforeAnyChange;
    else if (count != &TransportFigures::nStray)
        transport.sinceChangeMs.push_back(dwSinceChange);
    // The length of the fault log is noted at the first breach, so that the report can end its
    // list there.
    if (!m_bBreached) {
        m_bBreached = true;
        m_nFaultsBeforeFirstBreach = m_faultLog.size();
    }
    uint64_t nAll = 0;
    for (const TransportFigures& t : m_figures.transports) nAll += t.Breaches();
    // Five lines over both transports, then silence, except for breaches with no layout change
    // before them, which fail the run with or without VerifySymbolVersion.
    if (nAll <= 5 || !dwChangedAt)
        std::printf("soak: %s: %s of %s (%s): %d, the simulator holds %d (%s %u ms before), at %s\n", pszWhat,
                    tag.strPath.c_str(), m_plant.Devices()[tag.nDevice].strName.c_str(),
                    kTransportNames[&transport == &m_figures.transports[kTcp] ? kTcp : kDll], nGot, nHeld,
                    dwChangedAt ? "the last layout change" : "no layout change, start", dwSinceChange,
                    TimeOfDay().c_str());
    if (count == &TransportFigures::nStray && (nAll <= 5 || !dwChangedAt)) PrintWritesOf(nGot);
}

// The writes of the ring that carried nValue: the tag it was meant for, when, and its answer.
void CSoak::PrintWritesOf(int32_t nValue) const
{
    const uint32_t dwNow = plat::MonotonicMs();
    for (const WriteNote& note : m_writeNotes) {
        // A time of 0 marks an entry not yet used. Written values are drawn from 32 bits, so two
        // writes rarely share one and a match points at the write that brought it.
        if (note.nValue != nValue || note.dwSubmittedAt == 0) continue;
        const SoakTag& tag = m_plant.Tags()[note.nTag];
        const std::string strAnswer = note.dwError == WriteNote::kNotAnswered ? std::string("not answered")
                                                                              : "answered with error " + std::to_string(note.dwError);
        std::printf("soak:   %d was written for %s of %s, submitted %u ms before, %s\n", nValue, tag.strPath.c_str(),
                    m_plant.Devices()[tag.nDevice].strName.c_str(), dwNow - note.dwSubmittedAt, strAnswer.c_str());
    }
}

// Judges one answer. Collect and CancelAt call it while slot.pDcb is still set, as the data of a
// read is taken from there. A good write must be held by the simulator now; a good read must equal
// what was held before the submit or what is held now.
void CSoak::Check(size_t nTag, const host::AnswerFields& answer)
{
    Slot& slot = m_slots[nTag];
    const uint32_t dwError = answer.DriverError;
    ++m_figures.answeredByError[dwError];
    // The ring may have given this entry to a later write of another tag in the meantime, and that
    // note must not be touched.
    if (slot.bWrite && m_writeNotes[slot.nWriteNote].nTag == nTag) m_writeNotes[slot.nWriteNote].dwError = dwError;
    if (dwError != 0 || answer.GenericError != 0) {
        if (slot.bWrite) m_maybe[nTag].push_back(slot.nWritten); // it may have landed all the same
        return;
    }
    const SoakTag& tag = m_plant.Tags()[nTag];
    int32_t nHeldNow = 0;
    bool bHeldNow = m_plant.HeldValue(tag, nHeldNow);
    if (slot.bWrite) {
        if (bHeldNow && nHeldNow == slot.nWritten) {
            // Only a write seen in the simulator moves the expected value here; the older doubtful
            // values are then dropped.
            m_expected[nTag] = slot.nWritten;
            m_maybe[nTag].clear();
            return;
        }
        Breach(nTag, "write not landed", &TransportFigures::nNotLanded, slot.nWritten, nHeldNow);
        m_maybe[nTag].push_back(slot.nWritten); // it may land late, at its place
        return;
    }
    int32_t nRead = 0;
    std::memcpy(&nRead, slot.pDcb->Data, 4);
    // Two values count as right because a cancelled or failed write may still land while the read
    // is under way. With 5 held before and 9 now, 5 and 9 pass and 7 is a breach.
    if ((slot.bHeldBefore && nRead == slot.nHeldBefore) || (bHeldNow && nRead == nHeldNow)) return;
    Breach(nTag, "wrong value", &TransportFigures::nWrong, nRead, nHeldNow);
}

// Every tag without a request in flight must hold what the soak last wrote to it (or one of the
// values it may hold): any other value was put there by a write meant for another tag.
void CSoak::CheckStrays()
{
    for (size_t t = 0; t < m_slots.size(); ++t) {
        int32_t nHeld = 0;
        // Tags in flight are skipped with their m_maybe kept, since their value may change at this
        // moment.
        if (m_slots[t].pDcb || !m_plant.HeldValue(m_plant.Tags()[t], nHeld) || nHeld == m_expected[t]) {
            if (!m_slots[t].pDcb) m_maybe[t].clear();
            continue;
        }
        const std::vector<int32_t>& maybe = m_maybe[t];
        if (std::find(maybe.begin(), maybe.end(), nHeld) == maybe.end())
            Breach(t, "stray value", &TransportFigures::nStray, nHeld, m_expected[t]);
        // Taking the found value as the expected one makes a stray count once and not again at
        // each later pass.
        m_expected[t] = nHeld;
        m_maybe[t].clear();
    }
}

// Settles the requests that were answered or are overdue and leaves the others in place; it does
// not wait for an answer.
void CSoak::Collect()
{
    uint32_t dwNow = plat::MonotonicMs();
    for (std::vector<size_t>& inflight : m_inflight) {
        for (size_t i = 0; i < inflight.size();) {
            Slot& slot = m_slots[inflight[i]];
            host::AnswerRecord record = m_engine.Answer(slot.pDcb);
            bool bLost = record.nAnswers == 0 && dwNow - slot.dwSubmittedAt > kLostAfterMs;
            if (record.nAnswers == 0 && !bLost) {
                ++i;
                continue;
            }
            if (bLost) {
                ReportLost(inflight[i]);
                // The request is taken back before the slot is freed, as its DCB will be used
                // again in a later round.
                m_engine.Cancel(slot.pDcb);
                if (slot.bWrite) m_maybe[inflight[i]].push_back(slot.nWritten);
            } else {
                Check(inflight[i], record.atAnswer);
            }
            slot.pDcb = nullptr;
            // The last entry fills the gap, so i stays where it is and looks at that entry next;
            // the order in the list has no meaning.
            inflight[i] = inflight.back();
            inflight.pop_back();
        }
    }
}

// The host takes a request back; one the driver answered meanwhile counts as answered.
void CSoak::CancelAt(std::vector<size_t>& inflight, size_t i)
{
    Slot& slot = m_slots[inflight[i]];
    // True means that the request was taken back without an answer and counts as cancelled.
    // Otherwise an answer is there or on its way, so it is waited for and then checked like any
    // other.
    if (m_engine.Cancel(slot.pDcb)) {
        ++m_figures.nCancelled;
        if (slot.bWrite) m_maybe[inflight[i]].push_back(slot.nWritten); // it may have gone out
    } else {
        host::AnswerRecord record = m_engine.Answer(slot.pDcb);
        if (record.nAnswers == 0 && !m_engine.WaitAnswer(slot.pDcb, kLostAfterMs)) {
            ++m_figures.nLost;
            if (slot.bWrite) m_maybe[inflight[i]].push_back(slot.nWritten);
        } else {
            Check(inflight[i], m_engine.Answer(slot.pDcb).atAnswer);
        }
    }
    slot.pDcb = nullptr;
    inflight[i] = inflight.back();
    inflight.pop_back();
}

// Counts each loss but prints only the first five. It must run before slot.pDcb is cleared, as it
// reads channel and unit from there.
void CSoak::ReportLost(size_t nTag)
{
    const Slot& slot = m_slots[nTag];
    const SoakTag& tag = m_plant.Tags()[nTag];
    if (++m_figures.nLost <= 5)
        std::printf("soak: lost: %s %s of %s (channel %d, unit %d), submitted %u ms ago\n", slot.bWrite ? "write" : "read",
                    tag.strPath.c_str(), m_plant.Devices()[tag.nDevice].strName.c_str(), slot.pDcb->Channel,
                    slot.pDcb->Unit, plat::MonotonicMs() - slot.dwSubmittedAt);
}

void CSoak::CancelOne()
{
    // A device with nothing in flight uses up the turn without a cancel.
    std::vector<size_t>& inflight = m_inflight[m_rng() % m_inflight.size()];
    if (!inflight.empty()) CancelAt(inflight, m_rng() % inflight.size());
}

// Closes a port under traffic and opens it again. The driver does not answer what is still queued
// on a closing port: the host takes its requests back first, as the real host does.
void CSoak::ReopenOne()
{
    const int nPort = static_cast<int>(m_rng() % m_plant.Ports().size());
    SoakPort& port = m_plant.Ports()[nPort];
    for (size_t d = 0; d < m_inflight.size(); ++d) {
        if (m_plant.Devices()[d].nPort != nPort) continue;
        while (!m_inflight[d].empty()) CancelAt(m_inflight[d], 0);
        // Keeps SubmitSome away from the device until OpenPort gives it a unit again.
        m_plant.Devices()[d].nUnit = -1;
    }
    m_engine.CloseChannel(port.nChannel, 20000);
    ++m_figures.nReopens;
    // The run goes on and fails at its end; devices that stayed offline get no more requests.
    if (!OpenPort(port)) m_figures.otherBreaches.push_back("port " + port.strName + " did not open again");
}

void CSoak::AddSimFault(int nSim, plcsim::Fault fault, const char* pszName)
{
    m_plant.Sim(nSim)->AddFault(fault);
    NoteFault(nSim, pszName);
}

// Counts the fault by name for the report and logs it with its time for the list printed on
// failure.
void CSoak::NoteFault(int nSim, const std::string& strName)
{
    ++m_figures.faults[strName];
    m_faultLog.push_back({TimeOfDay(), nSim, strName});
}

// The faults up to the first wrong value, write not landed or stray value: what led to it.
void CSoak::PrintFaultsBeforeFirstBreach() const
{
    constexpr size_t kShown = 20;
    // At most the last 20: with 33 faults logged before the breach, entries 13 to 32.
    const size_t nFirst = m_nFaultsBeforeFirstBreach > kShown ? m_nFaultsBeforeFirstBreach - kShown : 0;
    std::printf("soak: the last %zu faults before the first breach (time of day as in the trace log, simulator, kind):\n",
                m_nFaultsBeforeFirstBreach - nFirst);
    for (size_t n = nFirst; n < m_nFaultsBeforeFirstBreach; ++n)
        std::printf("soak:   %s  %d  %s\n", m_faultLog[n].strAt.c_str(), m_faultLog[n].nSim, m_faultLog[n].strName.c_str());
}

// A change that moves every variable of the simulator's runtimes, now or right after the 1st to
// 5th request of a kind (a single write, a sum read, any), so that it also falls exactly between
// two requests.
void CSoak::ChangeLayout(int nSim, plcsim::ChangeKind eKind, std::optional<uint8_t> byVersion, const char* pszName)
{
    static const plcsim::RequestMatch s_kinds[] = {{{}, 3, {}}, {{}, 9, 0xF080}, {}};
    const bool bScheduled = m_rng() % 2 == 0;
    const plcsim::RequestMatch after = s_kinds[m_rng() % 3];
    // 0 makes the change at once; 1 to 5 puts it after that many matching requests, counted for
    // each runtime.
    const uint64_t nAfter = bScheduled ? 1 + m_rng() % 5 : 0;
    std::string strError;
    if (!m_plant.ChangeLayout(nSim, {eKind, std::nullopt, {}, byVersion}, after, nAfter, m_rng, strError))
        m_figures.otherBreaches.push_back(std::string(pszName) + ": " + strError);
    // The lowest bit keeps the stamp from being 0. For a scheduled change it is provisional: until
    // the change is made, breaches are timed from its scheduling.
    m_changedAt[nSim] = plat::MonotonicMs() | 1; // stamped again when a scheduled one is made
    m_changePending[nSim] = bScheduled;
    NoteFault(nSim, std::string(pszName) + (bScheduled ? " after a request" : ""));
}

// Times a scheduled change from when it was made (soon after it was scheduled).
void CSoak::StampScheduledChanges()
{
    for (size_t s = 0; s < m_changePending.size(); ++s)
        if (m_changePending[s] && !m_plant.ChangesPending(static_cast<int>(s))) {
            // Found by asking once in each pass of the main loop, so the stamp may lag the change
            // by about a pass.
            m_changedAt[s] = plat::MonotonicMs() | 1;
            m_changePending[s] = false;
            // Goes straight to the log; NoteFault would count the same change a second time.
            m_faultLog.push_back({TimeOfDay(), static_cast<int>(s), "(the change scheduled after a request is made)"});
        }
}

// Draws a simulator, a repeat count and one of 20 kinds. The draws come from m_rng, seeded by the
// options, but timing still decides which requests a fault meets.
void CSoak::InjectFault()
{
    int nSim = static_cast<int>(m_rng() % m_plant.SimCount());
    plcsim::PlcSim* pSim = m_plant.Sim(nSim);
    // With TCP ports only, simulator 0 has no runtimes and was never started; the turn then passes
    // without a fault.
    if (!pSim) return;
    using plcsim::ChangeKind;
    using plcsim::FaultKind;
    plcsim::Fault fault;
    fault.nCount = 1 + static_cast<int>(m_rng() % 3);
    std::string strError;
    const unsigned nKind = m_rng() % 20;
    // Kinds 14 to 17 move the layout; when program switches are off, simulator and kind are drawn
    // anew.
    if (nKind >= 14 && nKind <= 17 && !m_options.bProgramSwitches) return InjectFault();
    switch (nKind) {
    case 0: fault.eKind = FaultKind::Drop; return AddSimFault(nSim, fault, "drop");
    case 1: fault.eKind = FaultKind::Close; return AddSimFault(nSim, fault, "close before the answer");
    case 2: fault.eKind = FaultKind::CloseAfterAnswer; return AddSimFault(nSim, fault, "close after the answer");
    case 3: fault.eKind = FaultKind::Junk; fault.nJunkBytes = 32 + m_rng() % 96; return AddSimFault(nSim, fault, "junk frame");
    case 4:
        fault.eKind = FaultKind::Delay;
        // A time-out of 1000 ms makes 1300 ms, so the answer comes later than the INI's TimeOut.
        fault.dwDelayMs = static_cast<uint32_t>(m_options.shape.nTimeOutMs) + 300;
        return AddSimFault(nSim, fault, "delay past the time-out");
    case 5: fault.eKind = FaultKind::OtherInvokeId; return AddSimFault(nSim, fault, "other invoke id");
    case 6: fault.eKind = FaultKind::OtherSource; return AddSimFault(nSim, fault, "other source");
    case 7: fault.eKind = FaultKind::ShortHeader; return AddSimFault(nSim, fault, "short header");
    case 8: fault.eKind = FaultKind::Trickle; fault.nChunkBytes = 7; return AddSimFault(nSim, fault, "trickle");
    case 9: fault.eKind = FaultKind::LyingLength; return AddSimFault(nSim, fault, "lying length");
    case 10: fault.eKind = FaultKind::Error; return AddSimFault(nSim, fault, "error answer");
    case 11:
        // At most twice: three refusals in a row of a guard item leave it out of the guard (as of
        // a PLC without it), and the soak judges the guard while its items are offered.
        fault.eKind = FaultKind::FailSumItem;
        fault.nItem = m_rng() % 8;
        fault.nCount = std::min(fault.nCount, 2);
        return AddSimFault(nSim, fault, "failing sum item");
    case 12:
        pSim->CloseConnections();
        NoteFault(nSim, "connections closed");
        return;
    case 13:
        // No variable moves here, so m_changedAt is not stamped: a breach after this alone still
        // counts as one without a layout change.
        for (uint16_t wAmsPort : pSim->AmsPorts()) pSim->BumpSymbolVersion(wAmsPort, std::nullopt, strError);
        NoteFault(nSim, "symbol version change");
        return;
    case 14: return ChangeLayout(nSim, ChangeKind::OnlineChange, std::nullopt, "online change");
    case 15: return ChangeLayout(nSim, ChangeKind::Download, std::nullopt, "download");
    case 16: return ChangeLayout(nSim, ChangeKind::Restart, std::nullopt, "restart with the same version");
    case 17: return ChangeLayout(nSim, ChangeKind::Restart, uint8_t(1), "restart counting from 1");
    case 18:
        fault.eKind = FaultKind::FailSumGroup;
        fault.dwItemGroup = 0xF008;
        fault.dwError = m_rng() % 2 ? 0x745u : 0x710u;
        return AddSimFault(nSim, fault, "guard item error");
    default:
        // A new process on the same port: symbol version 1 again, and the layout without padding.
        if (!m_plant.RestartSim(nSim, strError)) m_figures.otherBreaches.push_back("simulator restart: " + strError);
        // A simulator whose layout never changed restarts with the unpadded one it had, which is
        // no change; one that did change loses its padding and is stamped.
        if (m_changedAt[nSim]) m_changedAt[nSim] = plat::MonotonicMs() | 1;
        // A change still waiting for its request went away with the old simulator.
        m_changePending[nSim] = false;
        NoteFault(nSim, "simulator restart");
    }
}

// --leak: more of one resource that nothing gives back.
void CSoak::Leak(uint32_t dwElapsed)
{
    // Memory is leaked in Submit, with each request; here descriptors or threads grow by one about
    // every 500 ms.
    if (dwElapsed < m_dwNextLeakMs) return;
    m_dwNextLeakMs = dwElapsed + kLeakEveryMs;
    if (m_options.strLeak == "fds") {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) m_leakedFds.push_back(fd);
    } else if (m_options.strLeak == "threads") {
        // Each thread sleeps in steps of 20 ms, so the destructor's join is short.
        m_leakedThreads.emplace_back([this] {
            while (!m_bStopLeakedThreads) plat::SleepMs(20);
        });
    }
}

void CSoak::Sample(uint32_t dwElapsed)
{
    // A run of 60 s is sampled from 15 s on, one of 200 s from 20 s on.
    if (dwElapsed >= std::min(kMaxWarmUpMs, m_dwDurationMs / 4)) m_samples.push_back({dwElapsed, SampleResources()});
}

double RssOf(const Resources& r) { return static_cast<double>(r.nRssKb); }
double FdsOf(const Resources& r) { return r.nFds; }
double ThreadsOf(const Resources& r) { return r.nThreads; }

// Each figure's fitted growth over the judged span against its slack; prints what each measures.
bool CSoak::JudgeResources()
{
    struct Figure {
        const char* pszName;
        const char* pszWhat;
        double (*value)(const Resources&);
        double dSlack;
        bool bJudged;
        const char* pszUnit;
    };
    const Figure figures[] = {
        {"resident memory", "the heap and stacks of all of them", RssOf, kSlackRssKb, kJudgeMemory, "kB"},
        {"descriptors", "the driver's, the stand-in's and the simulators' sockets, the trace log, the project's files",
         FdsOf, kSlackFds, true, ""},
        {"threads", "the driver's connection and receive threads, the stand-in's readers, the simulators' connection "
                    "threads, the host's timer", ThreadsOf, kSlackThreads, true, ""},
    };
    std::printf("soak: resources of the whole process (driver, host engine, library stand-in and simulators share it), "
                "fitted over the last %.0f s of traffic:\n",
                m_samples.size() < 2 ? 0.0 : (m_samples.back().dwAtMs - m_samples.front().dwAtMs) / 1000.0);
    bool bGood = true;
    for (const Figure& figure : figures) {
        const Trend trend = TrendOf(m_samples, figure.value);
        // Only growth counts, so a falling figure passes. A fitted gain of exactly 4 descriptors
        // passes too, 4.1 does not.
        const bool bGrew = figure.bJudged && trend.dGrowth > figure.dSlack;
        std::printf("soak:   %s (%s): %.0f -> %.0f%s%s, %+.1f%s/s, %+.0f%s over the span (slack %.0f%s)%s\n", figure.pszName,
                    figure.pszWhat, trend.dFirst, trend.dLast, *figure.pszUnit ? " " : "", figure.pszUnit,
                    trend.dPerSecond, figure.pszUnit, trend.dGrowth, figure.pszUnit, figure.dSlack, figure.pszUnit,
                    !figure.bJudged ? ", shown only (a sanitizer's allocator holds freed memory)" : bGrew ? ", GREW" : "");
        if (bGrew) {
            // The entry in otherBreaches is what fails the run, so Report has to call this before
            // it copies that list.
            m_figures.otherBreaches.push_back(std::string(figure.pszName) + " grew beyond the slack");
            bGood = false;
        }
    }
    return bGood;
}

void CSoak::PrintProgress(uint32_t dwElapsed)
{
    // A sample for display only; it is not added to the judged ones.
    const Resources now = SampleResources();
    size_t nInflight = 0;
    for (const std::vector<size_t>& inflight : m_inflight) nInflight += inflight.size();
    uint64_t nBreaches = 0;
    for (const TransportFigures& t : m_figures.transports) nBreaches += t.Breaches();
    std::printf("soak: %u s: %llu submitted, %zu in flight, %llu lost, %llu wrong, not landed or stray, rss %llu kB, "
                "%d fds, %d threads\n",
                dwElapsed / 1000, (unsigned long long)(m_figures.nReads + m_figures.nWrites), nInflight,
                (unsigned long long)m_figures.nLost, (unsigned long long)nBreaches,
                (unsigned long long)now.nRssKb, now.nFds, now.nThreads);
    std::fflush(stdout);
}

// Submits nothing more and collects for up to 30 s. What is left then is lost: it is reported
// while pDcb still names the DCB, then cancelled, and its slot is freed, so the final CheckStrays
// no longer skips the tag.
void CSoak::Drain()
{
    uint32_t dwStart = plat::MonotonicMs();
    auto anyInflight = [&] {
        return std::any_of(m_inflight.begin(), m_inflight.end(), [](const auto& v) { return !v.empty(); });
    };
    while (anyInflight() && plat::MonotonicMs() - dwStart < kDrainMs) {
        Collect();
        plat::SleepMs(2);
    }
    for (std::vector<size_t>& inflight : m_inflight)
        for (size_t nTag : inflight) {
            ReportLost(nTag);
            m_engine.Cancel(m_slots[nTag].pDcb);
            m_slots[nTag].pDcb = nullptr;
        }
    for (std::vector<size_t>& inflight : m_inflight) inflight.clear();
}

// Prints the figures and gives the verdict, 0 for passed and 1 for failed. Channels are closed and
// the engine is stopped before its Breaches are read, so that what the shutdown itself brings up
// is in them.
int CSoak::Report()
{
    m_figures.nReconnects = m_plant.AcceptedConnections() - m_nAcceptedAtStart;
    for (const SoakPort& port : m_plant.Ports()) m_engine.CloseChannel(port.nChannel);
    m_engine.Shutdown();
    std::string strBreaches = m_engine.Breaches();
    for (size_t nAt = 0; nAt < strBreaches.size();) {
        // find gives npos for a last line without a newline; min turns that into the end of the
        // text.
        size_t nEnd = std::min(strBreaches.find('\n', nAt), strBreaches.size());
        std::string strLine = strBreaches.substr(nAt, nEnd - nAt);
        // Lines on requests never answered are left out, because the soak counts its lost requests
        // itself.
        if (strLine.find("answered twice") != std::string::npos || strLine.find("after its cancel") != std::string::npos)
            ++m_figures.nTwice;
        else if (strLine.find("never answered") == std::string::npos && !strLine.empty())
            m_figures.otherBreaches.push_back(strLine);
        nAt = nEnd + 1;
    }
    const Figures& f = m_figures;
    uint64_t nAnswered = 0;
    for (const auto& [dwError, n] : f.answeredByError) nAnswered += n;
    std::printf("soak: traffic ran %u ms, the last answers came %u ms later\n", m_dwRanMs, m_dwDrainedMs);
    std::printf("soak: requests submitted %llu (reads %llu, writes %llu)\n", (unsigned long long)(f.nReads + f.nWrites),
                (unsigned long long)f.nReads, (unsigned long long)f.nWrites);
    std::printf("soak: answered %llu:", (unsigned long long)nAnswered);
    for (const auto& [dwError, n] : f.answeredByError) std::printf(" error %u: %llu;", dwError, (unsigned long long)n);
    std::printf("\nsoak: cancelled %llu\nsoak: lost %llu\nsoak: answered twice %llu\n", (unsigned long long)f.nCancelled,
                (unsigned long long)f.nLost, (unsigned long long)f.nTwice);
    for (int t = 0; t < kTransports; ++t) {
        const TransportFigures& tf = f.transports[t];
        std::printf("soak: %s ports: %llu requests, %llu wrong values, %llu writes answered 0 not landed, %llu stray "
                    "values; %llu of them with no layout change on their simulator; after its simulator's last "
                    "layout change: half within %u ms, 99%% within %u ms, the latest %u ms\n",
                    kTransportNames[t], (unsigned long long)tf.nRequests, (unsigned long long)tf.nWrong,
                    (unsigned long long)tf.nNotLanded, (unsigned long long)tf.nStray,
                    (unsigned long long)tf.nBeforeAnyChange, tf.WindowMs(0.5), tf.WindowMs(0.99), tf.WindowMs(1));
    }
    uint64_t nFaults = 0;
    std::string strKinds;
    for (const auto& [strKind, n] : f.faults) {
        nFaults += n;
        strKinds += (strKinds.empty() ? "" : ", ") + strKind + " " + std::to_string(n);
    }
    std::printf("soak: faults injected %llu (%s)\n", (unsigned long long)nFaults, strKinds.c_str());
    std::printf("soak: reconnects %llu, port reopens %llu\n", (unsigned long long)f.nReconnects, (unsigned long long)f.nReopens);
    JudgeResources();
    std::vector<std::string> failures = f.otherBreaches;
    if (f.nLost) failures.push_back("requests lost");
    if (f.nTwice) failures.push_back("requests answered twice");
    for (int t = 0; t < kTransports; ++t) {
        const TransportFigures& tf = f.transports[t];
        const std::string strOn = std::string(" on the ") + kTransportNames[t] + " ports";
        // With the version check on, any breach fails the run. Without it, breaches after a layout
        // change are only shown, while those before any change still fail it.
        if (m_options.shape.nVerifySymbolVersion && tf.Breaches())
            failures.push_back("wrong values, writes not landed or stray values with VerifySymbolVersion 1" + strOn);
        else if (tf.nBeforeAnyChange)
            failures.push_back("wrong values, writes not landed or stray values with no layout change" + strOn);
    }
    // A run without a single answer has no wrong values either and could pass otherwise.
    if (nAnswered == 0) failures.push_back("nothing answered");
    if (m_bBreached && !failures.empty()) PrintFaultsBeforeFirstBreach();
    for (const std::string& strWhy : failures) std::printf("soak: FAILED: %s\n", strWhy.c_str());
    if (failures.empty()) std::printf("soak: passed\n");
    return failures.empty() ? 0 : 1;
}

// Works from a single loop on the calling thread, so faults, cancels and reopens fall between
// submits and never inside one. Returns 2 when the set-up fails, else the status of Report.
int CSoak::Run()
{
    std::string strError;
    if (!Open(strError)) {
        std::fprintf(stderr, "soak: %s\n", strError.c_str());
        return 2;
    }
    m_dwDurationMs = static_cast<uint32_t>(m_options.nSeconds) * 1000;
    const uint32_t dwStart = plat::MonotonicMs();
    // Each due time grows by its period and is not reckoned from the present, so after a long
    // step, such as a reopen, overdue turns are made up one per pass. A period of 0 turns the
    // action off.
    uint32_t dwNextFault = m_options.nFaultEveryMs, dwNextCancel = m_options.nCancelEveryMs;
    uint32_t dwNextReopen = m_options.nReopenEveryMs, dwNextSample = 0, dwNextProgress = kProgressEveryMs;
    uint32_t dwNextStrayCheck = kStrayCheckEveryMs;
    for (uint32_t dwElapsed = 0; dwElapsed < m_dwDurationMs; dwElapsed = plat::MonotonicMs() - dwStart) {
        SubmitSome();
        Collect();
        if (m_options.nFaultEveryMs > 0 && dwElapsed >= dwNextFault) {
            InjectFault();
            dwNextFault += m_options.nFaultEveryMs;
        }
        if (m_options.nCancelEveryMs > 0 && dwElapsed >= dwNextCancel) {
            CancelOne();
            dwNextCancel += m_options.nCancelEveryMs;
        }
        if (m_options.nReopenEveryMs > 0 && dwElapsed >= dwNextReopen) {
            ReopenOne();
            dwNextReopen += m_options.nReopenEveryMs;
        }
        if (dwElapsed >= dwNextSample) {
            Sample(dwElapsed);
            dwNextSample += kSampleEveryMs;
        }
        if (dwElapsed >= dwNextStrayCheck) {
            CheckStrays();
            dwNextStrayCheck += kStrayCheckEveryMs;
        }
        StampScheduledChanges();
        if (!m_options.strLeak.empty()) Leak(dwElapsed);
        if (m_options.bProgress && dwElapsed >= dwNextProgress) {
            PrintProgress(dwElapsed);
            dwNextProgress += kProgressEveryMs;
        }
        // Leaves the processor to the driver and simulator threads, which share the process.
        plat::SleepMs(1);
    }
    m_dwRanMs = plat::MonotonicMs() - dwStart;
    Drain();
    m_dwDrainedMs = plat::MonotonicMs() - dwStart - m_dwRanMs;
    // With the slots idle after the drain, this last check covers each tag the simulators can
    // report.
    CheckStrays();
    return Report();
}

} // namespace

// Returns 0 when the soak passed, 1 when it failed and 2 when it could not be set up. The CSoak is
// local, so by the return its destructor has stopped the engine and the simulators.
int RunSoak(const SoakOptions& options)
{
    const PlantShape& s = options.shape;
    std::printf("soak: %d ports x %d devices x %d tags, transports %s, %d s, a fault every %d ms, "
                "VerifySymbolVersion %d%s, program changes %s, seed %u%s%s\n",
                s.nPorts, s.nDevices, s.nTags, s.bBothTransports ? "tcp+dll" : "tcp", options.nSeconds,
                options.nFaultEveryMs, s.nVerifySymbolVersion, s.nSumWrites ? ", SumWrites 1" : "",
                options.bProgramSwitches ? "on" : "off", options.dwSeed,
                options.strLeak.empty() ? "" : ", deliberate leak of ", options.strLeak.c_str());
    std::fflush(stdout);
    CSoak soak(options);
    int nStatus = soak.Run();
    std::fflush(stdout);
    return nStatus;
}

} // namespace soak
