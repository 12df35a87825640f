/*
 * Tests for QueueDbase, the ordered list of queue entries kept in memory and, when it has a file
 * name, in a file of fixed-size records. Loading accepts a file only when its size is a whole
 * number of records, and refuses it otherwise with error 200. Positions given to Entry, Move,
 * Remove and the range calls count in the current view order, while the file keeps the stored
 * order. Most calls that change a queue return the count left in it, return -1 for a position
 * outside it, and rewrite the file only when their last argument asks for it.
 */
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "queue_fixture.h"

namespace {

using V = std::vector<std::string>;

// One load case: a file of fileBytes bytes (none at all for SIZE_MAX), whether the queue is opened
// without loading, and the entry count and error 200 expected.
struct LoadCase {
    const char* what;
    size_t fileBytes;  // SIZE_MAX: no file
    bool doNotLoad;
    int32_t count;
    bool error200;
};
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.what;
}

class QueueLoad : public QueueStoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(QueueLoad, SizeDecidesWhatLoads) {
    const LoadCase& c = GetParam();
    // The two-record file is cut or padded with zeros to the case's size; kSize + 1 gives one
    // whole record plus one stray byte, which is enough to refuse the whole file.
    if (c.fileBytes != SIZE_MAX) {
        std::string bytes = QueueBytes({"1-1", "2-2"});
        bytes.resize(c.fileBytes, '\0');
        WriteFile(QueueFile("Out.db"), bytes);
    }
    std::vector<int32_t> errors;
    // The handler is static for all queues; TearDown clears it so it never calls into a finished
    // test's vector.
    QueueDbase::SetErrorHandler([&](int32_t code, const std::string&) { errors.push_back(code); });
    QueueDbase q("Out.db", true, c.doNotLoad);
    EXPECT_EQ(q.Count(), c.count);
    EXPECT_EQ(errors, c.error200 ? std::vector<int32_t>{200} : std::vector<int32_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Files, QueueLoad,
    ::testing::Values(LoadCase{"missing", SIZE_MAX, false, 0, false}, LoadCase{"empty", 0, false, 0, false},
                      LoadCase{"two", 2 * QueueEntry::kSize, false, 2, false},
                      LoadCase{"one byte over", QueueEntry::kSize + 1, false, 0, true},
                      LoadCase{"not loaded", 2 * QueueEntry::kSize, true, 0, false},
                      LoadCase{"not loaded, damaged", QueueEntry::kSize - 1, true, 0, true}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "not loaded, damaged"
        // becomes "not_loaded__damaged".
        std::string n = info.param.what;
        for (char& ch : n)
            if (ch == ' ' || ch == ',') ch = '_';
        return n;
    });

TEST_F(QueueStoreTest, LoadClearsRunTimeFieldsAndKeepsFailedFlagAndSizes) {
    {
        QueueDbase q("Source.db", true, false);
        QueueEntry e = MakeEntry("1-1", 2.5f);
        e.SetFailed(1);
        q.Append(e, false);
        q.Entry(0)->mark = 1;
        q.Entry(0)->swipe = -40;
        q.Entry(0)->menu[4] = 1;
        ASSERT_TRUE(q.Save());
    }
    QueueDbase q("Source.db", true, false);
    ASSERT_EQ(q.Count(), 1);
    EXPECT_EQ(q.Entry(0)->mark, 0);
    EXPECT_EQ(q.Entry(0)->swipe, 0);
    EXPECT_EQ(q.Entry(0)->menu[4], 0);
    EXPECT_EQ(q.Entry(0)->Failed(), 1);
    EXPECT_FLOAT_EQ(q.TotalSize(), 2.5f);
}

// The nine queues as the program opens them, changed, moved between and saved, then opened again.
TEST_F(QueueStoreTest, NineQueuesSurviveARestart) {
    // How each of the nine queues is opened: its file (nullptr keeps it in memory only), whether
    // loading is skipped, and its view order (1 shows the newest entry first).
    struct Opened {
        const char* file;
        bool doNotLoad;
        int order;
    };
    const Opened specs[] = {{nullptr, true, 0},
                            {"Source.db", false, 0},
                            {"Source_Archive.db", false, 0},
                            {"Source_Trash.db", false, 0},
                            {"Out.db", false, 0},
                            {"Out_Active.db", true, 0},
                            {"Out_Printed.db", false, 1},
                            {"Out_Archive.db", false, 0},
                            {"Out_Trash.db", false, 0}};
    // The queues go into the vector in the order of specs, so qs[i] always matches specs[i] in
    // both runs.
    auto open = [&] {
        std::vector<std::unique_ptr<QueueDbase>> qs;
        for (const Opened& s : specs) {
            qs.push_back(std::make_unique<QueueDbase>(s.file, true, s.doNotLoad));
            qs.back()->SetViewOrder(s.order);
        }
        return qs;
    };
    {
        auto qs = open();
        QueueDbase *recv = qs[0].get(), *src = qs[1].get(), *srcArch = qs[2].get(), *srcTrash = qs[3].get();
        QueueDbase *out = qs[4].get(), *active = qs[5].get(), *printed = qs[6].get(), *outArch = qs[7].get();
        QueueDbase* outTrash = qs[8].get();
        // Received images: receiving -> source; one to the archive, one to the trash.
        for (const char* n : {"10-1", "10-2", "10-3"}) recv->Append(MakeEntry(n, 1.0f), false);
        // After each move by name, "10-1" to "10-3" stand in the source in the order they arrived.
        for (const char* n : {"10-1", "10-2", "10-3"}) recv->MoveByName(n, *src, false);
        EXPECT_EQ(recv->Count(), 0);
        // The source holds 10-1, 10-2 and 10-3; moving position 0 leaves 2, then position 1 of the
        // rest is 10-3, leaving only 10-2 to be saved.
        EXPECT_EQ(src->MoveTo(0, *srcArch, true), 2);
        EXPECT_EQ(src->MoveTo(1, *srcTrash, true), 1);
        // Layouts: queued, printed in turn, one archived, one trashed.
        for (const char* n : {"20-1", "20-2", "20-3", "20-4"})
            out->Append(MakeEntry(n, 0.0f, QueueEntry::kStatePlay), true);
        // Each pass takes the head of out through the active queue into printed, so 20-1 and then
        // 20-2 reach printed, and 20-3 and 20-4 are left for the archive and the trash.
        for (int i = 0; i < 2; ++i) {
            out->MoveTo(0, *active, false);
            active->MoveTo(0, *printed, true);
        }
        out->MoveTo(0, *outArch, true);
        out->MoveTo(0, *outTrash, true);
        out->Append(MakeEntry("20-5"), false);
        // This move saves out, now empty, so 20-5 survives only in the active queue, which is
        // opened without loading.
        out->MoveTo(0, *active, true);  // still printing when the program stops
    }
    auto qs = open();
    EXPECT_EQ(Names(*qs[0]), V{});
    EXPECT_EQ(Names(*qs[1]), V{"10-2"});
    EXPECT_EQ(Names(*qs[2]), V{"10-1"});
    EXPECT_EQ(Names(*qs[3]), V{"10-3"});
    EXPECT_EQ(Names(*qs[4]), V{});
    EXPECT_EQ(Names(*qs[5]), V{});                  // the active queue always starts empty
    // Stored order is 20-1 then 20-2; view order 1 reverses it.
    EXPECT_EQ(Names(*qs[6]), (V{"20-2", "20-1"}));  // newest first
    EXPECT_EQ(Names(*qs[7]), V{"20-3"});
    EXPECT_EQ(Names(*qs[8]), V{"20-4"});
    EXPECT_FLOAT_EQ(qs[1]->TotalSize(), 1.0f);
    // In the newest-first view, position 0 is the entry appended last.
    EXPECT_EQ(qs[6]->Remove(0, true), 1);
    EXPECT_EQ(Names(*qs[6]), V{"20-1"});
}

// A move made in view order `order` from view position a to b, and the stored order expected
// afterwards, read back in view 0.
struct MoveCase {
    int order;
    int a, b;
    V stored;
};
void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << "view " << c.order << ", " << c.a << " to " << c.b;
}

