// ads_bench: the driver end to end. The host engine, the driver library and plcsim (in a child
// process) on loopback, no iohost in the loop. Workloads:
//   W1 defaults: 1 port, 4 devices, 2000 DINT and REAL tags, Delay 20
//   W2 fast: Delay 1, MaxReadsPerRequest 1000, 20000 tags on 4 devices, on 1 port and on 4
//   W3 large program: 200000 symbols, 20000 tags: connect to every tag answered, after a symbol
//      version change, and from the symbol cache file
//   W4 the project scan of 200000 tags against a raw read of the same files
//   W5 writes: 1000 queued writes to 4 devices at Delay 20, one per request and as sum writes
//   W6 plant scale: 64 ports on one plcsim, 2 devices x 500 tags each, Delay 20; also the time from
//      the first OpenChannel to every tag answered, and threads and heap per port
//   W1_guard W1 with VerifySymbolVersion 0 and 1: what the guard costs in requests and bytes per
//      work cycle (from the driver's own Tx/Rx counters) and in values per second
// Each polling workload prints values per second (median of its windows), latency p50/p99 from
// submit to answer, driver processor time per value, the design bound with its round trips and
// the ratio achieved / bound. The figures also go to a JSON file.
// Usage: ads_bench [--long] [--json FILE] [--only W1|W2|W3|W4|W5|W6|W1_guard]
#include "bench/ads/Meters.h"
#include "bench/ads/Polling.h"
#include "bench/ads/Rig.h"
#include "bench/ads/SimChild.h"
#include "bench/common/LargeProgram.h"
#include "bench/common/LargeProject.h"
#include "host/TestHooks.h"
#include "tests/project/ProjectFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace adsbench;

namespace {

// W2 and W3 pass this as MaxReadsPerRequest, so that no batch holds more items than one sum read
// may carry.
constexpr int kPlcSumReadItems = 500; // the most a PLC takes in one sum read

// The command line's choices. An empty strOnly selects every workload; bLong lengthens the polling
// windows and the pass anatomy but does not reach W3 and W4.
struct Options {
    bool bLong = false;
    std::string strJson = ADSBENCH_DEFAULT_JSON;
    std::string strOnly;
};

// The JSON results, one object per workload, written as the run goes.
class CResults {
public:
    void Begin(const std::string& strName)
    {
        m_strText += (m_nObjects++ ? ",\n" : "") + std::string("  \"") + strName + "\": {";
        m_nFields = 0;
    }
    void Add(const std::string& strKey, double d)
    {
        char sz[64];
        std::snprintf(sz, sizeof sz, "%.6g", d);
        Field(strKey, sz);
    }
    void AddText(const std::string& strKey, const std::string& strValue) { Field(strKey, "\"" + strValue + "\""); }
    void End() { m_strText += "}"; }
    bool Write(const std::string& strPath, const std::string& strMachine) const
    {
        std::filesystem::path folder = std::filesystem::path(strPath).parent_path();
        if (!folder.empty()) // a bare file name goes into the working folder
            std::filesystem::create_directories(folder);
        std::ofstream out(strPath);
        out << "{\n  \"machine\": \"" << strMachine << "\",\n" << m_strText << "\n}\n";
        return bool(out);
    }

private:
    // Puts one member into the open object. The value goes in as it stands, so AddText adds the
    // quotes itself and callers must pass text that needs no escaping.
    void Field(const std::string& strKey, const std::string& strValue)
    {
        m_strText += (m_nFields++ ? ", " : "") + std::string("\"") + strKey + "\": " + strValue;
    }
    std::string m_strText;
    int m_nObjects = 0, m_nFields = 0;
};

std::string Machine()
{
    // Only the text before the first space is used, which is the one-minute load average: "0.52
    // 0.58 0.59 1/467 1234" gives 0.52. When the file can't be read the figure is left blank.
    std::ifstream in("/proc/loadavg");
    std::string strLoad;
    std::getline(in, strLoad);
    return std::to_string(std::thread::hardware_concurrency()) + " cores, load average " +
           strLoad.substr(0, strLoad.find(' '));
}

// ---- W1, W2

std::string SmallProgram(int nTags)
{
    std::string strText = "PROGRAM MAIN VAR\n";
    // Declares the tags in pairs, rounding up: 500 tags give D0 to D249 and R0 to R249, and 5 tags
    // give three pairs, the last R being spare. The names must match the addresses that
    // PollingSpec builds.
    for (int n = 0; n < (nTags + 1) / 2; ++n)
        strText += "D" + std::to_string(n) + " : DINT := " + std::to_string(n) + "; R" + std::to_string(n) + " : REAL;\n";
    return strText + "END_VAR END_PROGRAM\n";
}

// Lays out the rig of a polling workload. The devices are dealt to the ports in turn, and device d
// speaks to the runtime at AMS port 851 + d, for which RunPolling starts a program of its own.
RigSpec PollingSpec(int nPorts, int nDevices, int nTags, int nDelay, int nMaxReads)
{
    RigSpec layout;
    for (int p = 0; p < nPorts; ++p)
        layout.ports.push_back("PORT" + std::to_string(p + 1));
    for (int d = 0; d < nDevices; ++d)
        layout.devices.push_back({d % nPorts, uint16_t(851 + d)});
    // The tags are split evenly, so nTags should be a multiple of nDevices. Even t takes a DINT
    // and odd t a REAL of the same pair: t = 6 is MAIN.D3 and t = 7 is MAIN.R3.
    int nPerDevice = nTags / nDevices;
    for (int d = 0; d < nDevices; ++d)
        for (int t = 0; t < nPerDevice; ++t)
            layout.tags.push_back({d, (t % 2 ? "MAIN.R" : "MAIN.D") + std::to_string(t / 2), t % 2 ? TagKind::Real : TagKind::Dint});
    layout.settings = {{"Delay", std::to_string(nDelay)}};
    // With 30 the setting is left out and the driver runs on its own value, while PassOrder and
    // DesignBound still reckon with 30. The three agree only as long as that is the driver's
    // default.
    if (nMaxReads != 30)
        layout.settings.push_back({"MaxReadsPerRequest", std::to_string(nMaxReads)});
    return layout;
}

struct PollingWorkload {
    const char* pszName;
    const char* pszTitle;
    int nPorts, nDevices, nTags, nDelay, nMaxReads;
    bool bPlant = false; // W6: also the start-up to every tag answered, threads and memory per port
};

std::string FormatTrips(const std::vector<double>& trips, size_t nMax)
{
    std::string strTrips;
    for (size_t n = 0; n < trips.size() && n < nMax; ++n) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "%s%.3f", strTrips.empty() ? "" : " ", trips[n]);
        strTrips += sz;
    }
    return trips.size() > nMax ? strTrips + " ..." : strTrips;
}

