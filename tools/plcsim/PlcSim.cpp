// The router: accepts connections, reads AMS/TCP frames, hands each request to its runtime and
// sends the answer, bent by whatever faults are set.
#include "tools/plcsim/PlcSim.h"
#include "tools/plcsim/Bytes.h"
#include "tools/plcsim/Runtime.h"
#include "tools/plcsim/Values.h"

#include "platform/Listener.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

namespace plcsim {
namespace {

// The length field of the AMS/TCP header sits at offset 2, after two bytes left zero in the frames
// built here, which is why the code loads and stores it at data() + 2.
constexpr size_t kTcpHeaderSize = 6;
constexpr size_t kAmsHeaderSize = 32;
// Counts the data behind the AMS header, so the largest length field that Serve accepts is 1048576
// + 32 = 1048608.
constexpr uint32_t kMaxRequestData = 1u << 20; // a longer frame closes the connection
constexpr uint16_t kStateRequest = 0x0004;
constexpr uint16_t kStateResponse = 0x0005;
constexpr uint16_t kStateResponseBit = 0x0001;
constexpr uint32_t kGroupSumRead = 0xF080, kGroupSumReadWrite = 0xF082;

using NetIdBytes = std::array<uint8_t, 6>;

// Accepts exactly six numbers of 0 to 255. On failure netId may already be partly overwritten:
// "1.2.3.4.5.300" stores five bytes before it is refused.
bool ParseNetId(const std::string& str, NetIdBytes& netId)
{
    unsigned a[6];
    char cEnd;
    // The trailing %c catches leftovers: "1.2.3.4.5.6" converts six fields, "1.2.3.4.5.6x" seven
    // and "1.2.3.4.5" five, so only a result of 6 is a whole Net Id.
    if (std::sscanf(str.c_str(), "%u.%u.%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5],
                    &cEnd) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (a[i] > 255)
            return false;
        netId[i] = static_cast<uint8_t>(a[i]);
    }
    return true;
}

// The AMS header fields at their offsets.
enum : size_t {
    kTargetNetId = 0, kTargetPort = 6, kSourceNetId = 8, kSourcePort = 14, kCommand = 16,
    kStateFlags = 18, kDataLength = 20, kErrorCode = 24, kInvokeId = 28,
};

// The answer frame: the request's target becomes the source and its source the target.
std::vector<uint8_t> BuildAnswerFrame(const uint8_t* pRequestHeader, uint32_t dwAmsError,
                                      const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> frame(kTcpHeaderSize + kAmsHeaderSize + data.size(), 0);
    // The length leaves out the 6 bytes of the AMS/TCP header itself: an answer with 4 data bytes
    // says 36 and is 42 bytes long.
    StoreU32(frame.data() + 2, static_cast<uint32_t>(kAmsHeaderSize + data.size()));
    uint8_t* h = frame.data() + kTcpHeaderSize;
    // Eight bytes take the Net Id (6) and the port (2) that follows it in one copy; this relies on
    // the two being adjacent in the header.
    std::memcpy(h + kTargetNetId, pRequestHeader + kSourceNetId, 8);
    std::memcpy(h + kSourceNetId, pRequestHeader + kTargetNetId, 8);
    std::memcpy(h + kCommand, pRequestHeader + kCommand, 2);
    StoreU16(h + kStateFlags, kStateResponse);
    StoreU32(h + kDataLength, static_cast<uint32_t>(data.size()));
    StoreU32(h + kErrorCode, dwAmsError);
    // The invoke id goes back unchanged, because the client uses it to pair the answer with its
    // request.
    std::memcpy(h + kInvokeId, pRequestHeader + kInvokeId, 4);
    if (!data.empty())
        std::memcpy(h + kAmsHeaderSize, data.data(), data.size());
    return frame;
}

// A copy of the answer that the client must not take for it.
std::vector<uint8_t> UnrelatedCopy(std::vector<uint8_t> frame, FaultKind eKind)
{
    // Only the AMS/TCP length grows, while the AMS data length keeps its value. For 4 data bytes
    // the frame then says 40 outside and 4 inside. The extra bytes are really sent, so the stream
    // still reaches the next frame at the right place.
    constexpr size_t kExtraBytes = 4; // OtherLengths
    uint8_t* h = frame.data() + kTcpHeaderSize;
    switch (eKind) {
    // The result differs from the real id for every input: 5 becomes 6, 0x7FFF wraps to 0 and
    // 0x8000 becomes 1.
    case FaultKind::OtherInvokeId: StoreU32(h + kInvokeId, (LoadU32(h + kInvokeId) + 1) & 0x7FFF); break;
    case FaultKind::OtherSource: StoreU16(h + kSourcePort, LoadU16(h + kSourcePort) + 1u); break;
    case FaultKind::OtherLengths:
        StoreU32(frame.data() + 2, LoadU32(frame.data() + 2) + kExtraBytes);
        // The insertion may move the buffer, so h must not be used after this line.
        frame.insert(frame.end(), kExtraBytes, 0xEE);
        break;
    // PlanAnswer sends only OtherFlags here. The copy then carries request flags, without the
    // response bit.
    default: StoreU16(h + kStateFlags, kStateRequest); break;
    }
    return frame;
}

// Changes both length fields to fit the claim but neither adds nor removes data, so the frame on
// the wire is longer or shorter than it says.
void ClaimDataLength(std::vector<uint8_t>& frame, uint32_t dwDataLength)
{
    // Adding the header size to a claim near the top of the range would wrap: 0xFFFFFFFF + 32
    // would be stored as 31, a tiny frame. Such claims are held at the largest value instead.
    StoreU32(frame.data() + 2, dwDataLength > UINT32_MAX - kAmsHeaderSize
                                 ? UINT32_MAX
                                 : static_cast<uint32_t>(kAmsHeaderSize + dwDataLength));
    StoreU32(frame.data() + kTcpHeaderSize + kDataLength, dwDataLength);
}

// Noise in a well-formed envelope: the AMS/TCP length and, when there is an AMS header, its data
// length are right, so that a client takes the frame whole and must refuse it by its fields.
std::vector<uint8_t> JunkFrame(uint32_t nBytes)
{
    // Shared by all simulators in the process, each with its own mutex, hence atomic. Every call
    // moves it on, so successive junk frames start from different states.
    static std::atomic<uint32_t> s_dwSeed{0x9E3779B9u};
    std::vector<uint8_t> frame(kTcpHeaderSize + nBytes);
    StoreU32(frame.data() + 2, nBytes);
    uint32_t dwState = s_dwSeed.fetch_add(0x6D2B79F5u);
    for (size_t i = kTcpHeaderSize; i < frame.size(); ++i) {
        dwState = dwState * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a linear congruential generator repeat
        // after very short periods.
        frame[i] = static_cast<uint8_t>(dwState >> 24);
    }
    // For 40 bytes the outer length is 40 and the data length 8. Below 32 bytes there is no whole
    // AMS header, and everything after the length stays noise.
    if (nBytes >= kAmsHeaderSize) StoreU32(frame.data() + kTcpHeaderSize + kDataLength, nBytes - kAmsHeaderSize);
    return frame;
}

// Sends nothing behind the 6 header bytes, whatever dwLength promises. With a length above zero,
// the client counts the bytes of the next frame as part of this one.
std::vector<uint8_t> ShortTcpHeader(uint32_t dwLength)
{
    std::vector<uint8_t> frame(kTcpHeaderSize, 0);
    StoreU32(frame.data() + 2, dwLength);
    return frame;
}

// Identifies a kind of request, and is the map key for the counts and arrival times. dwIndexGroup
// is 0 for requests that carry no group, so a match on group 0 takes those as well.
struct RequestKey {
    uint16_t wAmsPort, wCommand;
    uint32_t dwIndexGroup;
    bool Matches(const RequestMatch& m) const
    {
        // A field left unset in the match accepts any value, so an empty match takes every
        // request.
        return (!m.wAmsPort || *m.wAmsPort == wAmsPort) && (!m.wCommand || *m.wCommand == wCommand) &&
               (!m.dwIndexGroup || *m.dwIndexGroup == dwIndexGroup);
    }
    // The tuple holds references to the members, so it must not outlive the key; operator< uses it
    // only within one expression.
    auto Tie() const { return std::tie(wAmsPort, wCommand, dwIndexGroup); }
    bool operator<(const RequestKey& o) const { return Tie() < o.Tie(); }
};

// What to do for one request, decided under the lock and carried out without it.
struct Plan {
    // bClose wins over the rest: Serve leaves before Carry, so not even the delay is waited out.
    // bDrop keeps the connection open without an answer, unless bCloseAfter is set too.
    bool bClose = false, bDrop = false, bCloseAfter = false;
    uint32_t dwDelayMs = 0;
    std::vector<std::vector<uint8_t>> frames;   // the unrelated ones first, the answer last
    uint32_t nChunkBytes = 0, dwChunkPauseMs = 0; // trickle when nChunkBytes > 0
    uint32_t dwChatterEveryMs = 0, nChatterFrames = 0; // chatter instead of frames when nChatterFrames > 0
};

// Whether a sum command (read-write data: group, count, read length, write length, items) holds an
// item of index group dwGroup.
bool SumHoldsGroup(const std::vector<uint8_t>& data, uint32_t dwGroup)
{
    if (data.size() < 16)
        return false;
    // A read-write item has four 32-bit fields (group, offset, read length, write length), items
    // of the other sum commands three. Both begin with the group.
    const size_t nStride = LoadU32(data.data()) == kGroupSumReadWrite ? 16 : 12;
    const size_t nItems = LoadU32(data.data() + 4);
    // The item count comes from the client, so the size of the data bounds the loop as well: 40
    // bytes hold two 12-byte items, even if the count says 1000.
    for (size_t i = 0; i < nItems && 16 + nStride * (i + 1) <= data.size(); ++i)
        if (LoadU32(data.data() + 16 + nStride * i) == dwGroup)
            return true;
    return false;
}

// A program change to make right after the nLeft-th request that its match takes.
struct ScheduledChange {
    // The match chooses the requests to count and wAmsPort the runtime to change; the two may name
    // different ports.
    RequestMatch match;
    uint64_t nLeft = 1;
    uint16_t wAmsPort = 0;
    ProgramChange change;
};

// Lives in a std::list because its thread keeps a reference to it, which must survive additions
// and removals of other connections.
struct Connection {
    plat::SocketHandle fd = plat::kNoSocket;
    bool bDone = false;
    std::thread thread;
};

} // namespace

// One thread accepts, one may count up a variable, and each connection has its own. The mutex
// guards what they share; accepting, receiving and sending run without it, so a slow client
// doesn't hold up the others. config, netId and wPort are set in Init before any thread starts and
// only read afterwards, so they need no lock.
struct PlcSim::Impl {
    SimConfig config;
    NetIdBytes netId{};
    uint16_t wPort = 0;

