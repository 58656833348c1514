/*
 * Runs random reads and writes through the driver against the simulated plant while it injects
 * faults, cancels requests and reopens ports, then judges the outcome. Run opens everything, then
 * loops on one thread: SubmitSome fills each device's quota, Collect takes answers and Check
 * compares them with what the simulator holds. Slots and the in-flight lists must stay in step: a
 * slot has a DCB in flight exactly while its tag is listed. After the loop Drain settles what is
 * left, and Report shuts the engine down, reads its breaches and turns the figures into the exit
 * status.
 */
#include "tools/soak/Soak.h"

#include "host/Engine.h"
#include "platform/Time.h"
#include "tools/soak/Resources.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdlib.h>
#include <vector>

namespace soak {
namespace {

constexpr uint32_t kRawLong = 4;
// Works out to 0x34000000.
constexpr uint32_t kLongUnitType = 0x30000000u + (kRawLong << 24);
constexpr uint32_t kLostAfterMs = 60000; // far past any time-out or reconnect of the plant
// Half of kLostAfterMs, so a request submitted just before the end is given 30 s, not 60.
constexpr uint32_t kDrainMs = 30000;
constexpr int kInitUnitTries = 10;
constexpr uint32_t kInitUnitPauseMs = 500;
constexpr uint32_t kSwitchWindowMs = 5000; // a window for the figures, not a promise
// A full window gives about 100 samples to each median.
constexpr uint32_t kSampleEveryMs = 100, kSampleWindowMs = 10000;
// Reaching the limit already fails: from 40 descriptors to 42 is exactly 5 %.
constexpr double kAllowedGrowth = 0.05;
constexpr uint32_t kProgressEveryMs = 10000;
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
    // Made once in Open and used again for the whole run; Submit fills in every request field
    // afresh.
    DCB* apDcb[2] = {nullptr, nullptr};
    int nNext = 0;
    DCB* pDcb = nullptr; // in flight; nullptr when idle
    bool bWrite = false;
    int32_t nWritten = 0;
    // Whether nHeldBefore is valid: the simulator's value is read just before the request goes
    // out.
    bool bHeldBefore = false;
    int32_t nHeldBefore = 0;
    uint32_t dwSubmittedAt = 0;
};

struct Figures {
    // nTwice stays 0 until Report, which takes it from the engine's breaches; the others here grow
    // during the run.
    uint64_t nReads = 0, nWrites = 0, nCancelled = 0, nLost = 0, nTwice = 0;
    // Wrong reads and writes not held, and of them those within kSwitchWindowMs after a program
    // switch of their simulator (values read, or written, at the old offsets).
    uint64_t nWrong = 0, nWrongAfterSwitch = 0, nNotHeld = 0, nNotHeldAfterSwitch = 0;
    uint64_t nWrongBeforeAnySwitch = 0; // of either kind, on a simulator that never switched: a fault
    uint32_t dwWrongWindowMs = 0;       // the latest of either kind after its simulator's last switch
    // Keyed by DriverError, 0 for success. The sum over all keys is the number of answered
    // requests.
    std::map<uint32_t, uint64_t> answeredByError;
    std::map<std::string, uint64_t> faults;
    uint64_t nReopens = 0, nReconnects = 0;
    std::vector<std::string> otherBreaches;
};

class CSoak {
public:
    explicit CSoak(const SoakOptions& options)
        : m_options(options), m_plant(options.shape), m_rng(options.dwSeed) {}
    ~CSoak()
    {
        // The engine goes first, so that the driver is down before its simulators stop. Report has
        // normally shut it down already; this call covers a failed Open.
        m_engine.Shutdown();
        m_plant.Stop();
        std::error_code error;
        // A folder the caller named is left in place.
        if (!m_strTemporaryFolder.empty()) std::filesystem::remove_all(m_strTemporaryFolder, error);
    }
    int Run();

private:
    bool Open(std::string& strError);
    bool OpenPort(SoakPort& port);
    void Submit(size_t nTag, int32_t nWriteValue, bool bWrite);
    void SubmitSome();
    void Collect();
    void Check(size_t nTag, const DCB& answer);
    void CancelAt(std::vector<size_t>& inflight, size_t i);
    void CancelOne();
    void ReportLost(size_t nTag);
    void ReopenOne();
    void InjectFault();
    void AddSimFault(plcsim::PlcSim& sim, plcsim::Fault fault, const char* pszName);
    void Sample(uint32_t dwElapsed);
    void PrintProgress(uint32_t dwElapsed);
    void Drain();
    int Report();

