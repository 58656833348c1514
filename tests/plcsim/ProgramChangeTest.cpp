// plcsim's variable handles, its _AppInfo and its program changes of every kind, now or right
// after the Nth request of a kind, and the failing guard item.
#include "tests/plcsim/ServerFixture.h"

namespace plcsim {
namespace {
using namespace servertest;

// The bytes go without a terminating zero; the request's write length says where the name ends.
std::vector<uint8_t> NameBytes(const std::string& str) { return std::vector<uint8_t>(str.begin(), str.end()); }

// A handle by name through a single read-write of 0xF003; 0 when refused (result in dwResult).
uint32_t GetHandle(Client& client, const std::string& strName, uint32_t* pdwResult = nullptr)
{
    // The head of a read-write: index group, offset, bytes to read (the 4 of a handle) and bytes
    // to write, which follow as the name.
    std::vector<uint8_t> request = Head({0xF003, 0, 4, static_cast<uint32_t>(strName.size())});
    std::vector<uint8_t> name = NameBytes(strName);
    request.insert(request.end(), name.begin(), name.end());
    Frame f = client.Request(9, request);
    if (pdwResult)
        *pdwResult = f.Result();
    // A good answer has 12 bytes: the result at 0, the length 4 at 4 and the handle at 8. Any
    // other shape also gives 0, so a caller that needs the reason must pass pdwResult.
    return f.Result() == 0 && f.DataLength() == 12 && U32(f.Data() + 4) == 4 ? U32(f.Data() + 8) : 0;
}

TEST_F(ServerTest, HandlesReadAndWriteTheirVariableAlone)
{
    Client client(m_sim->Port());
    // The first name is spelled in another letter case than in the rest of the test and must still
    // be found.
    uint32_t dwValue = GetHandle(client, "main.VALUES[2]"), dwLabel = GetHandle(client, "MAIN.Motor.Label");
    ASSERT_NE(dwValue, 0u);
    ASSERT_NE(dwLabel, 0u);
    EXPECT_NE(dwValue, dwLabel);
    // A handle equal to the offset would hide a server that takes the one for the other.
    EXPECT_NE(dwValue, OffsetOf("MAIN.Values[2]"));
    EXPECT_EQ(m_sim->OpenHandles(851), 2u);

    // With group 0xF005 the handle stands in the offset field, and reads and writes start at the
    // variable's first byte.
    EXPECT_EQ(ReadPayload(client, 0xF005, dwValue, 4), U32Bytes(20));
    std::vector<uint8_t> write = Head({0xF005, dwLabel, 3});
    write.insert(write.end(), {'x', 'y', 'z'});
    EXPECT_EQ(client.Request(3, write).Result(), 0u);
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Motor.Label"), "'xyz'");

    // In sum commands: 0xF005 items read and write, 0xF003 items of a sum read-write get handles.
    Frame w = client.Request(9, SumRequest(0xF081, {{0xF005, dwValue, 0, U32Bytes(222)}}));
    EXPECT_EQ(U32(w.Data() + 8), 0u);
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Values[2]"), "222");
    // In the answer to a sum read the error codes come first, one word per item at 8 and 12, and
    // the data follows from 16. The second item's refusal does not stop the first.
    Frame r = client.Request(9, SumRequest(0xF080, {{0xF005, dwValue, 4, {}}, {0xF005, 0x7777, 4, {}}}));
    EXPECT_EQ(U32(r.Data() + 8), 0u);
    EXPECT_EQ(U32(r.Data() + 12), 0x710u);       // never given
    EXPECT_EQ(U32(r.Data() + 16), 222u);
    Frame h = client.Request(9, SumRequest(0xF082, {{0xF003, 0, 4, NameBytes("MAIN.Level")},
                                                     {0xF003, 0, 4, NameBytes("MAIN.Nothing")}}));
    ASSERT_EQ(U32(h.Data() + 8), 0u);
    EXPECT_EQ(U32(h.Data() + 12), 4u);
    EXPECT_EQ(U32(h.Data() + 16), 0x710u);
    // A sum read-write answers with two words per item, result and length, at 8 and 16, so the
    // data starts at 8 + 2 * 8 = 24. The Level read through that handle is 0xFED4, which is -300
    // as a signed 16-bit number.
    EXPECT_EQ(ReadPayload(client, 0xF005, U32(h.Data() + 24), 2), (std::vector<uint8_t>{0xD4, 0xFE}));

    struct Refusal { const char* pszWhat; uint16_t wCommand; std::vector<uint8_t> data; uint32_t dwResult; };
    // Three words of head and two of zeros: the 8 data bytes that the head announces, for a
    // variable of 4.
    std::vector<uint8_t> tooLong = Head({0xF005, dwValue, 8, 0, 0});
    const Refusal refusals[] = {
        {"read past the variable", 2, Head({0xF005, dwValue, 5}), 0x705},
        {"write past the variable", 3, tooLong, 0x705},
        {"release of no handle", 3, Head({0xF006, 0, 4, 0x7777}), 0x710},
        {"release with a short handle", 3, Head({0xF006, 0, 2, 0}), 0x705},
    };
    for (const Refusal& c : refusals) {
        std::vector<uint8_t> data = c.data;
        // A write must carry just as many bytes as its third word says. For the short handle, Head
        // made 12 + 4 bytes and the length is 2, so the request is cut to 14; the others already
        // fit.
        if (c.wCommand == 3)
            data.resize(12 + U32(&data[8]));
        EXPECT_EQ(client.Request(c.wCommand, data).Result(), c.dwResult) << c.pszWhat;
    }
    uint32_t dwResult = 0;
    // The refused name must give no handle either, or the count of open handles below would be
    // off.
    EXPECT_EQ(GetHandle(client, "MAIN.Values[4]", &dwResult), 0u);
    EXPECT_EQ(dwResult, 0x710u);

    EXPECT_EQ(client.Request(3, Head({0xF006, 0, 4, dwValue})).Result(), 0u);
    EXPECT_EQ(client.Request(2, Head({0xF005, dwValue, 4})).Result(), 0x710u);   // released
    // Three were given, for Values[2], Label and the sum request's Level, and one was released.
    // The refused requests changed nothing.
    EXPECT_EQ(m_sim->OpenHandles(851), 2u);
    std::string strError;
    ASSERT_TRUE(m_sim->BumpSymbolVersion(851, std::nullopt, strError));          // a download
    // The handle was valid until the download, so the answer is 0x711 and not the 0x710 of one
    // released or never given. It can still be released, so a client can tidy up after a change.
    EXPECT_EQ(client.Request(2, Head({0xF005, dwLabel, 1})).Result(), 0x711u);
    EXPECT_EQ(client.Request(3, Head({0xF006, 0, 4, dwLabel})).Result(), 0u);
}

TEST_F(ServerTest, AppInfoSaysWhenTheProgramWasBuiltAndIsOptional)
{
    const std::string strAppInfo = "TwinCAT_SystemInfoVarList._AppInfo";
    uint32_t dwGroup = 0, dwOffset = 0, dwSize = 0;
    ASSERT_TRUE(m_sim->Locate(851, strAppInfo, dwGroup, dwOffset, dwSize));
    EXPECT_EQ(dwOffset, 0u);   // first in the data area: no program change moves it
    ASSERT_TRUE(m_sim->Locate(851, strAppInfo + ".OnlineChangeCnt", dwGroup, dwOffset, dwSize));
    EXPECT_EQ(dwSize, 4u);
    EXPECT_EQ(m_sim->GetValueText(851, strAppInfo + ".OnlineChangeCnt"), "0");
    EXPECT_EQ(m_sim->GetValueText(851, strAppInfo + ".AdsPort"), "851");
    EXPECT_EQ(m_sim->GetValueText(852, strAppInfo + ".AdsPort"), "852");
    // A missing value becomes 0 here, which fails the check below instead of making stoul throw.
    uint32_t dwBuilt = static_cast<uint32_t>(std::stoul(m_sim->GetValueText(851, strAppInfo + ".AppTimestamp").value_or("0")));
    EXPECT_GT(dwBuilt, 1700000000u);
    std::string strError;
    ASSERT_TRUE(m_sim->BumpSymbolVersion(851, std::nullopt, strError));   // a download builds anew
    // The stamp must grow however soon the download follows the build before it; otherwise a
    // client that compares stamps would miss the new program.
    EXPECT_GT(std::stoul(m_sim->GetValueText(851, strAppInfo + ".AppTimestamp").value_or("0")), dwBuilt);

    // A new process after another build (a stamp ahead of the clock) stamps its own later still.
    SimConfig config;
    config.runtimes = {RuntimeConfig{851, kProgram, "main.st"}};
    // Ahead of the clock, so the clock's own time would be too early. The simulator then has to
    // take the next value after the given one, dwBuilt + 100 + 1.
    config.runtimes[0].dwBuiltAfter = dwBuilt + 100;
    auto restarted = PlcSim::Start(config, strError);
    ASSERT_TRUE(restarted) << strError;
    EXPECT_EQ(restarted->GetValueText(851, strAppInfo + ".AppTimestamp"), std::to_string(dwBuilt + 101));

    config.runtimes[0].dwBuiltAfter = 0;
    config.runtimes[0].bAppInfo = false;
    auto without = PlcSim::Start(config, strError);
    ASSERT_TRUE(without) << strError;
    EXPECT_FALSE(without->Locate(851, strAppInfo, dwGroup, dwOffset, dwSize));
    EXPECT_TRUE(without->Locate(851, "MAIN.Counter", dwGroup, dwOffset, dwSize));
    // With no _AppInfo in front, Counter is the first variable in the data area.
    EXPECT_EQ(dwOffset, 0u);
}

// The program the changes switch to: Level moves behind a new array, Values changes its element
// type, Counter is gone.
const char kChangedProgram[] = R"(
TYPE ST_Motor : STRUCT  Speed : INT := 1200;  Label : STRING(7) := 'M1';  END_STRUCT END_TYPE
PROGRAM MAIN VAR
  Pad : ARRAY [0..9] OF INT;
  Level : INT;
  Motor : ST_Motor;
  Values : ARRAY [1..3] OF INT;
END_VAR END_PROGRAM)";

TEST_F(ServerTest, EveryKindOfProgramChangeAsAPlcMakesIt)
{
    struct Case {
        const char* pszWhat;
        ChangeKind eKind;
        // Without a value the kind decides: from 3, a download goes to 4, while an online change
        // and a restart keep 3.
        std::optional<uint8_t> byVersion;
        uint8_t byVersionAfter;
        uint32_t dwOnlineChangesAfter;
        bool bNewTimestamp, bConnectionClosed;
        // ADS results of using a handle taken before the change. After a restart the one for Level
        // is not tried, because its number is given out again.
        uint32_t dwLevelHandle, dwValuesHandle, dwCounterHandle; // results after the change
    };
    // Each starts at symbol version 3 after one online change.
    const Case cases[] = {
        {"online change", ChangeKind::OnlineChange, std::nullopt, 3, 2, false, false, 0, 0x711, 0x711},
        {"download", ChangeKind::Download, std::nullopt, 4, 0, true, false, 0x711, 0x711, 0x711},
        {"restart, same version", ChangeKind::Restart, std::nullopt, 3, 0, true, true, 0x710, 0x710, 0x710},
        {"restart, version from 1", ChangeKind::Restart, 1, 1, 0, true, true, 0x710, 0x710, 0x710},
    };
    const std::string strStamp = "TwinCAT_SystemInfoVarList._AppInfo.AppTimestamp";
    const std::string strCount = "TwinCAT_SystemInfoVarList._AppInfo.OnlineChangeCnt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // GoogleTest has run SetUp once already; running it again keeps the version, the counts
        // and the handles of one case out of the next.
        SetUp();   // a fresh simulator per case
        std::string strError;
        // Two downloads take the version from 1 to 3. The online change must come after them,
        // since a download sets its count back to 0; it leaves the version at 3 and makes the
        // count 1.
        ASSERT_TRUE(m_sim->BumpSymbolVersion(851, std::nullopt, strError));
        ASSERT_TRUE(m_sim->BumpSymbolVersion(851, std::nullopt, strError));
        ASSERT_TRUE(m_sim->ChangeProgram(851, {ChangeKind::OnlineChange, std::nullopt, {}, std::nullopt}, strError));
        // Not a value that either program starts Level with, so finding 77 after the change proves
        // that it was carried over.
        ASSERT_TRUE(m_sim->SetValueText(851, "MAIN.Level", "77", strError));
        Client client(m_sim->Port());
        uint32_t dwLevel = GetHandle(client, "MAIN.Level"), dwValues = GetHandle(client, "MAIN.Values[2]"),
                 dwCounter = GetHandle(client, "MAIN.Counter");
        // The offset before the change. It must differ afterwards, or a handle that merely
        // remembers an address would pass too.
        const uint32_t dwLevelOffset = OffsetOf("MAIN.Level");
        const std::string strBuilt = m_sim->GetValueText(851, strStamp).value_or("");

        ASSERT_TRUE(m_sim->ChangeProgram(851, {c.eKind, std::string(kChangedProgram), "changed.st", c.byVersion}, strError))
            << strError;
        EXPECT_EQ(m_sim->SymbolVersion(851), c.byVersionAfter);
        EXPECT_EQ(m_sim->GetValueText(851, strCount), std::to_string(c.dwOnlineChangesAfter));
        EXPECT_EQ(m_sim->OnlineChanges(851), c.dwOnlineChangesAfter);
        // Compares two truths: the stamp differs from the old one exactly when the case says that
        // the program was built anew.
        EXPECT_EQ(m_sim->GetValueText(851, strStamp) != strBuilt, c.bNewTimestamp);
        EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Level"), "77");   // same name and type: kept
        EXPECT_NE(OffsetOf("MAIN.Level"), dwLevelOffset);
        EXPECT_EQ(client.ClosedByPeer(100), c.bConnectionClosed);
        if (c.bConnectionClosed) {
            Client again(m_sim->Port());
            // Level got the first handle of the old process, so the first one given after the
            // restart has the same number and now means Motor.Speed. The second and third are not
            // given out yet, hence the refusals below.
            EXPECT_EQ(GetHandle(again, "MAIN.Motor.Speed"), dwLevel) << "handles numbered from the first again";
            EXPECT_EQ(again.Request(2, Head({0xF005, dwValues, 2})).Result(), c.dwValuesHandle);
            EXPECT_EQ(again.Request(2, Head({0xF005, dwCounter, 4})).Result(), c.dwCounterHandle);
            continue;
        }
        Frame level = client.Request(2, Head({0xF005, dwLevel, 2}));
        // After an online change only the handle for Level still works, as its name and type
        // stayed. Values has another element type and Counter is gone, so theirs give 0x711, and
        // after a download all three do.
        EXPECT_EQ(level.Result(), c.dwLevelHandle);
        if (c.dwLevelHandle == 0) {
            EXPECT_EQ(U16(level.Data() + 8), 77) << "the handle follows its variable";
        }
        EXPECT_EQ(client.Request(2, Head({0xF005, dwValues, 2})).Result(), c.dwValuesHandle);
        EXPECT_EQ(client.Request(2, Head({0xF005, dwCounter, 4})).Result(), c.dwCounterHandle);
        EXPECT_EQ(client.Request(3, Head({0xF006, 0, 4, dwCounter})).Result(), 0u);  // released all the same
    }
}