    mutable std::mutex mutex;
    // One condition variable serves waiters with different conditions, so changes are announced
    // with notify_all and each waiter checks its own condition again.
    mutable std::condition_variable cv;  // counts, listening state, stop
    std::map<uint16_t, Runtime> runtimes;
    std::list<Fault> faults;
    std::list<ScheduledChange> scheduled;
    std::map<RequestKey, uint64_t> counts;
    std::map<RequestKey, std::chrono::steady_clock::time_point> lastArrivals;
    RefuseMode eRefuse = RefuseMode::Accept;
    std::unique_ptr<plat::CListener> listener; // none while not listening
    bool bStopping = false;
    uint64_t nAccepted = 0;
    std::list<Connection> connections;
    std::thread acceptThread, counterThread;

    bool Init(const SimConfig& cfg, std::string& strError);
    void AcceptLoop();
    void Serve(Connection& conn);
    Plan Handle(plat::SocketHandle fdFrom, const uint8_t* pHeader, const std::vector<uint8_t>& data);
    Plan PlanAnswer(const RequestKey& key, const uint8_t* pHeader, const std::vector<uint8_t>& data);
    void MakeScheduledChanges(const RequestKey& key, plat::SocketHandle fdFrom, Plan& plan);
    bool Change(uint16_t wAmsPort, const ProgramChange& change, plat::SocketHandle fdSpared,
                std::string& strError);
    std::vector<uint8_t> AnswerData(const uint8_t* pHeader, const std::vector<uint8_t>& data,
                                    const std::vector<Fault>& applied, uint32_t& dwAmsError);
    bool Listen(uint16_t wPort, std::string& strError);
    bool Carry(plat::SocketHandle fd, const Plan& plan);
    bool SleepUnlessStopping(uint32_t dwMs);
    void CountUp();
    void ReapDone();
    Runtime* Find(uint16_t wAmsPort);
    uint64_t CountOf(const RequestMatch& match) const; // with the lock held
};

// Runs before any thread exists and therefore takes no lock. On failure strError says why, and
// Start throws the half-filled object away.
bool PlcSim::Impl::Init(const SimConfig& cfg, std::string& strError)
{
    config = cfg;
    if (!ParseNetId(cfg.strNetId, netId)) {
        strError = "not an AMS Net Id: " + cfg.strNetId;
        return false;
    }
    if (cfg.runtimes.empty()) {
        strError = "no runtime given";
        return false;
    }
    for (const RuntimeConfig& rc : cfg.runtimes) {
        // Without this check operator[] below would return the runtime already loaded for that
        // port and load a second program into it.
        if (runtimes.count(rc.wAmsPort)) {
            strError = "AMS port " + std::to_string(rc.wAmsPort) + " given twice";
            return false;
        }
        if (!runtimes[rc.wAmsPort].Load(rc, strError))
            return false;
    }
    if (!Listen(cfg.wListenPort, strError))
        return false;
    // The port is asked of the listener rather than taken from the config. AcceptLoop opens this
    // same port again after a NotListening phase, so clients find the simulator where it was.
    wPort = listener->Port();
    return true;
}

// The new listener replaces the old one only once it listens; on failure the member stays as it
// was.
bool PlcSim::Impl::Listen(uint16_t wOnPort, std::string& strError)
{
    auto next = std::make_unique<plat::CListener>();
    if (!next->Listen(config.strListenAddress, wOnPort, 16, strError))
        return false;
    listener = std::move(next);
    return true;
}

// Holds the lock except while waiting and inside Accept. It alone creates and drops the listener
// while the simulator runs; SetRefuse and Stop merely stop it, so that a blocked Accept returns
// and this loop sees the new state.
void PlcSim::Impl::AcceptLoop()
{
    std::unique_lock lock(mutex);
    while (!bStopping) {
        if (eRefuse == RefuseMode::NotListening || !listener) {
            if (eRefuse == RefuseMode::NotListening) {
                listener.reset();
                // SetRefuse waits for the listener to be gone; this wakes it.
                cv.notify_all();
                cv.wait(lock, [&] { return bStopping || eRefuse != RefuseMode::NotListening; });
                continue;
            }
            std::string strError;
            if (!Listen(wPort, strError)) {
                // The port may not be free yet, so the attempt is repeated every 50 ms. The wait
                // releases the lock, and a stop or a new mode ends it early.
                cv.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
            // Tells a waiting SetRefuse that connections are possible again.
            cv.notify_all();
        }
        plat::CListener* pListener = listener.get(); // only this thread replaces it
        lock.unlock();
        plat::SocketHandle fd = pListener->Accept();
        lock.lock();
        if (fd == plat::kNoSocket) {
            // Accept also fails when the listener was stopped on purpose; then the loop goes on at
            // once. Any other failure waits briefly, as the loop would otherwise spin.
            if (!bStopping && eRefuse != RefuseMode::NotListening) // out of descriptors: breathe
                cv.wait_for(lock, std::chrono::milliseconds(10));
            continue;
        }
        ++nAccepted;
        // Finished threads are joined at each new connection, so the list doesn't grow over the
        // whole run.
        ReapDone();
        // The state is tested again because it may have changed while Accept ran without the lock.
        // A refused connection has already been counted in nAccepted.
        if (bStopping || eRefuse != RefuseMode::Accept) {
            plat::SocketClose(fd);
            continue;
        }
        Connection& conn = connections.emplace_back();
        conn.fd = fd;
        // The socket is stored before the thread starts, since Serve reads it without the lock.
        // The lock is still held here, so conn.thread is set before Serve can report itself done.
        conn.thread = std::thread([this, &conn] { Serve(conn); });
    }
}

void PlcSim::Impl::ReapDone()
{
    // Needs the lock. Serve sets bDone as its last step under the same lock, so a thread seen as
    // done no longer needs it and the join can't deadlock.
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->bDone) {
            it->thread.join(); // it has finished: only its last return is left
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

// Handles one request at a time: the next frame is read only after Carry has finished, so a delay
// holds back later requests of this connection but not of others.
void PlcSim::Impl::Serve(Connection& conn)
{
    const plat::SocketHandle fd = conn.fd;
    plat::CBufferedReceiver received(fd);
    std::vector<uint8_t> header(kTcpHeaderSize + kAmsHeaderSize);
    for (;;) {
        if (!received.RecvAll(header.data(), kTcpHeaderSize))
            break;
        uint32_t dwLength = LoadU32(header.data() + 2);
        // The lower bound is tested first because the subtraction is unsigned: a length of 10
        // would otherwise give 4294967274 bytes of data.
        if (dwLength < kAmsHeaderSize || dwLength - kAmsHeaderSize > kMaxRequestData)
            break; // not a client we can talk to
        const uint8_t* h = header.data() + kTcpHeaderSize;
        if (!received.RecvAll(header.data() + kTcpHeaderSize, kAmsHeaderSize))
            break;
        std::vector<uint8_t> data(dwLength - kAmsHeaderSize);
        if (!received.RecvAll(data.data(), data.size()))
            break;
        // Tested only after the data has been read, so that skipping the frame leaves the stream
        // at the start of the next one.
        if (LoadU16(h + kStateFlags) & kStateResponseBit)
            continue; // an answer is no request
        Plan plan = Handle(fd, h, data);
        if (plan.bClose || !Carry(fd, plan) || plan.bCloseAfter)
            break;
    }
    // Other threads shut down conn.fd under this lock. Closing and clearing it in the same locked
    // step keeps them from reaching a socket number that the system has since given to another
    // connection.
    std::lock_guard lock(mutex);
    plat::SocketClose(conn.fd);
    conn.fd = plat::kNoSocket;
    conn.bDone = true;
}

Plan PlcSim::Impl::Handle(plat::SocketHandle fdFrom, const uint8_t* h, const std::vector<uint8_t>& data)
{
    uint16_t wCommand = LoadU16(h + kCommand);
    // Read, Write and ReadWrite begin with the index group; the other commands have none, so their
    // key gets 0.
    bool bIndexed = (wCommand == 2 || wCommand == 3 || wCommand == 9) && data.size() >= 4;
    RequestKey key{LoadU16(h + kTargetPort), wCommand, bIndexed ? LoadU32(data.data()) : 0};
    // Taken before the lock, so that waiting for other threads doesn't make the arrival look
    // later.
    const std::chrono::steady_clock::time_point tArrived = std::chrono::steady_clock::now();

    std::lock_guard lock(mutex);
    ++counts[key];
    lastArrivals[key] = tArrived;
    // Waiters can go on only once this method releases the lock. WaitForRequests therefore returns
    // after the answer is planned and scheduled changes are made, though perhaps before the answer
    // is sent.
    cv.notify_all();
    Plan plan = PlanAnswer(key, h, data);
    // Comes after the planning, so the request that triggers a change is still answered by the old
    // program.
    MakeScheduledChanges(key, fdFrom, plan);
    return plan;
}

// Which faults apply (counting them down) and what goes out; with the lock held.
Plan PlcSim::Impl::PlanAnswer(const RequestKey& key, const uint8_t* h, const std::vector<uint8_t>& data)
{
    bool bSum = key.wCommand == 9 && key.dwIndexGroup >= kGroupSumRead && key.dwIndexGroup <= kGroupSumReadWrite;
    // Decides before the countdown, so a sum fault isn't used up by requests it can't affect.
    auto applies = [&](const Fault& fault) {
        if (!key.Matches(fault.match))
            return false;
        if (fault.eKind == FaultKind::FailSumItem)
            return bSum;
        if (fault.eKind == FaultKind::FailSumGroup)
            return bSum && SumHoldsGroup(data, fault.dwItemGroup);
        return true;
    };
    std::vector<Fault> applied;
    for (auto it = faults.begin(); it != faults.end();) {
        if (applies(*it)) {
            // All matching faults apply together, not just the first. The copy is needed because
            // the original may be erased below.
            applied.push_back(*it);
            // A count of 2 goes to 1 at the first matching request and to 0 at the second, which
            // still gets the fault and removes it. A count not above zero is left alone, so that
            // fault stays until ClearFaults.
            if (it->nCount > 0 && --it->nCount == 0) {
                it = faults.erase(it);
                continue;
            }
        }
        ++it;
    }
    Plan plan;
    std::vector<std::vector<uint8_t>> unrelated;
    for (const Fault& fault : applied) {
        switch (fault.eKind) {
        case FaultKind::Close: plan.bClose = true; break;
        case FaultKind::Drop: plan.bDrop = true; break;
        case FaultKind::CloseAfterAnswer: plan.bCloseAfter = true; break;
        // Delays add up, 100 and 250 ms giving 350, whereas a later Trickle replaces an earlier
        // one.
        case FaultKind::Delay: plan.dwDelayMs += fault.dwDelayMs; break;
        case FaultKind::Trickle:
            // Zero chunk bytes means no trickling to Carry, so a Trickle fault uses at least 1.
            plan.nChunkBytes = std::max(1u, fault.nChunkBytes);
            plan.dwChunkPauseMs = fault.dwChunkPauseMs;
            break;
        default: break;
        }
    }
    // Returns before the runtime is asked, so a dropped or closed write changes no variable.
    if (plan.bClose || plan.bDrop)
        return plan;
    uint32_t dwAmsError = 0;
    std::vector<uint8_t> answerData = AnswerData(h, data, applied, dwAmsError);
    std::vector<uint8_t> answer = BuildAnswerFrame(h, dwAmsError, answerData);
    for (const Fault& fault : applied) {
        // These copies are made before the loop below can alter the answer, so they carry the true
        // data length even when LyingLength applies too.
        if (fault.eKind == FaultKind::OtherInvokeId || fault.eKind == FaultKind::OtherSource ||
            fault.eKind == FaultKind::OtherFlags || fault.eKind == FaultKind::OtherLengths)
            plan.frames.push_back(UnrelatedCopy(answer, fault.eKind));
        else if (fault.eKind == FaultKind::ShortHeader)
            plan.frames.push_back(ShortTcpHeader(fault.dwHeaderLength));
        else if (fault.eKind == FaultKind::Junk)
            plan.frames.push_back(JunkFrame(fault.nJunkBytes));
    }
    for (const Fault& fault : applied) {
        if (fault.eKind == FaultKind::LyingLength)
            ClaimDataLength(answer, fault.dwDataLength);
        if (fault.eKind == FaultKind::Chatter) {
            plan.dwChatterEveryMs = fault.dwChatterEveryMs;
            plan.nChatterFrames = std::max(1u, fault.nChatterFrames);
            // Replaces the frames gathered so far, and the real answer is never sent. The copies
            // carry a claimed length only if a LyingLength fault came earlier in the list.
            plan.frames = {UnrelatedCopy(answer, FaultKind::OtherInvokeId)};
            return plan;
        }
    }
    plan.frames.push_back(std::move(answer));
    return plan;
}

// The ADS data of the answer, and the AMS error a router puts in the header (unknown Net Id or
// AMS port).
std::vector<uint8_t> PlcSim::Impl::AnswerData(const uint8_t* h, const std::vector<uint8_t>& data,
                                              const std::vector<Fault>& applied,
                                              uint32_t& dwAmsError)
{
    uint16_t wCommand = LoadU16(h + kCommand);
    Runtime* pRuntime = Find(LoadU16(h + kTargetPort));
    // The Net Id is tested first, so a request wrong in both gets the machine error. Router errors
    // also come before any Error fault.
    dwAmsError = std::memcmp(h + kTargetNetId, netId.data(), 6) != 0 ? kErrTargetMachineNotFound
                 : !pRuntime                                        ? kErrTargetPortNotFound
                                                                    : uint32_t(0);
    if (dwAmsError)
        return ErrorAnswer(wCommand, dwAmsError);
    std::vector<ItemFailure> failures;
    for (const Fault& fault : applied) {
        // The first Error fault settles the answer. The runtime isn't called, so the request has
        // no effect on its variables.
        if (fault.eKind == FaultKind::Error)
            return ErrorAnswer(wCommand, fault.dwError);
        if (fault.eKind == FaultKind::FailSumItem)
            failures.push_back({fault.nItem, fault.dwError, std::nullopt});
        if (fault.eKind == FaultKind::FailSumGroup)
            failures.push_back({0, fault.dwError, fault.dwItemGroup});
    }
    return pRuntime->Answer(wCommand, data, failures);
}

// The changes whose request this was, made now that its answer is planned; with the lock held.
void PlcSim::Impl::MakeScheduledChanges(const RequestKey& key, plat::SocketHandle fdFrom, Plan& plan)
{
    for (auto it = scheduled.begin(); it != scheduled.end();) {
        // The count goes down only for requests that match: with nLeft at 3, two pass and the
        // third makes the change. It must start at 1 or more, or the decrement would wrap;
        // ChangeProgramAfter refuses 0.
        if (!key.Matches(it->match) || --it->nLeft > 0) {
            ++it;
            continue;
        }
        std::string strError; // the declarations were checked when it was scheduled
        // Change spares this connection so that its answer can still go out; bCloseAfter then
        // makes Serve close it.
        if (Change(it->wAmsPort, it->change, fdFrom, strError) && it->change.eKind == ChangeKind::Restart)
            plan.bCloseAfter = true;
        // The entry goes whether or not the change succeeded, so it is tried once only.
        it = scheduled.erase(it);
    }
}

// With the lock held. A restart closes every connection but fdSpared, which the caller closes
// after its answer.
bool PlcSim::Impl::Change(uint16_t wAmsPort, const ProgramChange& change, plat::SocketHandle fdSpared,
                          std::string& strError)
{
    Runtime* pRuntime = Find(wAmsPort);
    if (!pRuntime) {
        strError = "no runtime on AMS port " + std::to_string(wAmsPort);
        return false;
    }
    if (!pRuntime->Change(change, strError))
        return false;
    // Reached only when the runtime took the change; a refused restart leaves the connections
    // alone. The sockets are shut down rather than closed, because each Serve thread closes its
    // own when its receive fails.
    if (change.eKind == ChangeKind::Restart)
        for (Connection& conn : connections)
            if (conn.fd != fdSpared)
                plat::SocketShutdown(conn.fd);
    return true;
}

// Runs without the lock. False tells Serve to end the connection, after a failed send or when the
// simulator stops.
bool PlcSim::Impl::Carry(plat::SocketHandle fd, const Plan& plan)
{
    // The delay comes before the drop test, so a dropped request still holds the connection for
    // that time.
    if (!SleepUnlessStopping(plan.dwDelayMs))
        return false;
    if (plan.bDrop)
        return true;
    for (uint32_t n = 0; n < plan.nChatterFrames; ++n)
        if (!SleepUnlessStopping(plan.dwChatterEveryMs) ||
            !plat::SocketSendAll(fd, plan.frames[0].data(), plan.frames[0].size()))
            return false;
    if (plan.nChatterFrames > 0)
        return true;
    for (const std::vector<uint8_t>& frame : plan.frames) {
        if (plan.nChunkBytes == 0) {
            if (!plat::SocketSendAll(fd, frame.data(), frame.size()))
                return false;
            continue;
        }
        // With 16-byte chunks a 42-byte frame goes out as 16, 16 and 10 bytes with two pauses.
        // Chunks never span two frames, and there is no pause between frames.
        for (size_t n = 0; n < frame.size(); n += plan.nChunkBytes) {
            if (n > 0 && !SleepUnlessStopping(plan.dwChunkPauseMs))
                return false;
            if (!plat::SocketSendAll(fd, frame.data() + n, std::min<size_t>(plan.nChunkBytes, frame.size() - n)))
                return false;
        }
    }
    return true;
}

// Returns false once the simulator is stopping. Waiting releases the lock, and notifications for
// other reasons only test bStopping again, so they don't cut the sleep short.
bool PlcSim::Impl::SleepUnlessStopping(uint32_t dwMs)
{
    std::unique_lock lock(mutex);
    if (dwMs == 0) // a wait of no time would still cost a timed wait (a millisecond and more under Wine)
        return !bStopping;
    return !cv.wait_for(lock, std::chrono::milliseconds(dwMs), [&] { return bStopping; });
}

// Adds 1 to the counter variable of every runtime that has one of an integer type.
void PlcSim::Impl::CountUp()
{
    std::unique_lock lock(mutex);
    // Wakes at once on a stop. The lock is held during the counting, so no request reads a
    // half-carried value.
    while (!cv.wait_for(lock, std::chrono::milliseconds(config.dwCounterPeriodMs),
                        [&] { return bStopping; })) {
        for (auto& [wAmsPort, runtime] : runtimes) {
            Location at;
            // The name is resolved at every tick because a program change may have moved, removed
            // or retyped the variable.
            if (!runtime.Resolve(config.strCounterSymbol, at))
                continue;
            const Type& type = at.type->eKind == Type::Kind::Alias ? *at.type->element : *at.type;
            // The carry below works on plain little-endian integers; on floating-point or bit
            // values it wouldn't add 1.
            if (type.eKind != Type::Kind::Elementary || type.dwAdsType == kAdsReal32 ||
                type.dwAdsType == kAdsReal64 || type.dwAdsType == kAdsBit)
                continue;
            uint8_t* p = runtime.At(at.dwOffset);
            // Goes on to the next byte only when the current one wrapped to 0: FF 00 becomes 00
            // 01, and FF FF becomes 00 00.
            for (uint32_t i = 0; i < type.dwSize && ++p[i] == 0; ++i) {
            }
        }
    }
}

uint64_t PlcSim::Impl::CountOf(const RequestMatch& match) const
{
    uint64_t n = 0;
    for (const auto& [key, nCount] : counts)
        if (key.Matches(match))
            n += nCount;
    return n;
}

// The pointer stays valid without a copy: runtimes is filled only in Init, and map nodes don't
// move. What it points to still needs the lock.
Runtime* PlcSim::Impl::Find(uint16_t wAmsPort)
{
    auto it = runtimes.find(wAmsPort);
    return it == runtimes.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------

bool LoadDeclarationsFile(const std::string& strPath, RuntimeConfig& runtime, std::string& strError)
{
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream text;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
    // refused as well. The runtime config is changed only on success.
    if (!in || !(text << in.rdbuf())) {
        strError = "cannot read " + strPath;
        return false;
    }
    runtime.strDeclarations = text.str();
    runtime.strSourceName = strPath;
    return true;
}

std::unique_ptr<PlcSim> PlcSim::Start(const SimConfig& config, std::string& strError)
{
    auto impl = std::make_unique<Impl>();
    if (!impl->Init(config, strError))
        return nullptr;
    // Moving the unique_ptr below doesn't move the Impl, so the threads can keep this pointer.
    // Stop joins them before the Impl is destroyed.
    Impl* p = impl.get();
    p->acceptThread = std::thread([p] { p->AcceptLoop(); });
    // A period of 0 means no counter; as a wait time it would make CountUp spin.
    if (config.dwCounterPeriodMs > 0)
        p->counterThread = std::thread([p] { p->CountUp(); });
    return std::unique_ptr<PlcSim>(new PlcSim(std::move(impl)));
}

PlcSim::PlcSim(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Destroying a std::thread that is still joinable ends the process, so the threads must be joined
// first.
PlcSim::~PlcSim() { Stop(); }

void PlcSim::Stop()
{
    Impl& d = *m_impl;
    {
        std::lock_guard lock(d.mutex);
        // A stop that has finished leaves the accept thread unjoinable, so calling Stop again, as
        // the destructor does, returns here.
        if (d.bStopping && !d.acceptThread.joinable())
            return;
        d.bStopping = true;
        // Stopping the listener frees AcceptLoop from Accept, the shutdowns below free Serve from
        // its receives, and the notification ends the sleeps.
        if (d.listener)
            d.listener->Stop();
        for (Connection& conn : d.connections)
            plat::SocketShutdown(conn.fd);
        d.cv.notify_all();
    }
    // Joined without the lock, which the threads need in order to finish. The accept thread goes
    // first because it is the one that adds connections.
    if (d.acceptThread.joinable())
        d.acceptThread.join();
    if (d.counterThread.joinable())
        d.counterThread.join();
    // No new connection can appear now; the threads end on their shut-down sockets.
    for (Connection& conn : d.connections)
        conn.thread.join();
    d.connections.clear();
    d.listener.reset();
}

uint16_t PlcSim::Port() const { return m_impl->wPort; }

std::string PlcSim::NetId() const
{
    const auto& n = m_impl->netId;
    // The longest Net Id, six times 255 with five dots, takes 23 characters and the terminator.
    char sz[32];
    std::snprintf(sz, sizeof sz, "%u.%u.%u.%u.%u.%u", n[0], n[1], n[2], n[3], n[4], n[5]);
    return sz;
}

std::vector<uint16_t> PlcSim::AmsPorts() const
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<uint16_t> ports;
    for (const auto& [wAmsPort, runtime] : m_impl->runtimes)
        ports.push_back(wAmsPort);
    return ports;
}

// Works for whole structures and arrays too. The copy is made under the lock, so no request
// changes the value halfway; on failure bytes stays as it was.
bool PlcSim::ReadBytes(uint16_t wAmsPort, const std::string& strPath,
                       std::vector<uint8_t>& bytes) const
{
    std::lock_guard lock(m_impl->mutex);
    Location at;
    Runtime* pRuntime = m_impl->Find(wAmsPort);
    if (!pRuntime || !pRuntime->Resolve(strPath, at))
        return false;
    const uint8_t* p = pRuntime->At(at.dwOffset);
    bytes.assign(p, p + at.type->dwSize);
    return true;
}

bool PlcSim::WriteBytes(uint16_t wAmsPort, const std::string& strPath,
                        const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(m_impl->mutex);
    Location at;
    Runtime* pRuntime = m_impl->Find(wAmsPort);
    // The size must fit the declared type exactly, since the copy below writes all the given
    // bytes.
    if (!pRuntime || !pRuntime->Resolve(strPath, at) || bytes.size() != at.type->dwSize)
        return false;
    std::memcpy(pRuntime->At(at.dwOffset), bytes.data(), bytes.size());
    return true;
}

namespace {
// Looks through one alias and gives null for structures and arrays. Keep the Location alive while
// using the pointer, which leads into its type.
const Type* ElementaryOf(const Location& at)
{
    const Type* pType = at.type->eKind == Type::Kind::Alias ? at.type->element.get() : at.type.get();
    return pType->IsElementary() ? pType : nullptr;
}

constexpr uint32_t kListedElements = 16; // an array's values shown by list; the rest are counted

// One line per elementary value under strPath: a structure by its members, an array of
// elementary values on one line.
void ListValue(const std::string& strPath, const Type& declared, const uint8_t* p, std::string& out)
{
    // The line shows the declared name, alias included, while the value is formatted by the type
    // behind it.
    const Type& type = declared.eKind == Type::Kind::Alias ? *declared.element : declared;
    std::string strHead = "  " + strPath + " : " + declared.strName;
    if (type.IsElementary()) {
        out += strHead + " = " + FormatValue(type, p) + "\n";
    } else if (type.eKind == Type::Kind::Struct) {
        // Member offsets count from the start of their structure, so each level of recursion moves
        // p on and adds ".member" to the path.
        for (const Member& m : type.members) ListValue(strPath + "." + m.strName, *m.type, p + m.dwOffset, out);
    } else if (type.eKind == Type::Kind::Array && type.element) {
        uint32_t nCount = 1;
        // The dimensions multiply: 10 by 4 gives 40 elements, listed in memory order.
        for (const Dimension& d : type.dims) nCount *= d.dwCount;
        const Type& element = type.element->eKind == Type::Kind::Alias ? *type.element->element : *type.element;
        // Arrays of structures or of arrays get only their element count, without values.
        if (!element.IsElementary()) {
            out += strHead + " (" + std::to_string(nCount) + " elements)\n";
            return;
        }
        std::string strValues;
        for (uint32_t i = 0; i < nCount && i < kListedElements; ++i)
            strValues += (i ? ", " : "") + FormatValue(element, p + i * element.dwSize);
        if (nCount > kListedElements) strValues += ", ... (" + std::to_string(nCount) + " elements)";
        out += strHead + " = [" + strValues + "]\n";
    } else {
        out += strHead + "\n";
    }
}
} // namespace

std::string PlcSim::ListVariables() const
{
    // Held for the whole listing, so all values come from one moment.
    std::lock_guard lock(m_impl->mutex);
    std::string out;
    for (const auto& [wAmsPort, runtime] : m_impl->runtimes) {
        out += "runtime " + std::to_string(wAmsPort) + ":\n";
        for (const Variable& v : runtime.GetProgram().variables) ListValue(v.strName, *v.type, runtime.At(v.dwOffset), out);
    }
    return out;
}

std::optional<std::string> PlcSim::GetValueText(uint16_t wAmsPort, const std::string& strPath) const
{
    std::lock_guard lock(m_impl->mutex);
    Location at;
    Runtime* pRuntime = m_impl->Find(wAmsPort);
    if (!pRuntime || !pRuntime->Resolve(strPath, at) || !ElementaryOf(at))
        return std::nullopt;
    return FormatValue(*ElementaryOf(at), pRuntime->At(at.dwOffset));
}

bool PlcSim::SetValueText(uint16_t wAmsPort, const std::string& strPath,
                          const std::string& strValue, std::string& strError)
{
    std::lock_guard lock(m_impl->mutex);
    Location at;
    Runtime* pRuntime = m_impl->Find(wAmsPort);
    if (!pRuntime || !pRuntime->Resolve(strPath, at)) {
        strError = "no variable " + strPath + " on AMS port " + std::to_string(wAmsPort);
        return false;
    }
    const Type* pType = ElementaryOf(at);
    if (!pType) {
        strError = strPath + " is a " + at.type->strName + ", not an elementary value";
        return false;
    }
    // Encoded into a separate buffer first, so text that is refused leaves the variable untouched.
    std::vector<uint8_t> bytes(pType->dwSize);
    if (!EncodeValueText(*pType, strValue, bytes.data(), strError))
        return false;
    std::memcpy(pRuntime->At(at.dwOffset), bytes.data(), bytes.size());
    return true;
}

bool PlcSim::Locate(uint16_t wAmsPort, const std::string& strPath, uint32_t& dwIndexGroup,
                    uint32_t& dwOffset, uint32_t& dwSize) const
{
    std::lock_guard lock(m_impl->mutex);
    Location at;
    Runtime* pRuntime = m_impl->Find(wAmsPort);
    if (!pRuntime || !pRuntime->Resolve(strPath, at))
        return false;
    dwIndexGroup = kDataAreaGroup;
    dwOffset = at.dwOffset;
    dwSize = at.type->dwSize;
    return true;
}

uint8_t PlcSim::SymbolVersion(uint16_t wAmsPort) const
{
    std::lock_guard lock(m_impl->mutex);
    Runtime* pRuntime = m_impl->Find(wAmsPort);
    // An unknown port also gives 0, so the result alone doesn't show whether the runtime exists.
    return pRuntime ? pRuntime->Version() : 0;
}

bool PlcSim::BumpSymbolVersion(uint16_t wAmsPort, const std::optional<std::string>& newDeclarations,
                               std::string& strError, const std::string& strSourceName)
{
    return ChangeProgram(wAmsPort, {ChangeKind::Download, newDeclarations, strSourceName, std::nullopt}, strError);
}

bool PlcSim::ChangeProgram(uint16_t wAmsPort, const ProgramChange& change, std::string& strError)
{
    std::lock_guard lock(m_impl->mutex);
    // No open connection has the handle kNoSocket, so a restart made here spares none of them.
    return m_impl->Change(wAmsPort, change, plat::kNoSocket, strError);
}

bool PlcSim::ChangeProgramAfter(const RequestMatch& match, uint64_t nRequests, uint16_t wAmsPort,
                                const ProgramChange& change, std::string& strError)
{
    std::lock_guard lock(m_impl->mutex);
    Runtime* pRuntime = m_impl->Find(wAmsPort);
    Program program;
    if (!pRuntime) {
        strError = "no runtime on AMS port " + std::to_string(wAmsPort);
        return false;
    }
    if (nRequests == 0) {
        strError = "a change after 0 requests: make it now";
        return false;
    }
    // Parsed into a program that is thrown away, just to report errors now: when the change is
    // finally made, no caller is there to receive them.
    if (change.declarations && !pRuntime->Parses(*change.declarations, change.strSourceName, program, strError))
        return false;
    m_impl->scheduled.push_back({match, nRequests, wAmsPort, change});
    return true;
}

size_t PlcSim::PendingChanges() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->scheduled.size();
}

uint32_t PlcSim::OnlineChanges(uint16_t wAmsPort) const
{
    std::lock_guard lock(m_impl->mutex);
    Runtime* pRuntime = m_impl->Find(wAmsPort);
    return pRuntime ? pRuntime->OnlineChanges() : 0;
}

size_t PlcSim::OpenHandles(uint16_t wAmsPort) const
{
    std::lock_guard lock(m_impl->mutex);
    Runtime* pRuntime = m_impl->Find(wAmsPort);
    return pRuntime ? pRuntime->OpenHandles() : 0;
}

void PlcSim::AddFault(const Fault& fault)
{
    // PlanAnswer removes a fault only when counting it down reaches 0; one stored with 0 would
    // never be removed that way.
    if (fault.nCount == 0)
        return;
    std::lock_guard lock(m_impl->mutex);
    // The order of adding matters: PlanAnswer goes through the faults in this order, which is also
    // the order of the extra frames.
    m_impl->faults.push_back(fault);
}

// Drops the scheduled program changes too. A request already planned still gets its faults,
// because its Plan holds copies.
void PlcSim::ClearFaults()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.clear();
    m_impl->scheduled.clear();
}

// Affects new connections only; open ones go on.
void PlcSim::SetRefuse(RefuseMode eMode)
{
    Impl& d = *m_impl;
    std::unique_lock lock(d.mutex);
    d.eRefuse = eMode;
    // Makes a blocked Accept return, so that AcceptLoop can drop the listener itself.
    if (eMode == RefuseMode::NotListening && d.listener)
        d.listener->Stop();
    d.cv.notify_all();
    // Return only once the listening socket is in the state asked for, so that a test's next
    // connect sees it.
    d.cv.wait_for(lock, std::chrono::seconds(5), [&] {
        // NotListening wants no listener, the other modes want one. After 5 seconds the call
        // returns without reporting that the state wasn't reached.
        return d.bStopping || (eMode == RefuseMode::NotListening) == !d.listener;
    });
}

// Returns without waiting for the Serve threads, so OpenConnections may still count these
// connections for a moment.
void PlcSim::CloseConnections()
{
    std::lock_guard lock(m_impl->mutex);
    for (Connection& conn : m_impl->connections)
        plat::SocketShutdown(conn.fd);
}

uint64_t PlcSim::RequestCount(const RequestMatch& match) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->CountOf(match);
}

// Leaves the countdowns of faults and scheduled changes as they are.
void PlcSim::ResetCounts()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->counts.clear();
    m_impl->lastArrivals.clear();
}

std::optional<std::chrono::steady_clock::time_point> PlcSim::LastRequestTime(const RequestMatch& match) const
{
    std::lock_guard lock(m_impl->mutex);
    // Stays empty when no matching request has come since the last ResetCounts.
    std::optional<std::chrono::steady_clock::time_point> latest;
    for (const auto& [key, t] : m_impl->lastArrivals)
        if (key.Matches(match) && (!latest || t > *latest))
            latest = t;
    return latest;
}

// Counts from the last ResetCounts, not from this call, so requests that came earlier can satisfy
// it at once. Returns false if the time runs out first.
bool PlcSim::WaitForRequests(const RequestMatch& match, uint64_t nCount, uint32_t dwTimeoutMs) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                               [&] { return m_impl->CountOf(match) >= nCount; });
}

uint64_t PlcSim::AcceptedConnections() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->nAccepted;
}

size_t PlcSim::OpenConnections() const
{
    std::lock_guard lock(m_impl->mutex);
    size_t n = 0;
    // Finished connections stay listed until the accept thread reaps them, so the list's size
    // would count too many.
    for (const Connection& conn : m_impl->connections)
        n += !conn.bDone;
    return n;
}

} // namespace plcsim