    SoakOptions m_options;
    CPlant m_plant;
    host::CEngine m_engine;
    std::mt19937 m_rng;
    // One per tag, with the same index as CPlant::Tags().
    std::vector<Slot> m_slots;
    std::vector<std::vector<size_t>> m_inflight; // per device, tag indexes
    std::vector<uint32_t> m_switchedAt;         // per simulator: the last program switch (0: none)
    Figures m_figures;
    uint64_t m_nAcceptedAtStart = 0;
    std::vector<Resources> m_middleSamples, m_endSamples; // over the windows before the middle and the end
    uint32_t m_dwDurationMs = 0, m_dwRanMs = 0, m_dwDrainedMs = 0;
    std::string m_strTemporaryFolder; // made by the soak, removed at its end
};

bool CSoak::OpenPort(SoakPort& port)
{
    int16_t nDevices = static_cast<int16_t>(m_options.shape.nDevices);
    host::OpenedPort opened = m_engine.OpenPort(port.strName, nDevices, 10000);
    // Stops at the first failure. Open then gives up, while ReopenOne records a breach and the run
    // goes on.
    if (!opened.pDcb || !m_engine.IsAnswered(opened.pDcb) || opened.pDcb->DriverError != 0) {
        std::fprintf(stderr, "soak: port %s did not open\n", port.strName.c_str());
        return false;
    }
    port.nChannel = opened.pDcb->Channel;
    for (SoakDevice& device : m_plant.Devices()) {
        // Compares addresses, so port must be the element of m_plant.Ports() itself, not a copy.
        if (&m_plant.Ports()[device.nPort] != &port) continue;
        // A fault may fail a device's first checks; the host tries again, as the real one does.
        DCB* pDcb = nullptr;
        // The pause stands in the loop's step, so it also follows the try that succeeds: each
        // device costs at least 500 ms here.
        for (int nTry = 0; nTry < kInitUnitTries && (!pDcb || pDcb->DriverError != 0); ++nTry, plat::SleepMs(kInitUnitPauseMs))
            pDcb = m_engine.InitUnit(port.nChannel, {"SOAK", device.strName, static_cast<int16_t>(device.wAmsPort),
                                                     std::to_string(device.wAmsPort)}, 20000);
        if (!m_engine.IsAnswered(pDcb) || pDcb->DriverError != 0) {
            std::fprintf(stderr, "soak: device %s did not come online (error %u)\n", device.strName.c_str(),
                         static_cast<unsigned>(pDcb->DriverError));
            return false;
        }
        device.nChannel = port.nChannel;
        // From here on SubmitSome sends traffic to the device; one that failed keeps -1 and gets
        // none.
        device.nUnit = pDcb->Unit;
    }
    return true;
}

bool CSoak::Open(std::string& strError)
{
    std::string strFolder = m_options.strFolder;
    if (strFolder.empty()) {
        // An array, not a pointer to the literal: mkdtemp writes the final name into it.
        char szTemplate[] = "/tmp/ads-soak-XXXXXX";
        if (!mkdtemp(szTemplate)) {
            strError = "cannot make a temporary folder";
            return false;
        }
        strFolder = szTemplate;
        // Noted before anything else can fail, so the destructor removes the folder even when the
        // start fails.
        m_strTemporaryFolder = strFolder;
    }
    if (!m_plant.Start(strFolder, strError)) return false;
    // The plant has to be started first, since its INI path is empty until then; the engine gets
    // the path before it loads the driver.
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
    // The command given here is only a start value: Submit sets read or write each time.
    for (Slot& slot : m_slots)
        for (DCB*& pDcb : slot.apDcb) pDcb = m_engine.NewDcb(kCmdRead);
    m_inflight.resize(m_plant.Devices().size());
    m_switchedAt.assign(m_plant.SimCount(), 0);
    // Connections made while opening are the baseline, so that only later ones count as
    // reconnects.
    m_nAcceptedAtStart = m_plant.AcceptedConnections();
    return true;
}

// The tag must be idle: an entry still in flight would lose its DCB and be listed twice.
void CSoak::Submit(size_t nTag, int32_t nWriteValue, bool bWrite)
{
    const SoakTag& tag = m_plant.Tags()[nTag];
    const SoakDevice& device = m_plant.Devices()[tag.nDevice];
    Slot& slot = m_slots[nTag];
    DCB* pDcb = slot.apDcb[slot.nNext];
    // The other DCB is next, which leaves this one untouched for a whole round after its answer.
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
    pDcb->GenericError = 0;
    pDcb->DriverError = 0;
    std::memset(pDcb->Data, 0, 4);
    if (bWrite) std::memcpy(pDcb->Data, &nWriteValue, 4);
    slot.pDcb = pDcb;
    slot.bWrite = bWrite;
    slot.nWritten = nWriteValue;
    // Read before the request goes out; afterwards it could already show the request's own effect.
    slot.bHeldBefore = m_plant.HeldValue(tag, slot.nHeldBefore);
    slot.dwSubmittedAt = plat::MonotonicMs();
    ++(bWrite ? m_figures.nWrites : m_figures.nReads);
    // Listed before the engine gets it, so the bookkeeping is complete when an answer can come.
    m_inflight[tag.nDevice].push_back(nTag);
    m_engine.Submit(pDcb);
}

// Keeps each device's requests in flight at the set number, on tags that have none: four reads
// to one write.
void CSoak::SubmitSome()
{
    const size_t nTags = static_cast<size_t>(m_options.shape.nTags);
    for (size_t d = 0; d < m_inflight.size(); ++d) {
        // Its port is closed or did not come back; there is no valid unit to address.
        if (m_plant.Devices()[d].nUnit < 0) continue;
        // Hits on busy tags and submissions both use up a try. That ends the search when nearly
        // all tags are busy, and limits a device to 8 new requests a round.
        for (int nTries = 0; m_inflight[d].size() < static_cast<size_t>(m_options.nInflightPerDevice) && nTries < 8; ++nTries) {
            // Follows the order in which the plant lays out its tags: with 250 per device, device
            // 3 and a draw of 17 give tag 767.
            size_t nTag = d * nTags + m_rng() % nTags;
            if (m_slots[nTag].pDcb) continue;
            bool bWrite = m_rng() % 5 == 0;
            // The value is drawn for reads too, where Submit leaves it unused in the DCB.
            Submit(nTag, static_cast<int32_t>(m_rng()), bWrite);
        }
    }
}

// Needs slot.pDcb still set, because the data is read through it; callers clear it afterwards.
void CSoak::Check(size_t nTag, const DCB& answer)
{
    Slot& slot = m_slots[nTag];
    const uint32_t dwError = answer.DriverError; // a packed field: copied, never bound to a reference
    ++m_figures.answeredByError[dwError];
    // An error answer is a legitimate outcome under faults: it is counted, but its data is not
    // judged.
    if (dwError != 0 || answer.GenericError != 0) return;
    const SoakTag& tag = m_plant.Tags()[nTag];
    int32_t nHeldNow = 0;
    bool bHeldNow = m_plant.HeldValue(tag, nHeldNow);
    int32_t nRead = 0;
    std::memcpy(&nRead, slot.pDcb->Data, 4);
    // A write must be what the simulator holds now. A read may match the value before or after, in
    // case it changed under way: with 5 before and 9 now, 5 and 9 are right and 7 is wrong.
    bool bRight = slot.bWrite ? bHeldNow && nHeldNow == slot.nWritten
                              : (slot.bHeldBefore && nRead == slot.nHeldBefore) || (bHeldNow && nRead == nHeldNow);
    if (bRight) return;
    const uint32_t dwSwitchedAt = m_switchedAt[m_plant.Devices()[tag.nDevice].nSim];
    const uint32_t dwSinceSwitch = plat::MonotonicMs() - dwSwitchedAt;
    // The first test matters because 0 stands for no switch, not for a time.
    const bool bAfterSwitch = dwSwitchedAt != 0 && dwSinceSwitch < kSwitchWindowMs;
    ++(slot.bWrite ? m_figures.nNotHeld : m_figures.nWrong);
    if (bAfterSwitch) ++(slot.bWrite ? m_figures.nNotHeldAfterSwitch : m_figures.nWrongAfterSwitch);
    if (dwSwitchedAt)
        m_figures.dwWrongWindowMs = std::max(m_figures.dwWrongWindowMs, dwSinceSwitch);
    else
        ++m_figures.nWrongBeforeAnySwitch;
    // The first five are printed as examples. Those on a simulator that never switched are all
    // printed, since any of them fails the run.
    if (m_figures.nWrong + m_figures.nNotHeld <= 5 || !dwSwitchedAt)
        std::printf("soak: %s: %s of %s: %s %d, the simulator held %d before and %d after (%s %u ms before)\n",
                    slot.bWrite ? "write not held" : "wrong value", tag.strPath.c_str(),
                    m_plant.Devices()[tag.nDevice].strName.c_str(), slot.bWrite ? "wrote" : "got",
                    slot.bWrite ? slot.nWritten : nRead, slot.nHeldBefore, nHeldNow,
                    dwSwitchedAt ? "the last program switch" : "no program switch, start", dwSinceSwitch);
}

void CSoak::Collect()
{
    uint32_t dwNow = plat::MonotonicMs();
    for (std::vector<size_t>& inflight : m_inflight) {
        // No step in the header: a settled entry is replaced by the last one, which must be looked
        // at next. From 4, 9, 6 with 4 settled the list becomes 6, 9 and i stays 0.
        for (size_t i = 0; i < inflight.size();) {
            Slot& slot = m_slots[inflight[i]];
            host::AnswerRecord record = m_engine.Answer(slot.pDcb);
            // Tests for an answer first, so one that came while the loop was busy with a reopen
            // counts however old the request is. The unsigned difference stays right when the
            // clock wraps.
            bool bLost = record.nAnswers == 0 && dwNow - slot.dwSubmittedAt > kLostAfterMs;
            if (record.nAnswers == 0 && !bLost) {
                ++i;
                continue;
            }
            if (bLost) {
                // Before the slot is cleared, since the report prints channel and unit from its
                // DCB.
                ReportLost(inflight[i]);
                m_engine.Cancel(slot.pDcb);
            } else {
                Check(inflight[i], record.atAnswer);
            }
            slot.pDcb = nullptr;
            inflight[i] = inflight.back();
            inflight.pop_back();
        }
    }
}

// The host takes a request back; one the driver answered meanwhile counts as answered.
void CSoak::CancelAt(std::vector<size_t>& inflight, size_t i)
{
    Slot& slot = m_slots[inflight[i]];
    // True means the driver had not answered and the request is settled without a check.
    if (m_engine.Cancel(slot.pDcb)) {
        ++m_figures.nCancelled;
    } else {
        host::AnswerRecord record = m_engine.Answer(slot.pDcb);
        // The cancel came too late, so an answer is due: it is waited for, and its absence is a
        // loss.
        if (record.nAnswers == 0 && !m_engine.WaitAnswer(slot.pDcb, kLostAfterMs)) {
            ++m_figures.nLost;
        } else {
            // Fetched again, because the record above may date from before the answer.
            Check(inflight[i], m_engine.Answer(slot.pDcb).atAnswer);
        }
    }
    slot.pDcb = nullptr;
    inflight[i] = inflight.back();
    inflight.pop_back();
}

void CSoak::ReportLost(size_t nTag)
{
    const Slot& slot = m_slots[nTag];
    const SoakTag& tag = m_plant.Tags()[nTag];
    // Counts every loss but prints just the first five, so a dead connection does not flood the
    // output.
    if (++m_figures.nLost <= 5)
        std::printf("soak: lost: %s %s of %s (channel %d, unit %d), submitted %u ms ago\n", slot.bWrite ? "write" : "read",
                    tag.strPath.c_str(), m_plant.Devices()[tag.nDevice].strName.c_str(), slot.pDcb->Channel,
                    slot.pDcb->Unit, plat::MonotonicMs() - slot.dwSubmittedAt);
}

void CSoak::CancelOne()
{
    std::vector<size_t>& inflight = m_inflight[m_rng() % m_inflight.size()];
    // A device with nothing in flight makes this a no-op; no other one is tried.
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
        // Keeps SubmitSome off the device until OpenPort has given it a unit again.
        m_plant.Devices()[d].nUnit = -1;
    }
    m_engine.CloseChannel(port.nChannel, 20000);
    ++m_figures.nReopens;
    // The whole loop waits here; requests on other ports go on and are collected afterwards.
    if (!OpenPort(port)) m_figures.otherBreaches.push_back("port " + port.strName + " did not open again");
}

