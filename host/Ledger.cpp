/*
 * Follows each DCB's round from Submit to its end and collects a line of text for each breach.
 * Submit makes the round Owed; an answer, a finished cancel, a release or the final check ends it
 * through Settle, which also counts down the caller registered in WaitAnswers. Round state is
 * touched under the round's own lock. AddBreachOf takes m_mutex inside that lock, so code holding
 * m_mutex must not go on to take a round's lock.
 */
#include "host/Ledger.h"

#include <cstdio>

namespace host {

namespace {

using RoundLock = std::lock_guard<CRoundLock>;

// Field by field: the DCB's packed fields are read one by one, never as a copied whole.
void KeepResultFields(AnswerFields& fields, const DCB* pDcb)
{
    // Loaded first and with acquire, so the plain reads below cannot move ahead of it. The
    // const_cast only satisfies atomic_ref; nothing is written.
    fields.Busy = std::atomic_ref<uint8_t>(const_cast<DCB*>(pDcb)->Busy).load(std::memory_order_acquire);
    fields.DriverError = pDcb->DriverError;
    fields.ElapsedTime = pDcb->ElapsedTime;
    fields.GenericError = pDcb->GenericError;
    fields.ErrorDetail = pDcb->ErrorDetail;
}

} // namespace

void CLedger::AddBreachOf(const DCB* pDcb, const Round& round, const char* pszWhat)
{
    char szLine[160];
    snprintf(szLine, sizeof szLine, "DCB %p (Cmd %d, Channel %d, round %d): %s", static_cast<const void*>(pDcb),
             round.nCmd, round.nChannel, round.nRound, pszWhat);
    std::lock_guard lock(m_mutex);
    m_vBreaches.push_back(szLine);
}

void CLedger::AddBreach(const DCB* pDcb, const char* pszWhat)
{
    // The blank round makes the line show Cmd 0, Channel 0, round 0.
    AddBreachOf(pDcb, Round{}, pszWhat);
}

void CLedger::Submit(Round& round, const DCB* pDcb)
{
    RoundLock lock(round.lock);
    // Checked before the fields change, so the breach names the earlier round's command and
    // number.
    if (round.state == State::Owed)
        AddBreachOf(pDcb, round, "handed to Driver again while its answer was owed");
    round.state = State::Owed;
    round.nRound++;
    round.nCmd = pDcb->Cmd;
    round.nChannel = pDcb->Channel;
    round.answer = AnswerRecord{};
}

void CLedger::Answer(Round& round, const DCB* pDcb)
{
    RoundLock lock(round.lock);
    AnswerRecord& answer = round.answer;
    // Only the first answer fills the record; later ones raise the count and leave the first
    // snapshot intact.
    if (++answer.nAnswers == 1) {
        KeepResultFields(answer.atAnswer, pDcb);
        answer.bBusyClear = answer.atAnswer.Busy == 0;
    }
    switch (round.state) {
    case State::Owed:
    case State::Cancelling: // answered before the cancel took effect
        Settle(round, State::Answered);
        break;
    case State::Answered:
        AddBreachOf(pDcb, round, "answered twice");
        break;
    case State::Cancelled:
        AddBreachOf(pDcb, round, "answered after its cancel");
        break;
    case State::Released:
        AddBreachOf(pDcb, round, "answered, though its command ends without an answer");
        break;
    case State::Idle:
        AddBreachOf(pDcb, round, "answered without being handed to Driver");
        break;
    case State::Abandoned: // reported already as never answered
        break;
    }
}

void CLedger::AnswerByBusy(Round& round, const DCB* pDcb)
{
    RoundLock lock(round.lock);
    if (round.state == State::Owed) {
        // A waiter woken here must take this lock before it reads the record, so it sees the
        // fields stored below.
        Settle(round, State::Answered);
        round.answer.nAnswers = 1;
        KeepResultFields(round.answer.atAnswer, pDcb);
        round.answer.bBusyClear = true;
    }
}

void CLedger::BeginCancel(Round& round)
{
    RoundLock lock(round.lock);
    // The waiter stays registered: either an answer or EndCancel settles the round, whichever gets
    // the lock first, and the other finds the state changed.
    if (round.state == State::Owed)
        round.state = State::Cancelling;
}

void CLedger::EndCancel(Round& round)
{
    RoundLock lock(round.lock);
    if (round.state == State::Cancelling)
        Settle(round, State::Cancelled);
}

// Accepts both orders: an answer that came earlier is reported here, one that comes later is
// reported by Answer.
void CLedger::Release(Round& round, const DCB* pDcb)
{
    RoundLock lock(round.lock);
    if (round.state == State::Answered)
        AddBreachOf(pDcb, round, "answered, though its command ends without an answer");
    if (round.state == State::Owed || round.state == State::Answered)
        Settle(round, State::Released);
}

void CLedger::Settle(Round& round, State eState)
{
    round.state = eState;
    Waiter* pWaiter = round.pWaiter;
    if (!pWaiter)
        return;
    // Cleared before the countdown so that one round is never counted off twice, as when Release
    // follows Answer.
    round.pWaiter = nullptr;
    // The waiter cannot leave before it has taken this round's lock again, which is held here.
    if (pWaiter->nLeft.fetch_sub(1) == 1)
        pWaiter->done.Set();
}

bool CLedger::WaitAnswers(std::span<const Entry> entries, uint32_t dwTimeoutMs)
{
    Waiter waiter;
    for (const Entry& e : entries) {
        RoundLock lock(e.pRound->lock);
        // A round listed twice already has its waiter set the second time, so it counts once.
        if (e.pRound->state == State::Owed && !e.pRound->pWaiter) {
            e.pRound->pWaiter = &waiter;
            waiter.nLeft.fetch_add(1);
        }
    }
    if (waiter.nLeft.load() != 0)
        waiter.done.Wait(dwTimeoutMs);
    bool bAllAnswered = true;
    for (const Entry& e : entries) {
        RoundLock lock(e.pRound->lock);
        // After a timeout some rounds still point at this stack object; they must be detached
        // before it goes, or a late Settle would write to a dead frame.
        if (e.pRound->pWaiter == &waiter)
            e.pRound->pWaiter = nullptr;
        // Tests for an answer, not for the state: a cancelled or released round ends the wait yet
        // gives false. An empty list gives true.
        bAllAnswered &= e.pRound->answer.nAnswers > 0;
    }
    return bAllAnswered;
}

AnswerRecord CLedger::Record(const Round& round)
{
    RoundLock lock(round.lock);
    return round.answer;
}

bool CLedger::IsOwed(const Round& round)
{
    RoundLock lock(round.lock);
    // False as soon as BeginCancel has run, even before the cancel is finished.
    return round.state == State::Owed;
}

void CLedger::CheckSettled(Round& round, const DCB* pDcb)
{
    RoundLock lock(round.lock);
    if (round.state == State::Owed) {
        AddBreachOf(pDcb, round, "never answered");
        // Abandoned keeps a second check from reporting the round again and lets a late answer
        // pass without another breach.
        Settle(round, State::Abandoned);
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