// What the plant workload measures of its start-up: from the first OpenChannel to every tag
// answered once, and what each port costs the process.
struct PlantFigures {
    double dOpenToAnsweredMs = -1;
    double dThreadsPerPort = 0;
    double dHeapKbPerPort = 0; // the driver's heap and the engine's blocks, the engine's DCBs left out
    double dTablesKbPerPort = 0;
};

// Submits every read once and waits for all; the ms it took, -1 when one was not answered.
double ReadAllOnce(CRig& rig, const std::vector<DCB*>& reads, uint64_t& nErrors, uint32_t& dwFirstError)
{
    // The clock covers everything from the first submit to the last answer. All reads are
    // submitted before the first wait so that the driver can batch them; the 30000 ms limit holds
    // for each wait, not for the round.
    Clock::time_point t0 = Clock::now();
    for (DCB* pDcb : reads)
        rig.Engine().Submit(pDcb);
    for (DCB* pDcb : reads) {
        if (!rig.Engine().WaitAnswer(pDcb, 30000))
            return -1;
        // The counters run on from round to round. nErrors++ == 0 is true only for the first error
        // of the whole run, so later errors are counted but do not replace its code.
        if (pDcb->DriverError != 0 && nErrors++ == 0)
            dwFirstError = pDcb->DriverError;
    }
    return MsSince(t0);
}

// Heap, not resident memory: the process has run other workloads, whose freed memory the
// allocator hands out again without growing the resident set.
PlantFigures StartPlant(CRig& rig, const PollingWorkload& w, int64_t nHeapBefore, int64_t nThreadsBefore,
                        std::vector<DCB*>& all, uint64_t& nErrors, uint32_t& dwFirstError, std::string& strError)
{
    PlantFigures p;
    Clock::time_point t0 = Clock::now();
    if (!rig.OpenPorts(strError) || !rig.InitUnits(strError))
        return p;
    int64_t nHeapOpened = HeapInUseBytes();
    all = rig.MakeReads();
    int64_t nDcbBytes = HeapInUseBytes() - nHeapOpened;
    double dReadMs = ReadAllOnce(rig, all, nErrors, dwFirstError);
    if (dReadMs < 0) {
        strError = "a read of the first round was not answered";
        return p;
    }
    p.dOpenToAnsweredMs = MsSince(t0);
    const double dPorts = double(w.nPorts);
    p.dThreadsPerPort = double(ThreadCount() - nThreadsBefore) / dPorts;
    p.dHeapKbPerPort = double(HeapInUseBytes() - nHeapBefore - nDcbBytes) / 1024.0 / dPorts;
    int64_t nTableBytes = 0;
    for (int d = 0; d < w.nDevices; ++d)
        nTableBytes += rig.ReadSpecial(d, 0x13000000) + rig.ReadSpecial(d, 0x15000000);
    p.dTablesKbPerPort = double(nTableBytes) / 1024.0 / dPorts;
    return p;
}