void CSoak::AddSimFault(plcsim::PlcSim& sim, plcsim::Fault fault, const char* pszName)
{
    sim.AddFault(fault);
    ++m_figures.faults[pszName];
}

void CSoak::InjectFault()
{
    int nSim = static_cast<int>(m_rng() % m_plant.SimCount());
    plcsim::PlcSim* pSim = m_plant.Sim(nSim);
    // Slot 0 is empty when all ports are TCP; the draw then passes without a fault.
    if (!pSim) return;
    using plcsim::FaultKind;
    plcsim::Fault fault;
    // One to three.
    fault.nCount = 1 + static_cast<int>(m_rng() % 3);
    std::string strError;
    // Sixteen equal chances; the default takes the 15 that no case names.
    switch (m_rng() % 16) {
    case 0: fault.eKind = FaultKind::Drop; return AddSimFault(*pSim, fault, "drop");
    case 1: fault.eKind = FaultKind::Close; return AddSimFault(*pSim, fault, "close before the answer");
    case 2: fault.eKind = FaultKind::CloseAfterAnswer; return AddSimFault(*pSim, fault, "close after the answer");
    // 32 to 127 bytes.
    case 3: fault.eKind = FaultKind::Junk; fault.nJunkBytes = 32 + m_rng() % 96; return AddSimFault(*pSim, fault, "junk frame");
    case 4:
        fault.eKind = FaultKind::Delay;
        // Past the driver's time-out whatever the shape sets: 1300 ms for the default 1000.
        fault.dwDelayMs = static_cast<uint32_t>(m_options.shape.nTimeOutMs) + 300;
        return AddSimFault(*pSim, fault, "delay past the time-out");
    case 5: fault.eKind = FaultKind::OtherInvokeId; return AddSimFault(*pSim, fault, "other invoke id");
    case 6: fault.eKind = FaultKind::OtherSource; return AddSimFault(*pSim, fault, "other source");
    case 7: fault.eKind = FaultKind::ShortHeader; return AddSimFault(*pSim, fault, "short header");
    case 8: fault.eKind = FaultKind::Trickle; fault.nChunkBytes = 7; return AddSimFault(*pSim, fault, "trickle");
    case 9: fault.eKind = FaultKind::LyingLength; return AddSimFault(*pSim, fault, "lying length");
    case 10: fault.eKind = FaultKind::Error; return AddSimFault(*pSim, fault, "error answer");
    case 11: fault.eKind = FaultKind::FailSumItem; fault.nItem = m_rng() % 8; return AddSimFault(*pSim, fault, "failing sum item");
    case 12:
        pSim->CloseConnections();
        ++m_figures.faults["connections closed"];
        return;
    case 13:
        // Without a program text, unlike the next case: the variables stay where they are, so
        // m_switchedAt is not set.
        for (uint16_t wAmsPort : pSim->AmsPorts()) pSim->BumpSymbolVersion(wAmsPort, std::nullopt, strError);
        ++m_figures.faults["symbol version change"];
        return;
    case 14:
        // Draws anew, simulator included, so the other kinds share this one's chance when switches
        // are off.
        if (!m_options.bProgramSwitches) return InjectFault();
        if (!m_plant.SwitchProgram(nSim, m_rng, strError)) m_figures.otherBreaches.push_back("program switch: " + strError);
        // Set even after a failure, as some runtimes may have switched by then. The low bit keeps
        // the stamp from being 0, which means no switch.
        m_switchedAt[nSim] = plat::MonotonicMs() | 1;
        ++m_figures.faults["program switch"];
        return;
    default:
        if (!m_plant.RestartSim(nSim, strError)) m_figures.otherBreaches.push_back("simulator restart: " + strError);
        ++m_figures.faults["simulator restart"];
    }
}

