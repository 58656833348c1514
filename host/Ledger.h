// The engine's ledger: the rounds of the DCBs it hands to Driver and the breaches of the rule that
// each round is answered exactly once, cancelled, or released by the test. Thread-safe: answers
// arrive on the driver's threads.
#pragma once

#include "hostif/HostAbi.h"
#include "host/Engine.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace host {

class CLedger {
public:
    void Add(const DCB* pDcb); // a DCB of the engine, not yet handed over
    void Submit(const DCB* pDcb);
    void Answer(const DCB* pDcb); // a DoneCallback call, with the DCB as it is now
    void AnswerByBusy(const DCB* pDcb); // Busy seen 0 on a DCB without the engine's DoneCallback
    void BeginCancel(const DCB* pDcb);
    void EndCancel(const DCB* pDcb);
    void Release(const DCB* pDcb);
    // Waits until every owed round among the DCBs is settled, woken once when the last one is,
    // not at each answer. True when each DCB's round has its answer.
    bool WaitAnswers(const std::vector<DCB*>& dcbs, uint32_t dwTimeoutMs);
    AnswerRecord Record(const DCB* pDcb) const;
    bool IsOwed(const DCB* pDcb) const;
    void CheckSettled();
    void AddBreach(const DCB* pDcb, const char* pszWhat);
    std::string Breaches() const;

private:
    enum class State { Idle, Owed, Answered, Cancelling, Cancelled, Released, Abandoned };
    // One waiting caller: the rounds it still waits for; woken when the count reaches 0.
    struct Waiter {
        size_t nLeft = 0;
        std::condition_variable cv;
    };
    struct Round {
        State state = State::Idle;
        int nRound = 0;
        int8_t nCmd = 0;
        int16_t nChannel = 0;
        AnswerRecord answer;
        Waiter* pWaiter = nullptr; // the caller waiting for this round, if any
    };
    static void Settle(Round& round, State eState); // leaves Owed or Cancelling; wakes a waiter
    void AddBreachLocked(const DCB* pDcb, const Round& round, const char* pszWhat);
    Round* Find(const DCB* pDcb); // under m_mutex

    mutable std::mutex m_mutex;
    std::unordered_map<const DCB*, Round> m_rounds;
    std::vector<std::string> m_vBreaches;
};

} // namespace host