bool RunPolling(const Options& opt, CResults& results, const PollingWorkload& w)
{
    RigSpec layout = PollingSpec(w.nPorts, w.nDevices, w.nTags, w.nDelay, w.nMaxReads);
    std::vector<SimRuntime> runtimes;
    for (const DeviceSpec& d : layout.devices)
        runtimes.push_back({d.wAmsPort, SmallProgram(w.nTags / w.nDevices)});
    CSimChild sim;
    std::string strError;
    if (!sim.Start(kNetId, runtimes, strError)) {
        std::printf("%s: %s\n", w.pszName, strError.c_str());
        return false;
    }
    BoundFigures bound = DesignBound(sim, layout, w.nDelay, w.nMaxReads);
    const int64_t nRssBefore = ResidentKb(), nHeapBefore = HeapInUseBytes(), nThreadsBefore = ThreadCount();
    ResetPeakResident();
    CRig rig(layout, sim.Port());
    std::vector<DCB*> all, reads;
    PlantFigures plant;
    uint64_t nStartErrors = 0;
    uint32_t dwStartError = 0;
    bool bStarted = rig.LoadDriver(strError);
    if (bStarted && w.bPlant) {
        plant = StartPlant(rig, w, nHeapBefore, nThreadsBefore, all, nStartErrors,
                           dwStartError, strError);
        bStarted = plant.dOpenToAnsweredMs >= 0;
    } else if (bStarted) {
        bStarted = rig.OpenPorts(strError) && rig.InitUnits(strError);
        all = rig.MakeReads();
    }
    if (!bStarted) {
        std::printf("%s: %s\n", w.pszName, strError.c_str());
        return false;
    }
    for (size_t t : PassOrder(layout, w.nMaxReads))
        reads.push_back(all[t]);
    int nWindows = opt.bLong ? 5 : 3;
    PollFigures f = Poll(rig, reads, opt.bLong ? 3.0 : 1.0, nWindows, opt.bLong ? 5.0 : 2.0);
    // Peak over this workload: the driver, its threads' stacks and the engine with its DCBs
    // (plcsim runs in a child process).
    const int64_t nPeakGrowthKb = PeakResidentKb() - nRssBefore;
    std::string strBreaches = rig.StopDriver();

    double dRatio = bound.dValuesPerSecond > 0 ? f.dRate / bound.dValuesPerSecond : 0;
    std::string strTrips = FormatTrips(bound.roundTripsMs, 8);
    std::printf("%s %s\n", w.pszName, w.pszTitle);
    std::printf("  values/s %10.0f (median of %zu windows: min %.0f, max %.0f)  bound %10.0f  ratio %.3f\n", f.dRate,
                f.rates.size(), f.rates.empty() ? 0 : *std::min_element(f.rates.begin(), f.rates.end()),
                f.rates.empty() ? 0 : *std::max_element(f.rates.begin(), f.rates.end()), bound.dValuesPerSecond, dRatio);
    std::printf("  round trips per pass and device (ms): %s; latency p50 %.2f ms, p99 %.2f ms\n", strTrips.c_str(),
                f.dP50Ms, f.dP99Ms);
    std::printf("  driver CPU %.3f us/value; %llu good values, %llu errors (first: %u)%s; peak resident growth %lld kB"
                " (driver and host engine with its DCBs); ledger %s\n",
                f.dCpuUsPerValue, static_cast<unsigned long long>(f.nValues), static_cast<unsigned long long>(f.nErrors),
                unsigned(f.dwFirstError), f.bStalled ? ", STALLED" : "", static_cast<long long>(nPeakGrowthKb),
                strBreaches.empty() ? "clean" : ("BREACHES:\n" + strBreaches).c_str());
    if (w.bPlant)
        std::printf("  first OpenChannel to every tag answered: %.1f ms (%llu errors); per port: %.1f threads, %.0f kB"
                    " of heap (the driver's, its tables' included, and its channel and unit blocks; the host's DCBs"
                    " left out) beside %.0f kB of tables\n",
                    plant.dOpenToAnsweredMs, static_cast<unsigned long long>(nStartErrors), plant.dThreadsPerPort,
                    plant.dHeapKbPerPort, plant.dTablesKbPerPort);
    results.Begin(w.pszName);
    results.AddText("workload", w.pszTitle);
    results.Add("values_per_s", f.dRate);
    results.Add("bound_values_per_s", bound.dValuesPerSecond);
    results.Add("ratio", dRatio);
    results.AddText("round_trips_ms", strTrips);
    results.Add("latency_p50_ms", f.dP50Ms);
    results.Add("latency_p99_ms", f.dP99Ms);
    results.Add("driver_cpu_us_per_value", f.dCpuUsPerValue);
    results.Add("errors", double(f.nErrors));
    results.Add("peak_resident_kb", double(PeakResidentKb()));
    results.Add("peak_resident_growth_kb", double(nPeakGrowthKb));
    if (w.bPlant) {
        results.Add("open_to_all_answered_ms", plant.dOpenToAnsweredMs);
        results.Add("threads_per_port", plant.dThreadsPerPort);
        results.Add("heap_kb_per_port", plant.dHeapKbPerPort);
        results.Add("tables_kb_per_port", plant.dTablesKbPerPort);
    }
    results.AddText("ledger", strBreaches.empty() ? "clean" : "breaches");
    results.End();
    return !f.bStalled && strBreaches.empty() && f.nErrors == 0 && nStartErrors == 0;
}