TEST_F(ServerTest, ChangeAfterTheNthRequestFallsBetweenTwoRequests)
{
    Client client(m_sim->Port());
    const uint32_t dwLevel = OffsetOf("MAIN.Level");
    std::string strError;
    // The program text is parsed when the change is registered, not when it falls due. The broken
    // one is refused here and leaves nothing waiting, so one change is pending after the next
    // call.
    ASSERT_FALSE(m_sim->ChangeProgramAfter({}, 1, 851, {ChangeKind::OnlineChange, std::string("PROGRAM"), "x.st", {}}, strError));
    EXPECT_EQ(strError, "x.st:1: expected a program name, found the end of the text");
    // Counts writes (command 3) to the data area of port 851; the change is made once the third
    // has been carried out.
    ASSERT_TRUE(m_sim->ChangeProgramAfter({851, 3, kDataAreaGroup}, 3, 851,
                                          {ChangeKind::OnlineChange, std::string(kChangedProgram), "changed.st", {}}, strError));
    EXPECT_EQ(m_sim->PendingChanges(), 1u);
    client.Request(2, Head({kDataAreaGroup, dwLevel, 2}));   // a read does not count
    for (uint32_t n = 1; n <= 4; ++n) {
        // Looked at before each write: 0 ahead of writes 1 to 3, and 1 ahead of the fourth, the
        // first to meet the changed program.
        EXPECT_EQ(m_sim->OnlineChanges(851), n <= 3 ? 0u : 1u) << "before write " << n;
        std::vector<uint8_t> write = Head({kDataAreaGroup, dwLevel, 2});
        write.insert(write.end(), {uint8_t(n), 0});
        EXPECT_EQ(client.Request(3, write).Result(), 0u);
        if (n <= 3) {
            // This holds for the third write whether or not the change has been made yet, as Level
            // keeps its value across it.
            EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Level"), std::to_string(n));
        }
    }
    // The client still used the offset from before the change, where Level no longer lies, so the
    // 4 went elsewhere and Level keeps the 3.
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Level"), "3") << "the 4th write went to the old place";
    EXPECT_EQ(m_sim->PendingChanges(), 0u);

    // A restart lets the answer of its request out, then closes the connection.
    ASSERT_TRUE(m_sim->ChangeProgramAfter({{}, 9, 0xF080}, 2, 851, {ChangeKind::Restart, std::nullopt, {}, 1}, strError));
    const std::vector<uint8_t> sum = SumRequest(0xF080, {{0xF008, 0, 1, {}}});
    EXPECT_EQ(client.Request(9, sum).Result(), 0u);
    // The second matching request sets off the restart, and its own answer must still arrive with
    // result 0.
    EXPECT_EQ(client.Request(9, sum).Result(), 0u);
    EXPECT_EQ(m_sim->SymbolVersion(851), 1);
    EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, GuardItemFailsOnlyInSumCommandsThatCarryIt)
{
    std::string strOut;
    // Requests error 0x745 for items of group 0xF008, for the next two sum commands that carry
    // one.
    ASSERT_TRUE(m_sim->RunCommand("failgroup 0xF008 0x745 2", strOut)) << strOut;
    Client client(m_sim->Port());
    const std::vector<uint8_t> plain = SumRequest(0xF080, {{kDataAreaGroup, OffsetOf("MAIN.Level"), 2, {}}});
    const std::vector<uint8_t> guarded = SumRequest(0xF080, {{0xF008, 0, 1, {}}, {kDataAreaGroup, OffsetOf("MAIN.Level"), 2, {}}});
    // The same pair as a sum read-write: the guard reads one byte, and the second item reads
    // nothing and writes 1 to Level.
    const std::vector<uint8_t> guardedWrite = SumRequest(0xF082, {{0xF008, 0, 1, {}}, {kDataAreaGroup, OffsetOf("MAIN.Level"), 0, {1, 0}}});
    // Neither this request, which has no guard item, nor the single read below may use up one of
    // the two failures.
    EXPECT_EQ(U32(client.Request(9, plain).Data() + 8), 0u);
    EXPECT_EQ(client.Request(2, Head({0xF008, 0, 1})).Result(), 0u);   // a single read is not hit
    Frame first = client.Request(9, guarded);
    EXPECT_EQ(U32(first.Data() + 8), 0x745u);
    // Only the guard item fails; the read beside it is still carried out and reports 0. A client
    // therefore has to look at the guard's own result before it relies on the rest.
    EXPECT_EQ(U32(first.Data() + 12), 0u);
    Frame second = client.Request(9, guardedWrite);
    EXPECT_EQ(U32(second.Data() + 8), 0x745u);
    // A sum read-write has two words per item, so the second item's result is at 16, not at 12 as
    // in the sum read above.
    EXPECT_EQ(U32(second.Data() + 16), 0u);
    EXPECT_EQ(U32(client.Request(9, guarded).Data() + 8), 0u);        // twice, then gone
}

} // namespace
} // namespace plcsim
