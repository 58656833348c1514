// The host callback's clock and its timer thread: one-shot runs with the slot, deletes that wait
// for a run under way, deletes from inside a run, no call after a delete, and failing creation.
#include "hostif/HostServices.h"
#include "host/HostCallback.h"
#include "platform/Event.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The tests reach the timers and the clock only through host::HostCallback, where the first
// argument picks the operation and the rest are its operands. A run is handed nothing but its slot
// and happens on the timer thread, so results come back through file-level variables that the test
// thread polls or reads after a pause.
constexpr int32_t kCreate = 0, kArm = 1, kDelete = 3, kClock = 4, kElapsed = 5;

uint16_t Create(int16_t nSlot, HostTimerFn pfn)
{
    return static_cast<uint16_t>(host::HostCallback(kCreate, static_cast<int32_t>(nSlot), pfn));
}
void Arm(uint16_t wHandle, uint32_t dwMs)
{
    // The handle goes through int16_t so that it is sign-extended: 0xFFFF is passed as -1, not as
    // 65535.
    host::HostCallback(kArm, static_cast<int32_t>(static_cast<int16_t>(wHandle)), dwMs);
}
void Delete(uint16_t wHandle)
{
    host::HostCallback(kDelete, static_cast<int32_t>(static_cast<int16_t>(wHandle)));
}

// Waits up to five seconds for the condition.
template <class F> bool WaitFor(F condition)
{
    // The limit counts sleeps, not time: where a 1 ms sleep lasts longer, the wait stretches with
    // it.
    for (int i = 0; i < 5000 && !condition(); ++i)
        plat::SleepMs(1);
    return condition();
}

class TimersTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so neither forced failures nor leftover timers reach the
        // next test.
        host::FailTimerCreation(0);
        host::ResetTimers();
    }
};

std::atomic<int> s_nRuns{0};
std::atomic<int> s_nLastSlot{-1};
void CountRun(int16_t nSlot)
{
    // The slot is stored before the count goes up, since the test waits for the count and then
    // reads the slot.
    s_nLastSlot = nSlot;
    ++s_nRuns;
}

TEST_F(TimersTest, AnArmedTimerRunsOnceWithItsSlot)
{
    s_nRuns = 0;
    uint16_t wHandle = Create(42, &CountRun);
    ASSERT_NE(wHandle, kNoTimer);
    plat::SleepMs(30);
    EXPECT_EQ(s_nRuns, 0) << "not armed yet";
    Arm(wHandle, 5);
    ASSERT_TRUE(WaitFor([] { return s_nRuns == 1; }));
    EXPECT_EQ(s_nLastSlot, 42);
    plat::SleepMs(50);
    EXPECT_EQ(s_nRuns, 1) << "one run per arming";
    Arm(wHandle, 0);
    ASSERT_TRUE(WaitFor([] { return s_nRuns == 2; }));
    Delete(wHandle);
    EXPECT_EQ(host::TimerCount(), 0);
}

plat::ManualResetEvent s_entered, s_release;
std::atomic<bool> s_bRunEnded{false};
void BlockingRun(int16_t)
{
    s_entered.Set();
    s_release.Wait(plat::ManualResetEvent::kInfinite);
    s_bRunEnded = true;
}

TEST_F(TimersTest, DeleteWaitsForARunUnderWay)
{
    // A manual-reset event stays set, so without these resets a repeated test would pass its waits
    // at once.
    s_entered.Reset();
    s_release.Reset();
    s_bRunEnded = false;
    uint16_t wHandle = Create(1, &BlockingRun);
    Arm(wHandle, 0);
    ASSERT_TRUE(s_entered.Wait(5000));
    std::atomic<bool> bDeleted{false}, bEndedBeforeDelete{false};
    // The delete blocks until the run ends, so it needs its own thread: this one has to stay free
    // to set s_release.
    std::thread deleter([&] {
        Delete(wHandle);
        bEndedBeforeDelete = s_bRunEnded.load();
        bDeleted = true;
    });
    plat::SleepMs(50); // time for a delete that does not wait to come back
    // An EXPECT, not an ASSERT: returning here would skip the release and destroy a joinable
    // thread, which terminates the program.
    EXPECT_FALSE(bDeleted) << "the delete came back while the run was under way";
    s_release.Set();
    deleter.join();
    EXPECT_TRUE(bEndedBeforeDelete);
}

uint16_t s_wSelf = kNoTimer, s_wOther = kNoTimer;
std::atomic<int> s_nSelfRuns{0}, s_nOtherRuns{0};
void DeleteBothFromInside(int16_t)
{
    ++s_nSelfRuns;
    Delete(s_wOther);
    Delete(s_wSelf);
    Arm(s_wSelf, 0); // a deleted handle: nothing
}
void OtherRun(int16_t)
{
    ++s_nOtherRuns;
}