// ---- W1_guard

// The port's named counters 5-7: Tx bytes, Rx bytes, Tx packets (one per request).
struct Traffic {
    double dTxBytes = 0, dRxBytes = 0, dRequests = 0;
};

Traffic ReadTraffic(CRig& rig)
{
    Traffic t;
    DCB* pDcb = rig.Engine().GetStatistics(rig.Channel(0), false);
    if (!pDcb)
        return t;
    int32_t anCounters[20];
    std::memcpy(anCounters, pDcb->Data + 16, sizeof anCounters);
    t.dTxBytes = anCounters[5];
    t.dRxBytes = anCounters[6];
    t.dRequests = anCounters[7];
    return t;
}

// W1's set-up polled once without and once with the guard. A work cycle of a unit serves one
// batch of MaxReadsPerRequest reads, so cycles = values answered / 30; the figures per cycle
// include the periodic symbol checks.
bool RunGuardCost(const Options& opt, CResults& results)
{
    constexpr int kTags = 2000, kDevices = 4, kMaxReads = 30, kDelay = 20;
    std::printf("W1_guard: W1 without and with VerifySymbolVersion (per work cycle of %d values)\n", kMaxReads);
    results.Begin("W1_guard");
    bool bOk = true;
    for (int nVerify : {0, 1}) {
        RigSpec layout = PollingSpec(1, kDevices, kTags, kDelay, kMaxReads);
        layout.settings.push_back({"VerifySymbolVersion", std::to_string(nVerify)});
        std::vector<SimRuntime> runtimes;
        for (const DeviceSpec& d : layout.devices)
            runtimes.push_back({d.wAmsPort, SmallProgram(kTags / kDevices)});
        CSimChild sim;
        std::string strError;
        if (!sim.Start(kNetId, runtimes, strError)) {
            std::printf("W1_guard: %s\n", strError.c_str());
            return false;
        }
        CRig rig(layout, sim.Port());
        if (!rig.LoadDriver(strError) || !rig.OpenPorts(strError) || !rig.InitUnits(strError)) {
            std::printf("W1_guard: %s\n", strError.c_str());
            return false;
        }
        std::vector<DCB*> all = rig.MakeReads(), reads;
        for (size_t t : PassOrder(layout, kMaxReads))
            reads.push_back(all[t]);
        Traffic t0 = ReadTraffic(rig);
        PollFigures f = Poll(rig, reads, opt.bLong ? 3.0 : 1.0, opt.bLong ? 5 : 3, opt.bLong ? 5.0 : 2.0);
        Traffic t1 = ReadTraffic(rig);
        std::string strBreaches = rig.StopDriver();
        double dCycles = double(f.nAllValues) / kMaxReads;
        double dRequests = dCycles > 0 ? (t1.dRequests - t0.dRequests) / dCycles : 0;
        double dTx = dCycles > 0 ? (t1.dTxBytes - t0.dTxBytes) / dCycles : 0;
        double dRx = dCycles > 0 ? (t1.dRxBytes - t0.dRxBytes) / dCycles : 0;
        std::printf("  VerifySymbolVersion %d: values/s %8.0f; per cycle %.3f requests, %.1f bytes sent, %.1f received;"
                    " %llu errors; ledger %s\n",
                    nVerify, f.dRate, dRequests, dTx, dRx, static_cast<unsigned long long>(f.nErrors),
                    strBreaches.empty() ? "clean" : "BREACHES");
        std::string strKey = "verify" + std::to_string(nVerify) + "_";
        results.Add(strKey + "values_per_s", f.dRate);
        results.Add(strKey + "requests_per_cycle", dRequests);
        results.Add(strKey + "tx_bytes_per_cycle", dTx);
        results.Add(strKey + "rx_bytes_per_cycle", dRx);
        bOk &= !f.bStalled && strBreaches.empty() && f.nErrors == 0;
    }
    results.End();
    return bOk;
}

// ---- W3

