// The engine on a tiny library of its own (FakeDriver.cpp): the host's sequence builds the records
// and blocks the driver is handed, and the ledger catches every kind of breach.
#include "host/Engine.h"
#include "host/HostCallback.h"
#include "platform/Library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Drives a host engine against a small driver library and checks what the driver is handed, what
// comes back and which breaches the ledger reports. The fixture loads the library into the engine
// and takes a second reference to it, so a test can call FakeAnswerHeld and decide when held reads
// are answered, on its own thread or another. A typical test makes a DCB, submits it, gets it
// answered, and ends with Settle, which runs the ledger's check before it reads the breaches. The
// fake's list of held reads is shared by every engine using the loaded library, so reads must not
// be left over between engines.
constexpr uint32_t kShortWaitMs = 50;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_engine.LoadDriver(HOST_FAKE_DRIVER)) << m_engine.LoadError();
        m_fake.Reset(plat::LoadLibraryByBaseName(HOST_FAKE_DRIVER));
        m_pfnAnswerHeld = reinterpret_cast<void (*)()>(plat::LookupEntryPoint(m_fake.Get(), "FakeAnswerHeld"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test calls through a
        // null pointer.
        ASSERT_NE(m_pfnAnswerHeld, nullptr);
        // The trace test expects exactly one line, so whatever was recorded before the test body
        // starts must be gone.
        m_engine.ClearTraceLines();
    }
    // The breaches so far, after the ledger's own check.
    std::string Settle()
    {
        m_engine.CheckSettled();
        return m_engine.Breaches();
    }

    host::CEngine m_engine;
    plat::UniqueLibrary m_fake; // a second reference, for FakeAnswerHeld
    // Points into the library, so it is usable only while m_fake keeps that library loaded.
    void (*m_pfnAnswerHeld)() = nullptr;
};

TEST_F(EngineTest, TheHostSequenceHandsOverWhatTheDriverNeeds)
{
    DCB* pStartup = m_engine.Startup();
    EXPECT_TRUE(m_engine.IsAnswered(pStartup));
    void* pCallback = nullptr;
    // The callback's address lies as raw bytes at the start of Data; memcpy reads it without
    // assuming any alignment.
    memcpy(&pCallback, pStartup->Data, sizeof pCallback);
    EXPECT_EQ(pCallback, reinterpret_cast<void*>(&host::HostCallback));

    const DriverInfo* pInfo = m_engine.GetDriverInfo();
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(+pInfo->dwChannelSize, 100u); // + copies the packed field

    // Board1 names "OTHER" and is left alone; Board2 names "ads", which the fake matches in either
    // letter case, so abTaken is {0, 1}. With one board taken and one port given, GenericError is
    // 0. The fake never answers this command and leaves Busy at 1, yet the final Settle must
    // report nothing.
    host::BoardsResult boards = m_engine.InitBoards(
        "Srv", {{"Srv", "Board1", "OTHER"}, {"Srv", "Board2", "ads"}}, {{"Srv", "Port1", "Board2"}});
    EXPECT_EQ(boards.wGenericError, 0);
    EXPECT_EQ(boards.abTaken, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(m_engine.InitBoards("Srv", {}, {}).wGenericError, 1);

    host::OpenedPort port = m_engine.OpenPort("Port1", 3);
    ASSERT_TRUE(m_engine.IsAnswered(port.pDcb));
    // The fake writes slot 7 into the DCB when it opens a channel; the close below uses the same
    // slot.
    EXPECT_EQ(+port.pDcb->Channel, 7);
    auto* pRecord = reinterpret_cast<const OpenPortRecord*>(port.pDcb->Data);
    EXPECT_EQ(+pRecord->nUnits, 3);
    EXPECT_STREQ(pRecord->szPortName, "Port1");
    EXPECT_EQ(static_cast<void*>(pRecord->pChannelBlock), port.pChannelBlock);
    EXPECT_EQ(static_cast<void*>(pRecord->pUnits), port.pUnits);
    auto* pChannel = static_cast<const uint8_t*>(port.pChannelBlock);
    auto* pUnits = static_cast<const uint8_t*>(port.pUnits);
    // The blocks are sized from the fake's DriverInfo: 100 bytes for the channel and 24 for each
    // unit, so 3 units make 72. The fake does not write to them, so every byte must still hold the
    // host's fill value.
    EXPECT_EQ(std::count(pChannel, pChannel + 100, host::kBlockFill), 100);
    EXPECT_EQ(std::count(pUnits, pUnits + 3 * 24, host::kBlockFill), 3 * 24);

    DCB* pOther = m_engine.CloseChannel(7);
    EXPECT_TRUE(m_engine.IsAnswered(pOther));
    // An answer that carries an error is still an answer, so the ledger has nothing to report for
    // it.
    EXPECT_EQ(+pOther->DriverError, kErrNotSupported); // the fake knows no close
    EXPECT_EQ(Settle(), "");
}

TEST_F(EngineTest, TagRequestsCarryTheirFields)
{
    host::TagRequest request;
    request.nChannel = 7;
    request.nUnit = 2;
    request.nRawType = 4;
    request.nBitWidth = 32;
    request.dwUnitType = 0xFFC00001;
    request.dwUnitAddress = 1234;
    request.nUnitCount = 3;
    // Three units of 32 bits make 12 bytes. The data given may be shorter than that: only 1, 2 and
    // 3 are supplied, and their sum of 6 is checked below.
    request.nDataLength = 12;
    request.abData = {1, 2, 3};
    DCB* pDcb = m_engine.NewTagDcb(kCmdRead, request);
    EXPECT_EQ(+pDcb->Channel, 7);
    EXPECT_EQ(+pDcb->Unit, 2);
    EXPECT_EQ(+pDcb->RawType, 4);
    EXPECT_EQ(+pDcb->BitWidth, 32);
    EXPECT_EQ(+pDcb->UnitType, 0xFFC00001u);
    EXPECT_EQ(+pDcb->UnitAddress, 1234u);
    EXPECT_EQ(+pDcb->UnitCount, 3);
    EXPECT_EQ(+pDcb->DataLength, 12);
    EXPECT_EQ(pDcb->Data[0] + pDcb->Data[1] + pDcb->Data[2], 6);
    EXPECT_EQ(Settle(), "") << "a DCB never handed over owes nothing";
}

TEST_F(EngineTest, AnAnswerFromAnotherThreadEndsTheWait)
{
    DCB* pRead = m_engine.NewTagDcb(kCmdRead, {});
    m_engine.Submit(pRead);
    // The 20 ms delay lets the main thread normally be inside WaitAnswer before the answer
    // arrives, so the wait is ended by the other thread and not satisfied at once.
    std::thread answerer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_pfnAnswerHeld();
    });
    EXPECT_TRUE(m_engine.WaitAnswer(pRead));
    answerer.join();
    host::AnswerRecord answer = m_engine.Answer(pRead);
    EXPECT_EQ(answer.nAnswers, 1);
    EXPECT_TRUE(answer.bBusyClear);
    EXPECT_EQ(Settle(), "");

    m_engine.Submit(pRead); // a settled DCB may go again
    // Submitting starts a new round with its count back at 0. If the old count stayed, the answer
    // that follows would look like a second one to the same request.
    EXPECT_EQ(m_engine.Answer(pRead).nAnswers, 0);
    m_pfnAnswerHeld();
    EXPECT_TRUE(m_engine.WaitAnswer(pRead));
    EXPECT_EQ(Settle(), "");
}

