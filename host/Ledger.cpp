/*
 * Tracks each DCB through a small state machine and records departures from it as lines of text.
 * Submit opens a round as Owed; an answer, a finished cancel, a release or the final check closes
 * it through Settle, which also counts down a thread blocked in WaitAnswers. One mutex guards the
 * rounds, the breach list and the waiters' counts, so the public methods take it and the private
 * helpers expect it held.
 */
#include "host/Ledger.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace host {

void CLedger::Add(const DCB* pDcb)
{
    std::lock_guard lock(m_mutex);
    m_rounds[pDcb] = Round{};
}

CLedger::Round* CLedger::Find(const DCB* pDcb)
{
    // Pointers to unordered_map elements survive rehashing, so WaitAnswers can keep them while its
    // wait releases the mutex.
    auto it = m_rounds.find(pDcb);
    return it == m_rounds.end() ? nullptr : &it->second;
}

void CLedger::AddBreachLocked(const DCB* pDcb, const Round& round, const char* pszWhat)
{
    // Longer text is cut to 159 characters and stays terminated.
    char szLine[160];
    snprintf(szLine, sizeof szLine, "DCB %p (Cmd %d, Channel %d, round %d): %s", static_cast<const void*>(pDcb),
             round.nCmd, round.nChannel, round.nRound, pszWhat);
    m_vBreaches.push_back(szLine);
}

void CLedger::AddBreach(const DCB* pDcb, const char* pszWhat)
{
    std::lock_guard lock(m_mutex);
    Round* pRound = Find(pDcb);
    AddBreachLocked(pDcb, pRound ? *pRound : Round{}, pszWhat);
}

void CLedger::Submit(const DCB* pDcb)
{
    std::lock_guard lock(m_mutex);
    Round* pRound = Find(pDcb);
    if (!pRound) {
        AddBreachLocked(pDcb, Round{}, "handed to Driver, but not a DCB of the engine");
        return;
    }
    // Reported before the fields below change, so the breach names the earlier round's command and
    // number.
    if (pRound->state == State::Owed)
        AddBreachLocked(pDcb, *pRound, "handed to Driver again while its answer was owed");
    pRound->state = State::Owed;
    pRound->nRound++;
    // Copied now, so that later breaches describe the command as submitted even if the DCB has
    // changed since.
    pRound->nCmd = pDcb->Cmd;
    pRound->nChannel = pDcb->Channel;
    pRound->answer = AnswerRecord{};
}

void CLedger::Answer(const DCB* pDcb)
{
    std::lock_guard lock(m_mutex);
    Round* pRound = Find(pDcb);
    if (!pRound) {
        AddBreachLocked(pDcb, Round{}, "answered, but not a DCB of the engine");
        return;
    }
    AnswerRecord& answer = pRound->answer;
    // Only the first answer of a round is captured; a second raises nAnswers to 2 but leaves the
    // snapshot alone. This happens in every state, so a late answer after a cancel is recorded
    // too.
    if (++answer.nAnswers == 1) {
        // atomic_ref needs a non-const object, hence the cast; the value is only read. If Busy was
        // cleared with a release store, the acquire load makes the writes before it visible to the
        // copy below.
        answer.bBusyClear = std::atomic_ref<uint8_t>(const_cast<DCB*>(pDcb)->Busy).load(std::memory_order_acquire) == 0;
        memcpy(static_cast<void*>(&answer.atAnswer), pDcb, sizeof(DCB));
    }
    switch (pRound->state) {
    case State::Owed:
    case State::Cancelling: // answered before the cancel took effect
        Settle(*pRound, State::Answered);
        break;
    case State::Answered:
        AddBreachLocked(pDcb, *pRound, "answered twice");
        break;
    case State::Cancelled:
        AddBreachLocked(pDcb, *pRound, "answered after its cancel");
        break;
    case State::Released:
        AddBreachLocked(pDcb, *pRound, "answered, though its command ends without an answer");
        break;
    case State::Idle:
        AddBreachLocked(pDcb, *pRound, "answered without being handed to Driver");
        break;
    case State::Abandoned: // reported already as never answered
        break;
    }
}

