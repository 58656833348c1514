// The engine's ledger: the rounds of the DCBs it hands to Driver and the breaches of the rule that
// each round is answered exactly once, cancelled, or released by the test. Each DCB's round lives
// beside the DCB (the engine keeps it in the cache line after the DCB's first) with a lock of its
// own, so an answer on one port's thread never waits for another port's and touches no memory the
// DCB's own answer does not; only a breach, which is rare, takes the ledger's lock. Answers arrive
// on the driver's threads.
#pragma once

#include "hostif/HostAbi.h"
#include "host/Engine.h"
#include "platform/Event.h"

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace host {

// A round's lock: one byte, held for a few stores, so that a second taker spins (yielding) rather
// than sleeps, and the round fits in a cache line beside its DCB.
class CRoundLock {
public:
    void lock()
    {
        while (m_bHeld.exchange(true, std::memory_order_acquire))
            while (m_bHeld.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { m_bHeld.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_bHeld{false};
};

class CLedger {
public:
    enum class State : uint8_t { Idle, Owed, Answered, Cancelling, Cancelled, Released, Abandoned };
    // One waiting caller: the rounds it still waits for; woken when the count reaches 0. The
    // platform's event: on Windows the system's slim lock and condition variable, whose wake-up
    // under Wine is a quarter of the standard library's (0.014 ms against 0.06, measured in a pass).
    struct Waiter {
        std::atomic<size_t> nLeft{0};
        plat::ManualResetEvent done;
    };
    // One DCB's current round.
    struct Round {
        mutable CRoundLock lock;
        State state = State::Idle;
        int8_t nCmd = 0;
        int16_t nChannel = 0;
        int nRound = 0;
        AnswerRecord answer;
        Waiter* pWaiter = nullptr; // the caller waiting for this round, if any
    };
    struct Entry {
        Round* pRound;
        const DCB* pDcb;
    };

    void Submit(Round& round, const DCB* pDcb);
    void Answer(Round& round, const DCB* pDcb); // a DoneCallback call, with the DCB as it is now
    void AnswerByBusy(Round& round, const DCB* pDcb); // Busy seen 0 on a DCB without the engine's DoneCallback
    void BeginCancel(Round& round);
    void EndCancel(Round& round);
    void Release(Round& round, const DCB* pDcb);
    // Waits until every owed round among the entries is settled, woken once when the last one is,
    // not at each answer. True when each entry's round has its answer.
    bool WaitAnswers(std::span<const Entry> entries, uint32_t dwTimeoutMs);
    static AnswerRecord Record(const Round& round);
    static bool IsOwed(const Round& round);
    void CheckSettled(Round& round, const DCB* pDcb); // an owed round becomes a breach
    void AddBreach(const DCB* pDcb, const char* pszWhat);
    std::string Breaches() const;

private:
    static void Settle(Round& round, State eState); // leaves Owed or Cancelling; wakes a waiter
    void AddBreachOf(const DCB* pDcb, const Round& round, const char* pszWhat); // under the round's lock

    mutable std::mutex m_mutex; // the breaches
    std::vector<std::string> m_vBreaches;
};

} // namespace host
