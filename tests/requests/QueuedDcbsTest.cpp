// The notes of queued DCBs against a plain map: notes survive the removal of their neighbours in
// the table, a forgotten DCB reads as its own Cmd, and the table grows and empties.
#include "requests/QueuedDcbs.h"
#include "requests/Requests.h"

#include "hostif/HostAbi.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

TEST(QueuedDcbNotes, AgreeWithAMapThroughGrowthAndRemoval)
{
    std::vector<DCB> dcbs(5000);
    for (size_t i = 0; i < dcbs.size(); ++i)
        dcbs[i].Cmd = int8_t(i % 2 ? kCmdRead : kCmdWrite);
    std::map<const DCB*, QueuedDcb> model;
    std::mt19937 random(7);
    auto check = [&](uint32_t dwNow) {
        for (const DCB& dcb : dcbs) {
            QueuedDcb note = QueuedDcbOf(&dcb, dwNow);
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
            NoteQueuedDcb(p, note.nCmd, note.dwQueuedAt);
            model[p] = note;
        }
        check(1000u + uint32_t(nRound));
        for (int n = 0; n < 3000; ++n) {
            DCB* p = &dcbs[random() % dcbs.size()];
            ForgetQueuedDcb(p);
            model.erase(p);
        }
        check(2000u + uint32_t(nRound));
    }
    for (const DCB& dcb : dcbs)
        ForgetQueuedDcb(&dcb);
    model.clear();
    check(3000u);
    NoteQueuedDcb(&dcbs[0], kCmdRead, 5);
    model[&dcbs[0]] = QueuedDcb{kCmdRead, 5};
    check(4000u); // the emptied table takes notes again
    ForgetQueuedDcb(&dcbs[0]);
}

} // namespace
