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
    bool WaitAnswer(const DCB* pDcb, uint32_t dwTimeoutMs); // true when the round has its answer
    AnswerRecord Record(const DCB* pDcb) const;
    bool IsOwed(const DCB* pDcb) const;
    void CheckSettled();
    void AddBreach(const DCB* pDcb, const char* pszWhat);
    std::string Breaches() const;

private:
    enum class State { Idle, Owed, Answered, Cancelling, Cancelled, Released, Abandoned };
    struct Round {
        State state = State::Idle;
        int nRound = 0;
        int8_t nCmd = 0;
        int16_t nChannel = 0;
        AnswerRecord answer;
    };
    void AddBreachLocked(const DCB* pDcb, const Round& round, const char* pszWhat);
    Round* Find(const DCB* pDcb); // under m_mutex

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::unordered_map<const DCB*, Round> m_rounds;
    std::vector<std::string> m_vBreaches;
};

} // namespace host