void CSoak::Sample(uint32_t dwElapsed)
{
    // A sixth at most keeps the two windows apart in short runs. For 120 s the window is 10 s and
    // the middle samples lie after 50 s up to 60 s, the end samples after 110 s; for 30 s it is 5
    // s.
    const uint32_t dwHalf = m_dwDurationMs / 2, dwWindow = std::min(kSampleWindowMs, m_dwDurationMs / 6);
    Resources now = SampleResources();
    if (dwElapsed <= dwHalf && dwElapsed + dwWindow > dwHalf) m_middleSamples.push_back(now);
    if (dwElapsed + dwWindow > m_dwDurationMs) m_endSamples.push_back(now);
}

void CSoak::PrintProgress(uint32_t dwElapsed)
{
    const Resources now = SampleResources();
    size_t nInflight = 0;
    for (const std::vector<size_t>& inflight : m_inflight) nInflight += inflight.size();
    std::printf("soak: %u s: %llu submitted, %zu in flight, %llu lost, %llu wrong, rss %llu kB, %d fds, %d threads\n",
                dwElapsed / 1000, (unsigned long long)(m_figures.nReads + m_figures.nWrites), nInflight,
                (unsigned long long)m_figures.nLost, (unsigned long long)m_figures.nWrong,
                (unsigned long long)now.nRssKb, now.nFds, now.nThreads);
    std::fflush(stdout);
}