void CLedger::AnswerByBusy(const DCB* pDcb)
{
    std::lock_guard lock(m_mutex);
    Round* pRound = Find(pDcb);
    // A round already settled, or being cancelled, is left alone without a breach.
    if (pRound && pRound->state == State::Owed) {
        Settle(*pRound, State::Answered);
        pRound->answer.nAnswers = 1;
        pRound->answer.bBusyClear = true;
        memcpy(static_cast<void*>(&pRound->answer.atAnswer), pDcb, sizeof(DCB));
    }
}

void CLedger::BeginCancel(const DCB* pDcb)
{
    std::lock_guard lock(m_mutex);
    if (Round* pRound = Find(pDcb); pRound && pRound->state == State::Owed)
        pRound->state = State::Cancelling;
}

void CLedger::EndCancel(const DCB* pDcb)
{
    std::lock_guard lock(m_mutex);
    // If Answer ran since BeginCancel, the state is Answered by now and the answer stands.
    if (Round* pRound = Find(pDcb); pRound && pRound->state == State::Cancelling)
        Settle(*pRound, State::Cancelled);
}

void CLedger::Release(const DCB* pDcb)
{
    std::lock_guard lock(m_mutex);
    Round* pRound = Find(pDcb);
    if (!pRound)
        return;
    // An answered round is reported but still becomes Released. Its waiter was detached when it
    // was answered, so the second Settle counts nothing down twice.
    if (pRound->state == State::Answered)
        AddBreachLocked(pDcb, *pRound, "answered, though its command ends without an answer");
    if (pRound->state == State::Owed || pRound->state == State::Answered)
        Settle(*pRound, State::Released);
}

void CLedger::Settle(Round& round, State eState)
{
    round.state = eState;
    if (!round.pWaiter)
        return;
    // Notifying under the mutex keeps the waiting thread from returning and destroying the
    // condition variable, which lives on its stack, during the call.
    if (--round.pWaiter->nLeft == 0)
        round.pWaiter->cv.notify_one();
    round.pWaiter = nullptr;
}

bool CLedger::WaitAnswers(const std::vector<DCB*>& dcbs, uint32_t dwTimeoutMs)
{
    std::unique_lock lock(m_mutex);
    Waiter waiter;
    std::vector<Round*> rounds;
    rounds.reserve(dcbs.size());
    for (const DCB* pDcb : dcbs) {
        Round* pRound = Find(pDcb);
        if (!pRound)
            return false;
        rounds.push_back(pRound);
        // The pWaiter test counts a DCB listed twice only once. A round that another caller
        // already waits for is not counted either.
        if (pRound->state == State::Owed && !pRound->pWaiter) {
            pRound->pWaiter = &waiter;
            ++waiter.nLeft;
        }
    }
    // With nothing owed this returns at once. A cancel counts down like an answer: two answers and
    // one cancel take nLeft from 3 to 0, yet the result is false because the cancelled round has
    // no answer.
    waiter.cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] { return waiter.nLeft == 0; });
    bool bAllAnswered = true;
    for (Round* pRound : rounds) {
        // After a timeout, unsettled rounds still point to the local waiter and must be detached
        // before it goes out of scope.
        if (pRound->pWaiter == &waiter)
            pRound->pWaiter = nullptr;
        bAllAnswered &= pRound->answer.nAnswers > 0;
    }
    return bAllAnswered;
}

AnswerRecord CLedger::Record(const DCB* pDcb) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_rounds.find(pDcb);
    return it == m_rounds.end() ? AnswerRecord{} : it->second.answer;
}

bool CLedger::IsOwed(const DCB* pDcb) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_rounds.find(pDcb);
    return it != m_rounds.end() && it->second.state == State::Owed;
}

void CLedger::CheckSettled()
{
    std::lock_guard lock(m_mutex);
    for (auto& [pDcb, round] : m_rounds) {
        if (round.state == State::Owed) {
            AddBreachLocked(pDcb, round, "never answered");
            // Leaving Owed keeps a second check from reporting the round again and lets Answer
            // accept a late answer without another breach.
            Settle(round, State::Abandoned);
        }
    }
}

std::string CLedger::Breaches() const
{
    std::lock_guard lock(m_mutex);
    std::string strText;
    for (const std::string& strLine : m_vBreaches)
        strText += strLine + "\n";
    return strText;
}

} // namespace host