TEST_F(TimersTest, ARunDeletesItsOwnTimerAndAnother)
{
    s_nSelfRuns = s_nOtherRuns = 0;
    s_wSelf = Create(1, &DeleteBothFromInside);
    s_wOther = Create(2, &OtherRun);
    Arm(s_wOther, 200);
    // Armed last, because its run reads both handles; the other timer's 200 ms keep it pending
    // until that run deletes it.
    Arm(s_wSelf, 0);
    ASSERT_TRUE(WaitFor([] { return host::TimerCount() == 0; })) << "the deletes inside the run did not finish";
    // Outlasts the other timer's 200 ms, so a delete that had not cancelled it would show up as a
    // run.
    plat::SleepMs(300);
    EXPECT_EQ(s_nSelfRuns, 1);
    EXPECT_EQ(s_nOtherRuns, 0);
}

std::atomic<bool> s_bDeleteReturned{false};
std::atomic<int> s_nRearmRuns{0}, s_nRunsAfterDelete{0};
uint16_t s_wRearming = kNoTimer;
// Arms itself again on each run, so the delete meets a timer that is pending or running, not an
// idle one.
void RearmRun(int16_t)
{
    if (s_bDeleteReturned)
        ++s_nRunsAfterDelete;
    ++s_nRearmRuns;
    Arm(s_wRearming, 0);
}

TEST_F(TimersTest, NeverCalledAfterTheDeleteReturns)
{
    for (int nRound = 0; nRound < 20; ++nRound) {
        s_bDeleteReturned = false;
        s_nRearmRuns = 0;
        s_wRearming = Create(3, &RearmRun);
        Arm(s_wRearming, 0);
        // Varies the moment of the delete: round 0 waits for 1 run, round 4 for 5, round 5 for 1
        // again.
        ASSERT_TRUE(WaitFor([nRound] { return s_nRearmRuns > nRound % 5; }));
        Delete(s_wRearming);
        s_bDeleteReturned = true;
        int nRunsAtDelete = s_nRearmRuns;
        plat::SleepMs(5);
        EXPECT_EQ(s_nRearmRuns, nRunsAtDelete);
    }
    EXPECT_EQ(s_nRunsAfterDelete, 0);
}

TEST_F(TimersTest, CreationFailsWhenTheTestSaysSo)
{
    // A positive count fails that many creations, a negative one fails them until it is changed,
    // and 0 lets them succeed.
    host::FailTimerCreation(2);
    EXPECT_EQ(Create(1, &CountRun), kNoTimer);
    EXPECT_EQ(Create(1, &CountRun), kNoTimer);
    EXPECT_NE(Create(1, &CountRun), kNoTimer);
    host::FailTimerCreation(-1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Create(1, &CountRun), kNoTimer);
    host::FailTimerCreation(0);
    EXPECT_NE(Create(1, &CountRun), kNoTimer);
    EXPECT_EQ(Create(1, nullptr), kNoTimer) << "no function, no timer";
    // One timer from after the two failures and one from after the reset to 0; failed creations
    // add nothing.
    EXPECT_EQ(host::TimerCount(), 2);
}

TEST_F(TimersTest, ClockAndElapsed)
{
    auto clock = [] { return static_cast<uint32_t>(host::HostCallback(kClock)); };
    auto elapsed = [](uint32_t dwSince) { return static_cast<uint32_t>(host::HostCallback(kElapsed, 0, dwSince)); };
    // The clock counts milliseconds, whatever its step (about 16 ms on Windows): over 100 ms of
    // the steady clock it moves by as much, give or take two steps.
    auto steadyStart = std::chrono::steady_clock::now();
    // Read after steadyStart, and dwEnd after dwElapsed, so dwEnd - dwStart cannot be less than
    // dwElapsed.
    uint32_t dwStart = clock();
    plat::SleepMs(100);
    uint32_t dwElapsed = elapsed(dwStart);
    uint32_t dwEnd = clock();
    auto nSteadyMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steadyStart).count();
    EXPECT_GE(int64_t(dwElapsed), nSteadyMs - 40);
    EXPECT_LE(int64_t(dwElapsed), nSteadyMs + 40);
    EXPECT_GE(dwEnd - dwStart, dwElapsed);
    // Elapsed is the clock's difference, across its wrap too.
    EXPECT_GE(elapsed(dwEnd - 1000), 1000u);
    // With dwEnd at 300, dwEnd - 1000 wraps to 4294966596, and the unsigned difference is still
    // 1000. The upper bound leaves five seconds for a slow machine.
    EXPECT_LT(elapsed(dwEnd - 1000), 6000u);
    EXPECT_EQ(host::HostCallback(2), 0) << "an unknown code does nothing";
}

} // namespace