void CSoak::Drain()
{
    uint32_t dwStart = plat::MonotonicMs();
    auto anyInflight = [&] {
        return std::any_of(m_inflight.begin(), m_inflight.end(), [](const auto& v) { return !v.empty(); });
    };
    // Nothing new is submitted here, so the lists can only shrink.
    while (anyInflight() && plat::MonotonicMs() - dwStart < kDrainMs) {
        Collect();
        plat::SleepMs(2);
    }
    for (std::vector<size_t>& inflight : m_inflight)
        for (size_t nTag : inflight) {
            // Counted and printed while the DCB is still in the slot, then taken back from the
            // engine.
            ReportLost(nTag);
            m_engine.Cancel(m_slots[nTag].pDcb);
            m_slots[nTag].pDcb = nullptr;
        }
    // Emptied in a pass of its own, because the loop above is still walking the lists.
    for (std::vector<size_t>& inflight : m_inflight) inflight.clear();
}

double Growth(double dMiddle, double dEnd)
{
    // A middle of 0, as from an empty set of samples, counts as no growth instead of dividing by
    // zero. A figure that shrank comes out negative and passes.
    return dMiddle > 0 ? (dEnd - dMiddle) / dMiddle : 0;
}

int CSoak::Report()
{
    // Taken before the ports close, so it covers the traffic and the drain.
    m_figures.nReconnects = m_plant.AcceptedConnections() - m_nAcceptedAtStart;
    for (const SoakPort& port : m_plant.Ports()) m_engine.CloseChannel(port.nChannel);
    m_engine.Shutdown();
    // Read after the shutdown, so that answers the driver gives while closing are in the list.
    std::string strBreaches = m_engine.Breaches();
    for (size_t nAt = 0; nAt < strBreaches.size();) {
        // find returns npos on a last line without a line break; the minimum turns that into the
        // end of the text.
        size_t nEnd = std::min(strBreaches.find('\n', nAt), strBreaches.size());
        std::string strLine = strBreaches.substr(nAt, nEnd - nAt);
        if (strLine.find("answered twice") != std::string::npos || strLine.find("after its cancel") != std::string::npos)
            ++m_figures.nTwice;
        else if (strLine.find("never answered") == std::string::npos && !strLine.empty())
            m_figures.otherBreaches.push_back(strLine);
        nAt = nEnd + 1;
    }
    const Figures& f = m_figures;
    // Errors included: the total says that answers came, not that they were good.
    uint64_t nAnswered = 0;
    for (const auto& [dwError, n] : f.answeredByError) nAnswered += n;
    std::printf("soak: traffic ran %u ms, the last answers came %u ms later\n", m_dwRanMs, m_dwDrainedMs);
    std::printf("soak: requests submitted %llu (reads %llu, writes %llu)\n", (unsigned long long)(f.nReads + f.nWrites),
                (unsigned long long)f.nReads, (unsigned long long)f.nWrites);
    std::printf("soak: answered %llu:", (unsigned long long)nAnswered);
    for (const auto& [dwError, n] : f.answeredByError) std::printf(" error %u: %llu;", dwError, (unsigned long long)n);
    std::printf("\nsoak: cancelled %llu\nsoak: lost %llu\nsoak: answered twice %llu\n", (unsigned long long)f.nCancelled,
                (unsigned long long)f.nLost, (unsigned long long)f.nTwice);
    std::printf("soak: wrong values %llu (%llu within %u ms after a program switch, the latest of all %u ms after "
                "one); writes not held %llu (%llu within that window)\n",
                (unsigned long long)f.nWrong, (unsigned long long)f.nWrongAfterSwitch, kSwitchWindowMs, f.dwWrongWindowMs,
                (unsigned long long)f.nNotHeld, (unsigned long long)f.nNotHeldAfterSwitch);
    uint64_t nFaults = 0;
    std::string strKinds;
    for (const auto& [strKind, n] : f.faults) {
        nFaults += n;
        strKinds += (strKinds.empty() ? "" : ", ") + strKind + " " + std::to_string(n);
    }
    std::printf("soak: faults injected %llu (%s)\n", (unsigned long long)nFaults, strKinds.c_str());
    std::printf("soak: reconnects %llu, port reopens %llu\n", (unsigned long long)f.nReconnects, (unsigned long long)f.nReopens);
    // Medians of two windows rather than first and last sample, so a single reconnect does not
    // decide the verdict.
    const Resources middle = MedianOf(m_middleSamples), end = MedianOf(m_endSamples);
    double dRss = Growth(double(middle.nRssKb), double(end.nRssKb));
    double dFds = Growth(middle.nFds, end.nFds), dThreads = Growth(middle.nThreads, end.nThreads);
    std::printf("soak: median before the middle: rss %llu kB, %d fds, %d threads; before the end: rss %llu kB, %d fds, %d threads; "
                "growth rss %.1f%%, fds %.1f%%, threads %.1f%%\n",
                (unsigned long long)middle.nRssKb, middle.nFds, middle.nThreads, (unsigned long long)end.nRssKb, end.nFds,
                end.nThreads, 100 * dRss, 100 * dFds, 100 * dThreads);
    std::vector<std::string> failures = f.otherBreaches;
    if (f.nLost) failures.push_back("requests lost");
    if (f.nTwice) failures.push_back("requests answered twice");
    // Without that setting wrong values after a program switch are shown but do not fail the run.
    if (f.nWrong && m_options.shape.nVerifySymbolVersion) failures.push_back("wrong values with VerifySymbolVersion 1");
    if (f.nWrongBeforeAnySwitch) failures.push_back("wrong values or writes not held before any program switch");
    // Guards against a run that passes only because no request ever got through.
    if (nAnswered == 0) failures.push_back("nothing answered");
    if ((kJudgeMemory && dRss >= kAllowedGrowth) || dFds >= kAllowedGrowth || dThreads >= kAllowedGrowth)
        failures.push_back("resources grew over the second half");
    for (const std::string& strWhy : failures) std::printf("soak: FAILED: %s\n", strWhy.c_str());
    if (failures.empty()) std::printf("soak: passed\n");
    return failures.empty() ? 0 : 1;
}

