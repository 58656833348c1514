// pass_bench: how long one pass of the connection thread takes at Delay 20 and at Delay 1 on this
// system (the Windows build runs it under Wine in `make windows`). One read is kept queued against
// plcsim in-process: each answer is handed to the driver again at once, so the time between two
// answers is one pass (its work and its pause). Prints the median and the 90th percentile over
// 100 passes per Delay: figures, not a test.
// Usage: pass_bench [--passes N]
#include "bench/BenchTiming.h"
#include "host/Engine.h"
#include "host/TestHooks.h"
#include "platform/Event.h"
#include "platform/Listener.h"
#include "platform/Pause.h"
#include "platform/Socket.h"
#include "platform/Process.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tools/plcsim/PlcSim.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kServer = "IOSERVER";
constexpr const char* kNetId = "5.1.2.3.1.1";
constexpr uint16_t kAmsPort = 851;
constexpr int kWarmPasses = 10;

struct PassFigures {
    double dMedianMs = -1, dP90Ms = -1;
    std::string strError;
};

double Percentile(std::vector<double> v, double dFraction)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[std::min(v.size() - 1, size_t(dFraction * double(v.size())))];
}

bool WriteProject(const fs::path& folder, uint16_t wRouterPort, int nDelay, std::string& strError)
{
    mkproject::ProjectDescription desc;
    desc.server = kServer;
    desc.ports.push_back({"PORT1", kServer, std::string("AMS") + kNetId, "", "BOARD1"});
    desc.devices.push_back({"PLC1", kServer, "PORT1", "ADS", 1, kAmsPort});
    desc.tags.push_back({"T0", "PLC1", "MAIN.Counter", "LONG", "0x10"});
    desc.ini.push_back({"ADS",
                        {{"DriverType", "TCP"}, {"IgnoreStartupErrors", "1"}, {"LocalAmsAddress", "10.0.0.9.1.1:32905"},
                         {std::string("AMS") + kNetId, "127.0.0.1:" + std::to_string(wRouterPort)},
                         {"Delay", std::to_string(nDelay)}}});
    return mkproject::WriteProject(desc, folder.string(), strError);
}

PassFigures MeasurePasses(const fs::path& folder, uint16_t wRouterPort, int nDelay, int nPasses)
{
    PassFigures f;
    if (!WriteProject(folder, wRouterPort, nDelay, f.strError))
        return f;
    host::CEngine engine;
    engine.SetSettingsFile((folder / "Varnek.INI").string());
    if (!engine.LoadAndStart("ADS", f.strError))
        return f;
    engine.InitBoards(kServer, {{kServer, "BOARD1", "ADS"}}, {{kServer, "PORT1", "BOARD1"}});
    host::OpenedPort port = engine.OpenPort("PORT1", 1);
    DCB* pInit = engine.InitUnit(port.pDcb->Channel, {kServer, "PLC1", 1, std::to_string(kAmsPort)}, 60000);
    if (!engine.IsAnswered(pInit) || pInit->DriverError != 0) {
        f.strError = "InitUnit failed";
        return f;
    }
    host::TagRequest read;
    read.nChannel = port.pDcb->Channel;
    read.nUnit = pInit->Unit;
    read.nRawType = 4;
    read.nBitWidth = 32;
    read.dwUnitType = 0x34000000;
    read.dwUnitAddress = 0x10;
    read.nDataLength = 4;
    DCB* pRead = engine.NewTagDcb(kCmdRead, read);
    std::vector<double> passes;
    bench::Clock::time_point tPrevious{};
    for (int n = 0; n < kWarmPasses + nPasses; ++n) {
        engine.Submit(pRead);
        if (!engine.WaitAnswer(pRead, 5000) || pRead->DriverError != 0) {
            f.strError = "the read was not answered good";
            break;
        }
        bench::Clock::time_point tNow = bench::Clock::now();
        if (n >= kWarmPasses)
            passes.push_back(bench::MsBetween(tPrevious, tNow));
        tPrevious = tNow;
    }
    engine.CloseChannel(port.pDcb->Channel);
    engine.Shutdown();
    if (!engine.Breaches().empty())
        f.strError = "ledger: " + engine.Breaches();
    f.dMedianMs = bench::Median(passes);
    f.dP90Ms = Percentile(passes, 0.9);
    return f;
}

// How each side of a round trip reads a frame: in one receive; in three (the 6-byte AMS/TCP
// header, the 32-byte AMS header, the rest); or in those three parts through a buffered receive,
// as the driver and plcsim read a frame.
enum class Reading { Whole, InParts, InPartsBuffered };