class QueueMove : public QueueStoreTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(QueueMove, MovesWithinTheView) {
    const MoveCase& c = GetParam();
    QueueDbase q(nullptr, true, true);
    for (const char* n : {"A", "B", "C", "D"}) q.Append(MakeEntry(n), false);
    q.SetViewOrder(c.order);
    // Move returns the entry count, which stays 4; in view 0, moving A from 0 to 2 takes it out
    // and puts it in at position 2 of B C D, giving B C A D.
    EXPECT_EQ(q.Move(c.a, c.b, false), 4);
    q.SetViewOrder(0);
    EXPECT_EQ(Names(q), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, QueueMove,
    ::testing::Values(MoveCase{0, 0, 2, {"B", "C", "A", "D"}}, MoveCase{1, 0, 2, {"A", "C", "D", "B"}},
                      MoveCase{0, 3, 0, {"D", "A", "B", "C"}}, MoveCase{0, 1, 1, {"A", "B", "C", "D"}}),
    [](const auto& info) {
        const MoveCase& c = info.param;
        return "view" + std::to_string(c.order) + "_from" + std::to_string(c.a) + "_to" + std::to_string(c.b);
    });

TEST_F(QueueStoreTest, PositionsOutsideTheQueueAreRefused) {
    QueueDbase q(nullptr, true, true);
    QueueDbase other(nullptr, true, true);
    for (const char* n : {"A", "B"}) q.Append(MakeEntry(n), false);
    // Position 2 equals Count and is already outside a two-entry queue.
    EXPECT_EQ(q.Remove(2, false), -1);
    EXPECT_EQ(q.Remove(-1, false), -1);
    EXPECT_EQ(q.MoveTo(2, other, false), -1);
    EXPECT_EQ(q.Move(0, 2, false), -1);
    EXPECT_EQ(q.Swap(-1, 0), -1);
    // A range starting at Count is refused even though it is empty, and one ending past Count is
    // refused too.
    EXPECT_EQ(q.MoveRangeTo(2, 2, other, false), -1);
    EXPECT_EQ(q.MoveRangeTo(0, 3, other, false), -1);
    EXPECT_EQ(q.SetStatus(0, 3, 1, false), -1);
    // No refused call changed either queue.
    EXPECT_EQ(Names(q), (V{"A", "B"}));
    EXPECT_EQ(other.Count(), 0);
    EXPECT_EQ(q.Swap(0, 1), 2);
    EXPECT_EQ(Names(q), (V{"B", "A"}));
}

TEST_F(QueueStoreTest, MarkedRangesMoveAndDropWithTheirSizes) {
    QueueDbase q(nullptr, true, true);
    QueueDbase trash(nullptr, true, true);
    const float sizes[] = {1, 2, 4, 8, 16};
    const char* names[] = {"A", "B", "C", "D", "E"};
    for (int i = 0; i < 5; ++i) q.Append(MakeEntry(names[i], sizes[i]), false);
    EXPECT_FLOAT_EQ(q.TotalSize(), 31);
    // Marks choose what a range call acts on: marked entries inside [from, to) move to the other
    // queue, while marked entries outside it are removed without reaching it.
    q.Entry(1)->mark = 1;  // inside the range
    q.Entry(4)->mark = 1;  // outside it, dropped all the same
    // 3 is the count left: B moved to the trash, E was dropped, and 31 - 2 - 16 = 13 MB remain.
    EXPECT_EQ(q.MoveRangeTo(0, 3, trash, false), 3);
    EXPECT_EQ(Names(q), (V{"A", "C", "D"}));
    EXPECT_EQ(Names(trash), V{"B"});
    // An entry arriving in another queue has its mark cleared.
    EXPECT_EQ(trash.Entry(0)->mark, 0);
    EXPECT_FLOAT_EQ(q.TotalSize(), 13);
    EXPECT_FLOAT_EQ(trash.TotalSize(), 2);

    // A range without marks still drops the marked entries outside it.
    q.Entry(2)->mark = 1;
    // The queue is now A C D and D, at position 2, carries the mark; the range [0, 1) holds only
    // A, yet D is dropped and the trash still holds only B.
    EXPECT_EQ(q.MoveRangeTo(0, 1, trash, false), 2);
    EXPECT_EQ(Names(q), (V{"A", "C"}));
    EXPECT_EQ(trash.Count(), 1);

    QueueDbase three(nullptr, true, true);
    for (float s : {1.0f, 2.0f, 4.0f}) three.Append(MakeEntry("x", s), false);
    three.Entry(1)->mark = 1;
    // The middle entry of sizes 1, 2 and 4 goes, leaving 2 entries and 1 + 4 = 5 MB.
    EXPECT_EQ(three.RemoveMarked(false), 2);
    EXPECT_FLOAT_EQ(three.TotalSize(), 5);
}

TEST_F(QueueStoreTest, SetStatusChangesMarkedEntriesAndClearsTheRangesMarks) {
    QueueDbase q(nullptr, true, true);
    for (const char* n : {"A", "B", "C", "D"}) q.Append(MakeEntry(n, 0, QueueEntry::kStatePlay), false);
    q.SetViewOrder(1);  // view: D C B A
    // Entry counts positions in the current view, so Entry(0) here is D, Entry(2) is B and
    // Entry(3) is A.
    q.Entry(0)->mark = 1;
    q.Entry(2)->swipe = 50;
    q.Entry(3)->mark = 1;  // outside the range [0, 3)
    // Only marked entries inside the range change state; within it marks and swipes are cleared. A
    // keeps its mark and state, unlike the range moves, which drop marked entries outside their
    // range.
    EXPECT_EQ(q.SetStatus(0, 3, QueueEntry::kStatePause, false), 4);
    EXPECT_EQ(q.Entry(0)->State(), QueueEntry::kStatePause);  // D
    EXPECT_EQ(q.Entry(1)->State(), QueueEntry::kStatePlay);
    EXPECT_EQ(q.Entry(0)->mark, 0);
    EXPECT_EQ(q.Entry(2)->swipe, 0);
    EXPECT_EQ(q.Entry(3)->mark, 1);
    EXPECT_EQ(q.Entry(3)->State(), QueueEntry::kStatePlay);
}

TEST_F(QueueStoreTest, MoveRewritesTheDestinationAndTheSourceOnlyWhenAsked) {
    QueueDbase out("Out.db", true, false);
    QueueDbase active("Out_Active.db", true, true);
    out.Append(MakeEntry("1-1"), false);
    // Only this append saves, so the file holds both records.
    out.Append(MakeEntry("1-2"), true);
    const std::string before = ReadFile(QueueFile("Out.db"));
    ASSERT_EQ(before.size(), 2 * QueueEntry::kSize);
    // Without a save of the source, its file keeps both records while the destination file is
    // rewritten with the one entry it now holds.
    EXPECT_EQ(out.MoveTo(0, active, false), 1);
    EXPECT_EQ(ReadFile(QueueFile("Out.db")), before);
    EXPECT_EQ(ReadFile(QueueFile("Out_Active.db")).size(), QueueEntry::kSize);
    EXPECT_EQ(out.MoveTo(0, active, true), 0);
    EXPECT_EQ(ReadFile(QueueFile("Out.db")).size(), 0u);
    // Saving writes a temporary file beside the queue file, and no copy of it is left once the
    // save ends.
    EXPECT_FALSE(std::filesystem::exists(QueueFile("Out.db.tmp")));
}

TEST_F(QueueStoreTest, CopyEntryGivesTheRecordOrNothing) {
    QueueDbase q(nullptr, true, true);
    q.Append(MakeEntry("1-1", 3.0f), false);
    int32_t length = 77;
    // An unknown name gives nullptr and leaves length untouched.
    EXPECT_EQ(q.CopyEntry("1-2", length), nullptr);
    EXPECT_EQ(length, 77);
    auto copy = q.CopyEntry("1-1", length);
    ASSERT_NE(copy, nullptr);
    // The copy is one whole record, byte for byte what Serialize writes.
    EXPECT_EQ(length, 40960);
    std::array<uint8_t, QueueEntry::kSize> expected;
    q.Entry(0)->Serialize(expected);
    EXPECT_EQ(std::memcmp(copy.get(), expected.data(), QueueEntry::kSize), 0);
    EXPECT_EQ(q.IndexOf("1-1"), 0);
    // Names match only whole: "1-" is not taken as a prefix of "1-1".
    EXPECT_EQ(q.IndexOf("1-"), -1);
}

// A receiving entry shares its job with the receiver; once the entry has moved on (or been
// removed) and the receiver let go, the job is released.
TEST_F(QueueStoreTest, ReceivingEntryReleasesItsJobWhenItMovesOn) {
    QueueDbase recv(nullptr, true, true);
    QueueDbase source(nullptr, true, true);
    std::weak_ptr<int> watch;
    for (int how = 0; how < 2; ++how) {
        {
            // The job pointer shares ownership with this int, so watch expires exactly when the
            // last reference, the entry's, is let go.
            auto owner = std::make_shared<int>(how);
            watch = owner;
            QueueEntry e = MakeEntry("5-5");
            recv.Append(e, false);
            recv.Entry(0)->job = std::shared_ptr<ImageJob>(owner, reinterpret_cast<ImageJob*>(owner.get()));
        }
        // The receiving entry is now the only owner left.
        EXPECT_FALSE(watch.expired());
        if (how == 0)
            recv.MoveByName("5-5", source, false);
        else
            recv.Remove(0, false);
        EXPECT_TRUE(watch.expired()) << how;
    }
    ASSERT_EQ(source.Count(), 1);
    // The entry that moved on arrived without its job.
    EXPECT_EQ(source.Entry(0)->job, nullptr);
}

// Two threads moving entries between the same two queues in opposite directions, while a third
// walks both under their locks: no deadlock, nothing lost, every walk sees a consistent queue.
TEST_F(QueueStoreTest, OppositeMovesOnTwoThreadsNeitherDeadlockNorLoseEntries) {
    QueueDbase a(nullptr, true, true);
    QueueDbase b(nullptr, true, true);
    // Each entry is 1 MB, so the total size must stay 100 just as the count must.
    for (int i = 0; i < 50; ++i) a.Append(MakeEntry("a" + std::to_string(i), 1.0f), false);
    for (int i = 0; i < 50; ++i) b.Append(MakeEntry("b" + std::to_string(i), 1.0f), false);
    constexpr int kMoves = 2000;
    std::atomic<bool> done{false};
    auto mover = [](QueueDbase& from, QueueDbase& to) {
        for (int i = 0; i < kMoves; ++i) {
            // Each thread takes the head of one queue into the other, so the two threads lock the
            // same pair in opposite orders.
            from.MoveTo(0, to, false);  // -1 when empty at that moment
        }
    };
    std::thread reader([&] {
        while (!done) {
            // QueueLockPair holds both locks at once, so no move can be half done while the reader
            // counts.
            QueueLockPair both(a, b);
            ASSERT_EQ(a.Count() + b.Count(), 100);
            for (int32_t i = 0; i < a.Count(); ++i) ASSERT_FALSE(a.Entry(i)->Name().empty());
        }
    });
    std::thread t1(mover, std::ref(a), std::ref(b));
    std::thread t2(mover, std::ref(b), std::ref(a));
    t1.join();
    t2.join();
    done = true;
    reader.join();
    // The count and the sizes both moved with the entries, so neither total has changed.
    EXPECT_EQ(a.Count() + b.Count(), 100);
    EXPECT_FLOAT_EQ(a.TotalSize() + b.TotalSize(), 100.0f);
}

}  // namespace