TEST_F(EngineTest, ABatchWaitEndsWithItsLastAnswerAndItsDcbsGoAgainRefilled)
{
    std::vector<DCB*> batch;
    for (int i = 0; i < 3; ++i) {
        batch.push_back(m_engine.NewTagDcb(kCmdRead, {}));
        m_engine.Submit(batch.back());
    }
    std::thread answerer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_pfnAnswerHeld();
    });
    EXPECT_TRUE(m_engine.WaitAnswers(batch));
    answerer.join();
    for (DCB* pDcb : batch) EXPECT_FALSE(m_engine.IsOwed(pDcb));

    // Refilled: the new fields, a zeroed data block, and a round of its own.
    batch[0]->Data[5] = 0x55;
    host::TagRequest request;
    request.nUnit = 3;
    request.dwUnitAddress = 0x2000;
    request.abData = {9};
    // The refill is allowed here because the DCB's answer has arrived. Byte 5 was dirtied above
    // and the new data has one byte, so finding 0 there shows that the whole block is cleared, not
    // just overwritten at its start.
    m_engine.RefillTagDcb(batch[0], kCmdRead, request);
    EXPECT_EQ(+batch[0]->Unit, 3);
    EXPECT_EQ(+batch[0]->UnitAddress, 0x2000u);
    EXPECT_EQ(+batch[0]->DriverError, 0u);
    EXPECT_EQ(+batch[0]->Data[0], 9);
    EXPECT_EQ(+batch[0]->Data[5], 0);
    m_engine.Submit(batch[0]);
    m_engine.Submit(batch[1]);
    // The order matters: this answers the first two reads and empties the fake's list, so the
    // third, submitted afterwards, is the only one that can make the wait run out.
    m_pfnAnswerHeld();
    m_engine.Submit(batch[2]); // still held when the wait ends
    EXPECT_FALSE(m_engine.WaitAnswers(batch, kShortWaitMs));
    EXPECT_TRUE(m_engine.IsAnswered(batch[0]) && m_engine.IsAnswered(batch[1]));
    EXPECT_TRUE(m_engine.IsOwed(batch[2]));
    // The fake's cancel clears Busy but leaves the DCB on its held list, which is what makes the
    // late answer below possible.
    EXPECT_TRUE(m_engine.Cancel(batch[2]));
    m_pfnAnswerHeld(); // the fake answers a cancelled read too: the ledger must see that breach
    EXPECT_NE(Settle().find("answered after its cancel"), std::string::npos);
}