// A request's round trip on loopback between two threads of this process, 64 bytes each way: what
// the system's sockets cost a request and its answer, without the driver and plcsim.
double LoopbackRoundTripMs(int nSamples, Reading eReading)
{
    plat::UniqueSocket listener(plat::SocketListen("127.0.0.1", 0, 1));
    uint32_t dwAddr = 0;
    uint16_t wPort = 0;
    if (!listener || !plat::SocketLocalEndpoint(listener.Get(), dwAddr, wPort))
        return -1;
    plat::UniqueSocket client(plat::SocketOpenTcp());
    if (!client || !plat::SocketConnect(client.Get(), dwAddr, wPort))
        return -1;
    plat::UniqueSocket server(plat::SocketAccept(listener.Get()));
    constexpr size_t kParts[] = {6, 32, 26};
    auto receive = [eReading, &kParts](plat::SocketHandle s, plat::CBufferedReceiver& buffered, uint8_t* p) {
        if (eReading == Reading::Whole)
            return plat::SocketRecvAll(s, p, 64);
        for (size_t n : kParts) {
            if (!(eReading == Reading::InParts ? plat::SocketRecvAll(s, p, n) : buffered.RecvAll(p, n)))
                return false;
            p += n;
        }
        return true;
    };
    std::thread echo([&] {
        uint8_t ab[64];
        plat::CBufferedReceiver buffered(server.Get());
        while (receive(server.Get(), buffered, ab) && plat::SocketSendAll(server.Get(), ab, sizeof ab)) {}
    });
    std::vector<double> trips;
    uint8_t ab[64] = {};
    plat::CBufferedReceiver buffered(client.Get());
    for (int n = 0; n < nSamples; ++n) {
        bench::Clock::time_point t0 = bench::Clock::now();
        if (!plat::SocketSendAll(client.Get(), ab, sizeof ab) || !receive(client.Get(), buffered, ab))
            break;
        trips.push_back(bench::MsSince(t0));
    }
    plat::SocketShutdown(client.Get());
    echo.join();
    return trips.empty() ? -1 : bench::Median(trips);
}

// Where a pass's time goes beside the work: the pause's own overshoot (at 1 and at 20 ms), the
// hand-off of an answer between threads (the receive thread sets an event the connection thread
// waits on), and a round trip of the system's sockets.
void PrintAnatomy(int nSamples)
{
    plat::CPause pause;
    auto measurePauses = [&](uint32_t dwUs, int nCount) {
        std::vector<double> v;
        for (int n = 0; n < nCount; ++n) {
            bench::Clock::time_point t0 = bench::Clock::now();
            pause.Wait(dwUs);
            v.push_back(bench::MsSince(t0));
        }
        return v;
    };
    std::vector<double> longPauses = measurePauses(20000, std::max(1, nSamples / 4));
    std::vector<double> pauses = measurePauses(1000, nSamples), handOffs;
    plat::ManualResetEvent event;
    std::atomic<int64_t> nSetAt{0};
    for (int n = 0; n < nSamples; ++n) {
        event.Reset();
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(300)); // the waiter is asleep by then
            nSetAt.store(bench::Clock::now().time_since_epoch().count());
            event.Set();
        });
        event.Wait(plat::ManualResetEvent::kInfinite);
        auto nNow = bench::Clock::now().time_since_epoch().count();
        handOffs.push_back(double(std::chrono::duration_cast<std::chrono::microseconds>(
                                      bench::Clock::duration(nNow - nSetAt.load())).count()) / 1000.0);
        setter.join();
    }
    std::printf("  a pause of 1 ms lasts %.2f ms (median), %.2f ms (p90); an event's hand-off between threads %.3f ms"
                " (median), %.3f ms (p90)\n",
                bench::Median(pauses), Percentile(pauses, 0.9), bench::Median(handOffs), Percentile(handOffs, 0.9));
    std::printf("  a pause of 20 ms lasts %.2f ms (median), %.2f ms (p90)\n", bench::Median(longPauses),
                Percentile(longPauses, 0.9));
    std::printf("  a loopback TCP round trip between two threads (median): %.3f ms received whole, %.3f ms with each side"
                " receiving a frame's three parts in three receives, %.3f ms through a buffered receive (as the driver"
                " and plcsim read)\n",
                LoopbackRoundTripMs(nSamples, Reading::Whole), LoopbackRoundTripMs(nSamples, Reading::InParts),
                LoopbackRoundTripMs(nSamples, Reading::InPartsBuffered));
}

} // namespace

int main(int argc, char** argv)
{
    int nPasses = 100;
    if (argc == 3 && std::string(argv[1]) == "--passes")
        nPasses = std::max(1, std::atoi(argv[2]));
    else if (argc != 1) {
        std::printf("usage: pass_bench [--passes N]\n");
        return 2;
    }
    plcsim::SimConfig sim;
    sim.strNetId = kNetId;
    sim.runtimes.push_back({kAmsPort, "PROGRAM MAIN VAR Counter : DINT := 7; END_VAR END_PROGRAM\n", "pass.st"});
    std::string strError;
    std::unique_ptr<plcsim::PlcSim> plc = plcsim::PlcSim::Start(sim, strError);
    if (!plc) {
        std::printf("pass_bench: the PLC simulator did not start: %s\n", strError.c_str());
        return 1;
    }
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec) / ("ads-passbench-" + std::to_string(plat::ProcessId()));
    fs::create_directories(folder, ec);
    plat::CPause probe;
    std::printf("pass_bench: %d passes per Delay; the pause's timer is %s\n", nPasses,
                probe.HighResolution() ? "of high resolution" : "the system timer's (no high-resolution timer)");
    bool bOk = true;
    for (int nDelay : {20, 1}) {
        PassFigures f = MeasurePasses(folder / ("delay" + std::to_string(nDelay)), plc->Port(), nDelay, nPasses);
        if (!f.strError.empty()) {
            std::printf("  Delay %2d: %s\n", nDelay, f.strError.c_str());
            bOk = false;
            continue;
        }
        std::printf("  Delay %2d: a pass takes %.2f ms (median), %.2f ms (p90)\n", nDelay, f.dMedianMs, f.dP90Ms);
    }
    PrintAnatomy(nPasses);
    fs::remove_all(folder, ec);
    return bOk ? 0 : 1;
}