int CSoak::Run()
{
    std::string strError;
    if (!Open(strError)) {
        std::fprintf(stderr, "soak: %s\n", strError.c_str());
        // 2 tells a plant or driver that did not start from a run that failed, which gives 1.
        return 2;
    }
    m_dwDurationMs = static_cast<uint32_t>(m_options.nSeconds) * 1000;
    // Starts after Open, so the time spent on starting does not shorten the traffic.
    const uint32_t dwStart = plat::MonotonicMs();
    uint32_t dwNextFault = m_options.nFaultEveryMs, dwNextCancel = m_options.nCancelEveryMs;
    uint32_t dwNextReopen = m_options.nReopenEveryMs, dwNextSample = 0, dwNextProgress = kProgressEveryMs;
    // All steps of a round see the same dwElapsed; it is read again only after the pause.
    for (uint32_t dwElapsed = 0; dwElapsed < m_dwDurationMs; dwElapsed = plat::MonotonicMs() - dwStart) {
        SubmitSome();
        Collect();
        if (m_options.nFaultEveryMs > 0 && dwElapsed >= dwNextFault) {
            InjectFault();
            // Steps from the planned time, not from now, so a stall is made up at one fault a
            // round: due at 3000 every 1000 and held up until 5200, three rounds in a row inject
            // one.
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
        if (m_options.bProgress && dwElapsed >= dwNextProgress) {
            PrintProgress(dwElapsed);
            dwNextProgress += kProgressEveryMs;
        }
        plat::SleepMs(1);
    }
    // Can exceed the set duration, as the last round is finished first.
    m_dwRanMs = plat::MonotonicMs() - dwStart;
    Drain();
    m_dwDrainedMs = plat::MonotonicMs() - dwStart - m_dwRanMs;
    return Report();
}

} // namespace

int RunSoak(const SoakOptions& options)
{
    const PlantShape& s = options.shape;
    // Printed before the run, so that a run that hangs or crashes still shows its settings and the
    // seed behind its random choices.
    std::printf("soak: %d ports x %d devices x %d tags, transports %s, %d s, a fault every %d ms, "
                "VerifySymbolVersion %d, program switches %s, seed %u\n",
                s.nPorts, s.nDevices, s.nTags, s.bBothTransports ? "tcp+dll" : "tcp", options.nSeconds,
                options.nFaultEveryMs, s.nVerifySymbolVersion, options.bProgramSwitches ? "on" : "off", options.dwSeed);
    // Pushed out now, as the next output may be long in coming when it goes to a file or pipe.
    std::fflush(stdout);
    CSoak soak(options);
    int nStatus = soak.Run();
    std::fflush(stdout);
    return nStatus;
}

} // namespace soak