TEST_F(EngineTest, TheLedgerCatchesEveryBreach)
{
    // The acts are lambdas without captures, so that they convert to plain function pointers;
    // whatever they need comes in as arguments.
    struct Case {
        const char* pszName;
        void (*pfnAct)(host::CEngine&, void (*)());
        const char* pszBreach;
    };
    const Case kCases[] = {
        {"double answer",
         [](host::CEngine& engine, void (*)()) { engine.Submit(engine.NewDcb(kCmdWrite)); }, "answered twice"},
        {"answer after cancel",
         [](host::CEngine& engine, void (*pfnAnswerHeld)()) {
             DCB* pRead = engine.NewTagDcb(kCmdRead, {});
             // The fake holds the read, so the short wait runs out and Call cancels the request
             // before it returns false.
             EXPECT_FALSE(engine.Call(pRead, kShortWaitMs));
             EXPECT_EQ(+pRead->GenericError, kGenericCancelled);
             EXPECT_EQ(+pRead->Cmd, kCmdRead) << "the command is restored after the cancel";
             pfnAnswerHeld();
         },
         "answered after its cancel"},
        {"missing answer",
         [](host::CEngine& engine, void (*)()) { engine.Submit(engine.NewTagDcb(kCmdRead, {})); }, "never answered"},
        {"answer to a command that ends without one",
         [](host::CEngine& engine, void (*)()) {
             // The fake has no branch for this command and answers it by default, while the host
             // expects it to end with no answer.
             DCB* pDcb = engine.NewDcb(kCmdAcknowledge);
             engine.Submit(pDcb);
             engine.Release(pDcb);
         },
         "answered, though its command ends without an answer"},
        {"resubmitted while owed",
         [](host::CEngine& engine, void (*pfnAnswerHeld)()) {
             DCB* pRead = engine.NewTagDcb(kCmdRead, {});
             engine.Submit(pRead);
             engine.Submit(pRead);
             pfnAnswerHeld();
         },
         "handed to Driver again while its answer was owed"},
    };
    for (const Case& c : kCases) {
        // A new engine for each case keeps the breaches of one case out of the next.
        host::CEngine engine;
        ASSERT_TRUE(engine.LoadDriver(HOST_FAKE_DRIVER));
        c.pfnAct(engine, m_pfnAnswerHeld);
        engine.CheckSettled();
        // Searches the text instead of comparing all of it, since one act may cause several
        // breaches: the resubmitted read is on the held list twice and so is also answered twice.
        EXPECT_NE(engine.Breaches().find(c.pszBreach), std::string::npos) << c.pszName << ":\n" << engine.Breaches();
        // The fake writes into the DCBs it holds, so this must run while the engine that made them
        // still exists.
        m_pfnAnswerHeld(); // nothing left held for the next case
    }
}

TEST_F(EngineTest, CommandsThatEndInsideDriverOweNothingOnceReleased)
{
    DCB* pDcb = m_engine.NewDcb(35);
    m_engine.Submit(pDcb);
    EXPECT_EQ(+pDcb->Busy, 1);
    EXPECT_NE(Settle(), "") << "still owed until the test releases it";

    // A second engine is needed because the first has already recorded a breach for its unreleased
    // DCB.
    host::CEngine engine;
    ASSERT_TRUE(engine.LoadDriver(HOST_FAKE_DRIVER));
    pDcb = engine.NewDcb(35);
    engine.Submit(pDcb);
    engine.Release(pDcb);
    engine.CheckSettled();
    EXPECT_EQ(engine.Breaches(), "");
}

TEST_F(EngineTest, TheTraceRecorderGetsTheDriversLines)
{
    // The fake takes the DCB's DoneCallback field as the trace function and calls it before Driver
    // returns, so the line can be read at once without a wait.
    m_engine.SetTrace(7, 1);
    std::vector<host::HostTraceLine> vLines = m_engine.TraceLines();
    ASSERT_EQ(vLines.size(), 1u);
    EXPECT_EQ(vLines[0].strText, "trace on");
    EXPECT_EQ(vLines[0].abBytes, (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(Settle(), "");
}

TEST(EngineLoadTest, ALibraryWithoutDriverIsRefused)
{
    host::CEngine engine;
    EXPECT_FALSE(engine.LoadDriver("no_such_driver_library"));
    EXPECT_NE(engine.LoadError(), "");
    // This library does load but exports no Driver, so the refusal must come from the entry point
    // lookup, as the error text shows.
    EXPECT_FALSE(engine.LoadDriver(HOST_NOT_A_DRIVER));
    EXPECT_NE(engine.LoadError().find("no Driver"), std::string::npos);
    EXPECT_FALSE(engine.IsLoaded());
}

} // namespace