RigSpec LargeSpec()
{
    RigSpec layout;
    layout.ports = {"PORT1"};
    layout.devices = {{0, 851}};
    // The address tells what value a tag yields. The array flag is looked at first, so an array
    // tag stays IntArray10 whatever its symbol's kind; after that kind 'A' and the .POS. members
    // are INT, and the rest REAL.
    for (int k = 0; k < bench::kLargeTags; ++k) {
        bool bArray = false;
        std::string strAddress = bench::LargeTagAddress(k, bArray);
        char cKind = bench::LargeSymbolKind(bench::LargeTagSymbol(k));
        TagKind eKind = bArray ? TagKind::IntArray10
                        : cKind == 'A' || strAddress.find(".POS.") != std::string::npos ? TagKind::Int
                                                                                          : TagKind::Real;
        layout.tags.push_back({0, strAddress, eKind});
    }
    // The two SymbolTableFile settings are what the last part of RunLarge, the start from the
    // cache file, depends on. The two version check intervals bear on how soon its symbol version
    // change is noticed.
    layout.settings = {{"Delay", "1"}, {"MaxReadsPerRequest", std::to_string(kPlcSumReadItems)}, {"StoreSymbolTableFile", "1"},
                     {"UseSymbolTableFileIfExisting", "1"}, {"SymbolVersionCheckIdleInterval", "200"},
                     {"SymbolVersionCheckBusyInterval", "200"}};
    return layout;
}

double NsToMs(int64_t ns)
{
    return double(ns) / 1e6;
}

