/*
 * Drives a ring of reads through the engine and measures rate, latency and CPU time, then offers
 * figures to hold them against. Poll submits the reads once and afterwards serves them strictly in
 * ring order, submitting each again as soon as it is answered. DesignBound works out the rate a
 * set-up could reach from sum reads it times itself with the probe, cut to the same size limits as
 * the driver's batches. MeasurePassAnatomy times a bare pause and a bare event hand-off between
 * threads.
 */
#include "bench/ads/Polling.h"

#include "bench/ads/AmsProbe.h"
#include "bench/ads/Meters.h"
#include "platform/Event.h"
#include "platform/Pause.h"
#include "platform/Time.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

namespace adsbench {

namespace {

constexpr uint32_t kStallMs = 10000;
constexpr int kNapUs = 100;
constexpr int kProbeRepeats = 25;
// What one sum read may carry: the response and the request table below 10224 bytes, the
// request frame (54 bytes of headers) within 10240.
constexpr uint32_t kSumReadMax = 10224, kFrameMax = 10240, kFrameHead = 54;

uint32_t SizeOf(TagKind eKind)
{
    switch (eKind) {
    case TagKind::Int: return 2;
    case TagKind::IntArray10: return 200; // the whole array symbol is read
    default: return 4;
    }
}

// The sum reads the driver cuts a batch into, as item counts.
std::vector<size_t> SumReadCuts(const std::vector<SumItem>& items)
{
    // With 4-byte items the request frame is the limit that bites: 848 items make 54 + 10176 =
    // 10230 bytes, and one more would pass 10240. With 200-byte items it is the response: 50 items
    // take 50 * 204 = 10200 bytes, and a 51st would pass 10224.
    std::vector<size_t> cuts;
    uint32_t dwRead = 0, dwTable = 0;
    size_t nCount = 0;
    for (const SumItem& item : items) {
        if (dwRead + 4 + item.dwSize >= kSumReadMax || dwTable + 12 >= kSumReadMax || kFrameHead + dwTable + 12 > kFrameMax) {
            cuts.push_back(nCount);
            dwRead = dwTable = 0;
            nCount = 0;
        }
        dwRead += 4 + item.dwSize;
        dwTable += 12;
        ++nCount;
    }
    if (nCount)
        cuts.push_back(nCount);
    return cuts;
}

// Tags keep their layout order within a device, so PassOrder and DesignBound batch them alike.
// Each nDevice must be a valid index into layout.devices.
std::vector<std::vector<size_t>> TagsByDevice(const RigSpec& layout)
{
    std::vector<std::vector<size_t>> byDevice(layout.devices.size());
    for (size_t t = 0; t < layout.tags.size(); ++t)
        byDevice[size_t(layout.tags[t].nDevice)].push_back(t);
    return byDevice;
}

SumItem Locate(CSimChild& sim, uint16_t wAmsPort, const TagSpec& tag)
{
    // Without a colon, find gives npos and the whole address is the path.
    std::string strPath = tag.strAddress.substr(0, tag.strAddress.find(':'));
    std::istringstream in(sim.Command("locate " + std::to_string(wAmsPort) + " " + strPath));
    // The size from SizeOf stands if the reply ends before its third number.
    SumItem item{0, 0, SizeOf(tag.eKind)};
    in >> item.dwGroup >> item.dwOffset >> item.dwSize;
    return item;
}

} // namespace

// The ring needs at least one read: reads[0] is used at once and the position is taken modulo the
// size. The position and the latencies live outside the lambda, so a window goes on exactly where
// the warm-up or the window before it stopped.
PollFigures Poll(CRig& rig, const std::vector<DCB*>& reads, double dWarmSeconds, int nWindows, double dWindowSeconds)
{
    PollFigures f;
    host::CEngine& engine = rig.Engine();
    const RigSpec& layout = rig.Spec();
    std::vector<int> values(reads.size());
    std::vector<Clock::time_point> submitted(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        values[i] = CRig::ValuesOf(layout.tags[CRig::TagOf(reads[i])].eKind);
        submitted[i] = Clock::now();
        engine.Submit(reads[i]);
    }
    std::vector<double> latencies;
    size_t i = 0;
    // Serves answers in order for dSeconds; counts them when bMeasure. The host's thread looks at
    // Busy and naps while the next read is out, rather than wait on the ledger for each answer:
    // it then shares no lock with the driver's thread while a batch is answered.
    auto circulate = [&](double dSeconds, bool bMeasure, uint64_t& nValues) {
        Clock::time_point tEnd = Clock::now() + std::chrono::microseconds(int64_t(dSeconds * 1e6));
        for (;;) {
            Clock::time_point tStall = Clock::now() + std::chrono::milliseconds(kStallMs);
            while (reads[i]->BusyRef().load(std::memory_order_acquire) != 0 && Clock::now() < tStall)
                std::this_thread::sleep_for(std::chrono::microseconds(kNapUs));
            if (!engine.WaitAnswer(reads[i], kStallMs)) {
                f.bStalled = true;
                return;
            }
            Clock::time_point tNow = Clock::now();
            f.nAllValues += uint64_t(values[i]);
            if (bMeasure) {
                // Answers are taken in ring order, so a read that was answered while an earlier
                // one was still awaited is timed until its turn comes.
                latencies.push_back(MsBetween(submitted[i], tNow));
                // Only a value answered good counts as achieved.
                if (reads[i]->DriverError != 0) {
                    if (f.nErrors++ == 0)
                        f.dwFirstError = reads[i]->DriverError;
                } else {
                    nValues += uint64_t(values[i]);
                }
            }
            submitted[i] = tNow;
            engine.Submit(reads[i]);
            i = (i + 1) % reads.size();
            // Checked only after the submit, so a phase serves at least one answer and, unless it
            // stalls, leaves all reads queued for the next phase.
            if (tNow >= tEnd)
                return;
        }
    };
    uint64_t nIgnored = 0;
    circulate(dWarmSeconds, false, nIgnored);
    int64_t nCpuNs = 0;
    for (int w = 0; w < nWindows && !f.bStalled; ++w) {
        uint64_t nValues = 0;
        // The CPU snapshots enclose the timed span, so the cost of walking the thread list stays
        // out of dMs.
        std::map<int, int64_t> cpu0 = OtherThreadsCpuNs();
        Clock::time_point t0 = Clock::now();
        circulate(dWindowSeconds, true, nValues);
        double dMs = MsSince(t0);
        nCpuNs += CpuNsSince(cpu0, OtherThreadsCpuNs());
        // Divides by the time really spent, since the last answer may come after the window's
        // nominal end: 5000 values in 2000 ms give 2500 per second.
        f.rates.push_back(double(nValues) * 1000.0 / dMs);
        f.nValues += nValues;
    }
    // Every read still circulating is answered before the ports close.
    for (size_t k = 0; k < reads.size(); ++k)
        if (engine.WaitAnswer(reads[k], kStallMs))
            f.nAllValues += uint64_t(values[k]);
    f.dRate = Median(f.rates);
    f.dP50Ms = Percentile(latencies, 0.5);
    f.dP99Ms = Percentile(latencies, 0.99);
    // Nanoseconds to microseconds per good value: 3,000,000 ns over 1500 values is 2 µs. With no
    // good value the figure is 0.
    f.dCpuUsPerValue = f.nValues ? double(nCpuNs) / 1000.0 / double(f.nValues) : 0;
    return f;
}

std::vector<size_t> PassOrder(const RigSpec& layout, int nMaxReads)
{
    std::vector<std::vector<size_t>> byDevice = TagsByDevice(layout);
    // At least 1, or nStart would never advance and the loop below would not end. With batches of
    // 2, a device holding tags 0, 1, 2 and another holding tag 3 give the order 0, 1, 3, 2; a
    // device that has run out adds nothing to later rounds.
    size_t nBatch = size_t(std::max(1, nMaxReads));
    std::vector<size_t> order;
    for (size_t nStart = 0; order.size() < layout.tags.size(); nStart += nBatch)
        for (const std::vector<size_t>& tags : byDevice)
            for (size_t k = nStart; k < std::min(tags.size(), nStart + nBatch); ++k)
                order.push_back(tags[k]);
    return order;
}

BoundFigures DesignBound(CSimChild& sim, const RigSpec& layout, int nDelayMs, int nMaxReads)
{
    BoundFigures b;
    std::vector<std::vector<size_t>> byDevice = TagsByDevice(layout);
    // A port's pass starts at the delay and grows by the round trips of its devices, which are
    // served one after another, while the ports' rates add up. With a delay of 1 ms and two
    // devices of 2 ms and 100 values each, a port gives 200 * 1000 / 5 = 40000 values per second.
    std::vector<double> passMs(layout.ports.size(), double(nDelayMs));
    std::vector<double> passValues(layout.ports.size(), 0);
    CAmsProbe probe(sim.Port());
    for (size_t d = 0; d < layout.devices.size(); ++d) {
        uint16_t wAmsPort = layout.devices[d].wAmsPort;
        // Only a device's first batch is timed; it stands for the later ones when the device has
        // more tags than one batch holds.
        size_t nBatch = std::min(byDevice[d].size(), size_t(std::max(1, nMaxReads)));
        std::vector<SumItem> items;
        double dValues = 0;
        for (size_t k = 0; k < nBatch; ++k) {
            const TagSpec& tag = layout.tags[byDevice[d][k]];
            items.push_back(Locate(sim, wAmsPort, tag));
            dValues += CRig::ValuesOf(tag.eKind);
        }
        double dRoundTrips = 0;
        size_t nAt = 0;
        // The cuts add up to items.size(), so nAt steps through the items without gap or overlap.
        for (size_t nCount : SumReadCuts(items)) {
            std::vector<SumItem> cut(items.begin() + std::ptrdiff_t(nAt), items.begin() + std::ptrdiff_t(nAt + nCount));
            dRoundTrips += probe.SumReadRoundTripMs(kNetId, wAmsPort, cut, kProbeRepeats);
            nAt += nCount;
        }
        b.roundTripsMs.push_back(dRoundTrips);
        passMs[size_t(layout.devices[d].nPort)] += dRoundTrips;
        passValues[size_t(layout.devices[d].nPort)] += dValues;
    }
    for (size_t p = 0; p < layout.ports.size(); ++p)
        b.dValuesPerSecond += passValues[p] * 1000.0 / passMs[p];
    return b;
}

PassAnatomy MeasurePassAnatomy(int nSamples)
{
    PassAnatomy a;
    std::vector<double> pauses, handOffs;
    plat::CPause pause;
    for (int n = 0; n < nSamples; ++n) {
        Clock::time_point t0 = Clock::now();
        pause.Wait(1000);
        pauses.push_back(MsSince(t0) * 1000.0);
    }
    plat::ManualResetEvent event;
    std::atomic<int64_t> nsSet{0};
    for (int n = 0; n < nSamples; ++n) {
        // Must come before the setter starts: a set event left from the last sample would end the
        // wait at once, and a later reset could wipe out the new signal and leave the wait without
        // end.
        event.Reset();
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // the waiter is asleep by then
            // Stamped before Set, so the hand-off includes the cost of signalling as well as the
            // waiter's wake-up.
            nsSet.store(MonotonicNs());
            event.Set();
        });
        event.Wait(plat::ManualResetEvent::kInfinite);
        handOffs.push_back(double(MonotonicNs() - nsSet.load()) / 1000.0);
        // The setter holds references to the event and nsSet, so it must be finished before the
        // next sample resets the event or the function returns.
        setter.join();
    }
    a.dPauseP50Us = Percentile(pauses, 0.5);
    a.dPauseP99Us = Percentile(pauses, 0.99);
    a.dHandOffP50Us = Percentile(handOffs, 0.5);
    a.dHandOffP99Us = Percentile(handOffs, 0.99);
    return a;
}

} // namespace adsbench
