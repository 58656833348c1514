// The notes of queued DCBs against a plain map: notes survive the removal of their neighbours in
// the table, a forgotten DCB reads as its own Cmd, the table grows and empties, and each channel
// keeps its own notes.
#include "requests/QueuedDcbs.h"
#include "requests/Requests.h"

#include "ads/Channel.h"
#include "hostif/HostAbi.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

TEST(QueuedDcbNotes, AgreeWithAMapThroughGrowthAndRemoval)
{
    auto pChannel = std::make_unique<ADSCHANNEL>();
    pChannel->slot = 3;
    ADSCHANNEL& channel = *pChannel;
    std::vector<DCB> dcbs(5000);
    for (size_t i = 0; i < dcbs.size(); ++i)
        dcbs[i].Cmd = int8_t(i % 2 ? kCmdRead : kCmdWrite);
    std::map<const DCB*, QueuedDcb> model;
    std::mt19937 random(7);
    auto check = [&](uint32_t dwNow) {
        for (const DCB& dcb : dcbs) {
            QueuedDcb note = QueuedDcbOf(&channel, &dcb, dwNow);
            auto it = model.find(&dcb);
            QueuedDcb expected = it != model.end() ? it->second : QueuedDcb{dcb.Cmd, dwNow};
            ASSERT_EQ(note.nCmd, expected.nCmd) << &dcb - dcbs.data();
            ASSERT_EQ(note.dwQueuedAt, expected.dwQueuedAt) << &dcb - dcbs.data();
        }
    };
    // Rounds that fill most of the DCBs and then forget most of them, in random order, so that
    // removals meet runs of every length; the last round forgets every note.
    for (int nRound = 0; nRound < 4; ++nRound) {
        for (int n = 0; n < 4000; ++n) {
            DCB* p = &dcbs[random() % dcbs.size()];
            QueuedDcb note{int8_t(kCmdInitUnit + nRound % 2), uint32_t(random())};
            NoteQueuedDcb(&channel, p, note.nCmd, note.dwQueuedAt);
            model[p] = note;
        }
        check(1000u + uint32_t(nRound));
        for (int n = 0; n < 3000; ++n) {
            DCB* p = &dcbs[random() % dcbs.size()];
            ForgetQueuedDcb(&channel, p);
            model.erase(p);
        }
        check(2000u + uint32_t(nRound));
    }
    for (const DCB& dcb : dcbs)
        ForgetQueuedDcb(&channel, &dcb);
    model.clear();
    check(3000u);
    NoteQueuedDcb(&channel, &dcbs[0], kCmdRead, 5);
    model[&dcbs[0]] = QueuedDcb{kCmdRead, 5};
    check(4000u); // the emptied table takes notes again
    ForgetQueuedDcb(&channel, &dcbs[0]);
}

TEST(QueuedDcbNotes, AreKeptPerChannel)
{
    auto pFirst = std::make_unique<ADSCHANNEL>(), pSecond = std::make_unique<ADSCHANNEL>();
    pFirst->slot = 1;
    pSecond->slot = 2;
    DCB dcb{};
    dcb.Cmd = kCmdCancelRequest; // what the host leaves in Cmd while it cancels
    NoteQueuedDcb(pFirst.get(), &dcb, kCmdRead, 10);
    NoteQueuedDcb(pSecond.get(), &dcb, kCmdWrite, 20);
    EXPECT_EQ(kCmdRead, QueuedDcbOf(pFirst.get(), &dcb, 99).nCmd);
    EXPECT_EQ(20u, QueuedDcbOf(pSecond.get(), &dcb, 99).dwQueuedAt);
    ForgetQueuedDcb(pFirst.get(), &dcb);
    EXPECT_EQ(kCmdCancelRequest, QueuedDcbOf(pFirst.get(), &dcb, 99).nCmd);
    EXPECT_EQ(kCmdWrite, QueuedDcbOf(pSecond.get(), &dcb, 99).nCmd);
    ForgetQueuedDcb(pSecond.get(), &dcb);
}

} // namespace