// A refused queue file still holds every entry's place: it is kept aside, with the operator
// told where, before the first save writes the queue's file again.
TEST_F(QueueStoreTest, RefusedQueueFileIsKeptAsideBeforeTheNextSave) {
    // Cutting 100 bytes leaves a size that is no whole number of records, so the file is refused.
    std::string damaged = QueueBytes({"1-1", "2-2"});
    damaged.resize(damaged.size() - 100);  // a cut-off copy
    std::vector<std::pair<int32_t, std::string>> errors;
    QueueDbase::SetErrorHandler(
        [&](int32_t code, const std::string& text) { errors.emplace_back(code, text); });
    // The first pass keeps the copy as .refused; in the second that name is taken, so the next
    // copy goes to .refused-2 and the first stays.
    for (const std::string& kept : {std::string("Source.db.refused"), std::string("Source.db.refused-2")}) {
        WriteFile(QueueFile("Source.db"), damaged);
        errors.clear();
        QueueDbase q("Source.db", true, false);
        EXPECT_EQ(q.Count(), 0);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, 200);
        EXPECT_NE(errors[0].second.find("kept as " + kept), std::string::npos) << errors[0].second;
        // This save writes Source.db again; the refused bytes must already sit in the kept copy.
        q.Append(MakeEntry("3-3"), true);
        EXPECT_EQ(ReadFile(QueueFile(kept.c_str())), damaged);  // an earlier copy is never replaced
        QueueDbase reread("Source.db", true, false);
        EXPECT_EQ(Names(reread), V{"3-3"});
    }
}