// Asks the simulator again and again for the time noted under strId. A reply that is zero or not a
// number means not yet. There are dwMs tries with a 1 ms pause after each, so with the commands'
// own time the wait can last longer than dwMs; -1 means it never came.
int64_t WaitWatched(CSimChild& sim, const std::string& strId, uint32_t dwMs)
{
    for (uint32_t n = 0; n < dwMs; ++n) {
        int64_t ns = std::atoll(sim.Command("watched " + strId).c_str());
        if (ns > 0)
            return ns;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

bool RunLarge(CResults& results)
{
    RigSpec layout = LargeSpec();
    CSimChild sim;
    std::string strError;
    Clock::time_point tSim = Clock::now();
    if (!sim.Start(kNetId, {{851, bench::LargeProgramDeclarations()}}, strError)) {
        std::printf("W3: %s\n", strError.c_str());
        return false;
    }
    double dSimMs = MsSince(tSim);
    CRig rig(layout, sim.Port());
    // The third symbol table read would be an upload where the cache file should serve.
    for (const char* psz : {"watch b 851 2 61451 1", "watch e 851 2 61454 1", "watch v2 851 2 61455 2", "watch b3 851 2 61451 3"})
        sim.Command(psz);
    uint64_t nErrors = 0;
    uint32_t dwFirstError = 0;
    bool bOk = true;
    results.Begin("W3");
    results.AddText("workload", "200000 symbols, 20000 tags, Delay 1, MaxReadsPerRequest 500");

    // Connect to every tag answered, with the upload.
    if (!rig.LoadDriver(strError)) {
        std::printf("W3: %s\n", strError.c_str());
        return false;
    }
    int64_t nHeapLoaded = HeapInUseBytes();
    int64_t nsStart = MonotonicNs();
    Clock::time_point t0 = Clock::now();
    if (!rig.OpenPorts(strError) || !rig.InitUnits(strError)) {
        std::printf("W3: %s\n", strError.c_str());
        return false;
    }
    const int64_t nsInitDone = MonotonicNs();
    // The simulator's marks: when the symbol and the data-type uploads were asked for (the
    // requests' arrival: the simulator's making of the answer counts with the upload). Each phase
    // ends at the later of its mark and the phase before (a mark seen late or not at all makes a
    // phase 0, never negative), and none beyond InitUnit's answer.
    std::vector<int64_t> marks = {std::atoll(sim.Command("watched b").c_str()),
                                  std::atoll(sim.Command("watched e").c_str())};
    std::vector<double> phases;
    int64_t nsPrevious = nsStart;
    for (int64_t& ns : marks) {
        ns = std::clamp(ns, nsPrevious, nsInitDone);
        phases.push_back(NsToMs(ns - nsPrevious));
        nsPrevious = ns;
    }
    phases.push_back(NsToMs(nsInitDone - nsPrevious));
    int64_t nHeapTables = HeapInUseBytes();
    std::vector<DCB*> reads = rig.MakeReads();
    int64_t nHeapDcbs = HeapInUseBytes();
    double dFirstMs = ReadAllOnce(rig, reads, nErrors, dwFirstError);
    double dConnectMs = MsSince(t0);
    int64_t nHeapResolved = HeapInUseBytes();
    double dAgainMs = ReadAllOnce(rig, reads, nErrors, dwFirstError);
    int64_t nTableBytes = rig.ReadSpecial(0, 0x13000000) + rig.ReadSpecial(0, 0x15000000);
    double dTablesRatio = double(nHeapTables - nHeapLoaded) / double(nTableBytes);
    double dPerTag = double(nHeapResolved - nHeapDcbs) / double(layout.tags.size());
    std::printf("W3 large program: %d symbols (plcsim parsed it in %.0f ms), %zu tags, tables %lld bytes\n",
                bench::kLargeSymbols, dSimMs, layout.tags.size(), static_cast<long long>(nTableBytes));
    std::printf("  connect to every tag answered: %.1f ms (target < 120)\n", dConnectMs);
    std::printf("    connect, symbol version, device info, upload info: %.1f ms; symbol table upload (plcsim making the answer"
                " included): %.1f ms;\n"
                "    data-type upload and index until InitUnit's answer: %.1f ms; resolution and first reads: %.1f ms"
                " (the same reads again: %.1f ms)\n",
                phases[0], phases[1], phases[2], dFirstMs, dAgainMs);
    std::printf("  heap of the unit's tables and index: %.2f x their size (target <= 2.1); per resolved tag: %.0f bytes"
                " (target <= 100)\n",
                dTablesRatio, dPerTag);
    results.Add("symbols", bench::kLargeSymbols);
    results.Add("table_bytes", double(nTableBytes));
    results.Add("connect_to_all_answered_ms", dConnectMs);
    results.Add("connect_version_info_ms", phases[0]);
    results.Add("symbol_upload_ms", phases[1]);
    results.Add("datatype_upload_index_ms", phases[2]);
    results.Add("resolution_first_reads_ms", dFirstMs);
    results.Add("reads_again_ms", dAgainMs);
    results.Add("tables_heap_ratio", dTablesRatio);
    results.Add("bytes_per_resolved_tag", dPerTag);

    // A symbol version change: from the driver's next upload to every tag answered again.
    sim.Command("bump 851");
    int64_t nsReload = WaitWatched(sim, "v2", 5000);
    int64_t nsBeforeRound = MonotonicNs();
    double dReloadRound = ReadAllOnce(rig, reads, nErrors, dwFirstError);
    double dReloadMs = nsReload > 0 && dReloadRound >= 0 ? NsToMs(nsBeforeRound - nsReload) + dReloadRound : -1;
    std::printf("  after a symbol version change, from the driver's new upload to every tag answered: %.1f ms\n", dReloadMs);
    results.Add("reload_to_all_answered_ms", dReloadMs);
    std::string strBreaches = rig.StopDriver();

    // From the cache file the reload above stored.
    if (!rig.LoadDriver(strError)) {
        std::printf("W3: %s\n", strError.c_str());
        return false;
    }
    t0 = Clock::now();
    bOk = rig.OpenPorts(strError) && rig.InitUnits(strError);
    double dFileInitMs = MsSince(t0);
    reads = rig.MakeReads();
    double dFileFirst = bOk ? ReadAllOnce(rig, reads, nErrors, dwFirstError) : -1;
    double dFileMs = MsSince(t0);
    strBreaches += rig.StopDriver();
    bool bFileServed = std::atoll(sim.Command("watched b3").c_str()) < 0;
    std::printf("  with UseSymbolTableFileIfExisting 1: %.1f ms (file load and index %.1f ms, resolution and reads %.1f ms)%s\n",
                dFileMs, dFileInitMs, dFileFirst, bFileServed ? "" : "; NOT FROM THE FILE: the tables were uploaded");
    std::printf("  %llu errors (first: %u); peak resident %lld kB; ledger %s\n", static_cast<unsigned long long>(nErrors),
                unsigned(dwFirstError),
                static_cast<long long>(PeakResidentKb()), strBreaches.empty() ? "clean" : ("BREACHES:\n" + strBreaches).c_str());
    results.Add("cache_file_connect_to_all_answered_ms", dFileMs);
    results.AddText("cache_file_served", bFileServed ? "yes" : "no");
    results.Add("errors", double(nErrors));
    results.Add("peak_resident_kb", double(PeakResidentKb()));
    results.AddText("ledger", strBreaches.empty() ? "clean" : "breaches");
    results.End();
    return bOk && bFileServed && nErrors == 0 && strBreaches.empty() && dFirstMs >= 0;
}

// ---- W5

constexpr int kWriteTags = 1000, kWriteDevices = 4;
constexpr uint16_t kAdsWrite = 3, kAdsReadWrite = 9;
constexpr uint32_t kIgSumWrite = 0xF081;

// 1000 writes queued at once to 4 devices at Delay 20: the passes each device took (one batch of
// writes per pass: the write requests, single or sum, the simulator received for it), values per
// second from the first submit to the last answer, and every value read back through the driver.
bool RunWrites(CResults& results, const char* pszName, bool bSumWrites)
{
    RigSpec layout;
    layout.ports = {"PORT1"};
    for (int d = 0; d < kWriteDevices; ++d)
        layout.devices.push_back({0, uint16_t(851 + d)});
    for (int t = 0; t < kWriteTags; ++t)
        layout.tags.push_back({t % kWriteDevices, "MAIN.D" + std::to_string(t / kWriteDevices), TagKind::Dint});
    layout.settings = {{"Delay", "20"}, {"SumWrites", bSumWrites ? "1" : "0"}, {"MaxWritesPerRequest", "500"}};
    std::vector<SimRuntime> runtimes;
    for (const DeviceSpec& d : layout.devices)
        runtimes.push_back({d.wAmsPort, SmallProgram(2 * kWriteTags / kWriteDevices)});
    CSimChild sim;
    std::string strError;
    if (!sim.Start(kNetId, runtimes, strError)) {
        std::printf("%s: %s\n", pszName, strError.c_str());
        return false;
    }
    CRig rig(layout, sim.Port());
    if (!rig.LoadDriver(strError) || !rig.OpenPorts(strError) || !rig.InitUnits(strError)) {
        std::printf("%s: %s\n", pszName, strError.c_str());
        return false;
    }
    auto writeRequests = [&](uint16_t wAmsPort) {
        return std::atoll(sim.Command("count " + std::to_string(wAmsPort) + " " + std::to_string(kAdsWrite)).c_str()) +
               std::atoll(sim.Command("count " + std::to_string(wAmsPort) + " " + std::to_string(kAdsReadWrite) + " " +
                                      std::to_string(kIgSumWrite)).c_str());
    };
    std::vector<long long> before;
    for (const DeviceSpec& d : layout.devices)
        before.push_back(writeRequests(d.wAmsPort));
    constexpr int32_t kFirstValue = 700000;
    std::vector<DCB*> writes = rig.MakeWrites(kFirstValue);
    uint64_t nErrors = 0;
    uint32_t dwFirstError = 0;
    double dMs = ReadAllOnce(rig, writes, nErrors, dwFirstError);
    long long nMaxPasses = 0;
    for (size_t d = 0; d < layout.devices.size(); ++d)
        nMaxPasses = std::max(nMaxPasses, writeRequests(layout.devices[d].wAmsPort) - before[d]);
    std::vector<DCB*> reads = rig.MakeReads();
    uint64_t nReadErrors = 0;
    size_t nWrong = 0;
    ReadAllOnce(rig, reads, nReadErrors, dwFirstError);
    for (size_t t = 0; t < reads.size(); ++t) {
        int32_t nValue;
        std::memcpy(&nValue, reads[t]->Data, 4);
        nWrong += nValue != kFirstValue + int32_t(t);
    }
    std::string strBreaches = rig.StopDriver();
    double dRate = dMs > 0 ? kWriteTags * 1000.0 / dMs : 0;
    std::printf("%s %d queued writes to %d devices, Delay 20, SumWrites %d: all answered in %.1f ms, %.0f values/s;"
                " at most %lld passes per device (target with SumWrites 1: <= 3); %llu errors (first: %u), %zu values"
                " read back wrong; ledger %s\n",
                pszName, kWriteTags, kWriteDevices, bSumWrites ? 1 : 0, dMs, dRate, nMaxPasses,
                static_cast<unsigned long long>(nErrors + nReadErrors), unsigned(dwFirstError), nWrong,
                strBreaches.empty() ? "clean" : ("BREACHES:\n" + strBreaches).c_str());
    results.Begin(pszName);
    results.AddText("workload", std::string("1000 queued writes to 4 devices, Delay 20, SumWrites ") + (bSumWrites ? "1" : "0"));
    results.Add("all_answered_ms", dMs);
    results.Add("values_per_s", dRate);
    results.Add("passes_per_device_max", double(nMaxPasses));
    results.Add("errors", double(nErrors + nReadErrors));
    results.Add("wrong_read_back", double(nWrong));
    results.AddText("ledger", strBreaches.empty() ? "clean" : "breaches");
    results.End();
    return dMs >= 0 && nErrors + nReadErrors == 0 && nWrong == 0 && strBreaches.empty();
}

// ---- W4

double ReadFilesMs(const std::string& strFolder)
{
    // Reads the files directly in the folder, without subfolders, through one buffer of 1 MiB. It
    // returns -1 when there was nothing to read.
    Clock::time_point t0 = Clock::now();
    std::vector<char> buffer(1 << 20);
    size_t nBytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(strFolder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // The last, short read of a file sets the stream's fail state but still delivers bytes,
        // hence the gcount test. A file of 2.5 MiB takes two full reads and a third of half a MiB;
        // the fourth gets nothing and ends the loop.
        while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
            nBytes += size_t(in.gcount());
    }
    return nBytes ? MsSince(t0) : -1;
}

bool RunProjectScan(CResults& results)
{
    fixture::TempFolder root;
    const std::string strRun = root.Sub("run"), strUser = root.Sub("user"), strData = root.Sub("data");
    bench::WriteLargeProject(strRun);
    fixture::WriteMaster(strUser, {});
    const std::string strIni = root.Sub("") + "Varnek.INI";
    fixture::WriteIni(strIni, {{"VKEDIT", {{"DATA", fixture::DriverPath(strData)}, {"RUN", fixture::DriverPath(strRun)},
                                           {"USER", fixture::DriverPath(strUser)}}},
                               {"ADS", {{"IgnoreStartupErrors", "1"}}}});
    // The raw read of 93 MB from the page cache moves between about 6 and 18 ms on a shared
    // machine: five rounds, each reading the files just before the start-up that scans them.
    std::vector<double> scans, raws;
    for (int n = 0; n < 5; ++n) {
        raws.push_back(ReadFilesMs(strRun));
        host::CEngine engine;
        engine.SetSettingsFile(strIni);
        Clock::time_point t0 = Clock::now();
        // The start-up (with the scan) runs in the library's load hook on Windows, at the first
        // Driver call here.
        if (!engine.LoadDriver("ADS") || !engine.Startup())
            return false;
        scans.push_back(MsSince(t0));
        engine.Shutdown();
    }
    double dScan = Median(scans), dRaw = Median(raws);
    std::printf("W4 project scan of %d tags in %d devices: driver start-up with the scan %.1f ms (target < 500), raw read"
                " of the same files %.1f ms, ratio %.2f (target <= 3)\n",
                bench::kProjectUnits * bench::kProjectTagsPerUnit, bench::kProjectUnits, dScan, dRaw, dScan / dRaw);
    results.Begin("W4");
    results.AddText("workload", "project scan of 200000 tags in 2000 devices");
    results.Add("scan_ms", dScan);
    results.Add("raw_read_ms", dRaw);
    results.Add("ratio", dScan / dRaw);
    results.End();
    VkTestSetIniPath("");
    return true;
}

bool Selected(const Options& opt, const char* pszName)
{
    return opt.strOnly.empty() || opt.strOnly == pszName;
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        if (strArg == "--long")
            opt.bLong = true;
        else if (strArg == "--json" && i + 1 < argc)
            opt.strJson = argv[++i];
        else if (strArg == "--only" && i + 1 < argc)
            opt.strOnly = argv[++i];
        else {
            std::printf("usage: ads_bench [--long] [--json FILE] [--only W1|W2|W3|W4|W5|W6|W1_guard]\n");
            return 2;
        }
    }
    std::string strMachine = Machine();
    std::printf("ads_bench on %s%s\n", strMachine.c_str(), opt.bLong ? " (long run)" : "");
    CResults results;
    bool bOk = true;
    Clock::time_point t0 = Clock::now();
    if (Selected(opt, "W1"))
        bOk &= RunPolling(opt, results, {"W1", "defaults: 1 port, 4 devices, 2000 DINT and REAL tags, Delay 20", 1, 4, 2000, 20, 30});
    if (Selected(opt, "W1_guard"))
        bOk &= RunGuardCost(opt, results);
    if (Selected(opt, "W2")) {
        PassAnatomy a = MeasurePassAnatomy(opt.bLong ? 2000 : 500);
        std::printf("pass anatomy: a pause of 1 ms lasts p50 %.0f us, p99 %.0f us; an answer's hand-off to the waiting"
                    " thread takes p50 %.0f us, p99 %.0f us\n",
                    a.dPauseP50Us, a.dPauseP99Us, a.dHandOffP50Us, a.dHandOffP99Us);
        results.Begin("pass_anatomy");
        results.Add("pause_1ms_p50_us", a.dPauseP50Us);
        results.Add("pause_1ms_p99_us", a.dPauseP99Us);
        results.Add("hand_off_p50_us", a.dHandOffP50Us);
        results.Add("hand_off_p99_us", a.dHandOffP99Us);
        results.End();
        // 500 items, not 1000: a PLC (and plcsim) refuses a sum read of more, and the driver cuts
        // its sum reads only at the frame's byte limits.
        bOk &= RunPolling(opt, results, {"W2", "fast: Delay 1, MaxReadsPerRequest 500, 20000 tags on 4 devices, 1 port",
                                         1, 4, 20000, 1, kPlcSumReadItems});
        bOk &= RunPolling(opt, results, {"W2_4ports", "fast: the same on 4 ports", 4, 4, 20000, 1, kPlcSumReadItems});
    }
    if (Selected(opt, "W3"))
        bOk &= RunLarge(results);
    if (Selected(opt, "W4"))
        bOk &= RunProjectScan(results);
    if (Selected(opt, "W5")) {
        bOk &= RunWrites(results, "W5", false);
        bOk &= RunWrites(results, "W5_sum", true);
    }
    if (Selected(opt, "W6"))
        bOk &= RunPolling(opt, results, {"W6", "plant: 64 ports, 2 devices x 500 DINT and REAL tags each, Delay 20", 64,
                                         128, 64000, 20, 30, true});
    std::printf("ads_bench: %.1f s; results in %s\n", MsSince(t0) / 1000.0, opt.strJson.c_str());
    if (!results.Write(opt.strJson, strMachine))
        std::printf("ads_bench: cannot write %s\n", opt.strJson.c_str());
    return bOk ? 0 : 1;
}
