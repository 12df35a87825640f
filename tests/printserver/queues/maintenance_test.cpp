#include "printserver/jobstore/maintenance.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/layout.h"
#include "queue_fixture.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

// A job store with its four folders and the nine queues as the views open them.
class Maintenance : public QueueStoreTest {
  protected:
    void SetUp() override {
        QueueStoreTest::SetUp();
        for (const char* f : {"data", "layout", "receiving", "source"}) fs::create_directories(Store() / f);
        const char* files[] = {nullptr,           "Source.db",      "Source_Archive.db",
                               "Source_Trash.db", "Out.db",         "Out_Active.db",
                               "Out_Printed.db",  "Out_Archive.db", "Out_Trash.db"};
        for (const char* f : files)
            owned_.push_back(
                std::make_unique<QueueDbase>(f, true, f == nullptr || !std::strcmp(f, "Out_Active.db")));
        owned_[6]->SetViewOrder(1);
        q_ = {owned_[0].get(), owned_[1].get(), owned_[2].get(), owned_[3].get(), owned_[4].get(),
              owned_[5].get(), owned_[6].get(), owned_[7].get(), owned_[8].get()};
        JobStoreEnv::SetLogSink([this](const char* line) { log_.emplace_back(line); });
    }
    void TearDown() override {
        JobStoreEnv::SetLogSink(nullptr);
        QueueStoreTest::TearDown();
    }

    // The files of an image: ".image" (stored name, state, header), ".index" and ".data" of the
    // given sizes (-1: no file).
    void MakeImage(const std::string& name, uint8_t state, int imageExtra, int indexBytes, int dataBytes) {
        JobHeader h;
        std::snprintf(h.name, sizeof h.name, "job %s", name.c_str());
        h.width = 1000;
        h.height = 100;
        h.xResolution = h.yResolution = 600;
        h.dotsPerPixel = 2;
        std::string image(24 + 1 + kJobHeaderSize, '\0');
        std::memcpy(image.data(), name.data(), name.size());
        image[24] = static_cast<char>(state);
        h.Serialize(std::span<uint8_t, kJobHeaderSize>(reinterpret_cast<uint8_t*>(image.data()) + 25,
                                                       kJobHeaderSize));
        if (imageExtra < 0)
            image.clear();
        else
            image.append(static_cast<size_t>(imageExtra), '\0');
        WriteFile(Store() / "source" / (name + ".image"), image);
        if (indexBytes >= 0) WriteFile(Store() / "data" / (name + ".index"), std::string(indexBytes, 'i'));
        if (dataBytes >= 0) WriteFile(Store() / "data" / (name + ".data"), std::string(dataBytes, 'd'));
    }
    bool HasImageFiles(const std::string& name) const {
        return fs::exists(Store() / "source" / (name + ".image")) ||
               fs::exists(Store() / "data" / (name + ".index")) ||
               fs::exists(Store() / "data" / (name + ".data"));
    }
    // A saved layout placing these images; returns its stored name.
    std::string MakeLayout(const std::string& title, const V& images) {
        Layout l;
        std::snprintf(l.name, sizeof l.name, "%s", title.c_str());
        l.copies = 2;
        for (const auto& img : images) {
            LayoutImage li;
            std::snprintf(li.storedName, sizeof li.storedName, "%s", img.c_str());
            li.width = 1000;
            li.height = 100;
            l.placements.push_back(li);
        }
        EXPECT_TRUE(l.Save());
        return l.storedName;
    }
    bool HasLayoutFile(const std::string& name) const {
        return fs::exists(Store() / "layout" / (name + ".layout"));
    }
    // Names of the queue's entries, read back from its file.
    V OnDisk(const char* file) {
        QueueDbase q(file, true, false);
        return Names(q);
    }

    std::vector<std::unique_ptr<QueueDbase>> owned_;
    JobQueues q_;
    std::vector<std::string> log_;
};

TEST_F(Maintenance, SourceCheckFailsEntriesByTheirIndexAndImageFiles) {
    MakeImage("1-1", 3, 0, 1024 * 1024, 1024 * 1024);       // whole
    MakeImage("1-2", 3, 0, 1024 * 1024, -1);                // no ".data": still sound
    MakeImage("1-3", 3, -1, 1024 * 1024, 2 * 1024 * 1024);  // empty ".image"
    MakeImage("1-4", 3, 0, 0, 1024 * 1024);                 // empty ".index"
    for (const char* n : {"1-1", "1-2", "1-3", "1-4", "1-5"}) q_.source->Append(MakeEntry(n, 99.0f), false);

    EXPECT_EQ(CheckSourceDb(*q_.source), 3);
    std::vector<int> failed;
    for (int i = 0; i < 5; ++i) failed.push_back(q_.source->Entry(i)->Failed());
    EXPECT_EQ(failed, (std::vector<int>{0, 0, 1, 1, 1}));
    const float image = (24 + 1 + 512) / 1048576.0f;
    EXPECT_NEAR(q_.source->Entry(0)->SizeMb(), 2 + image, 1e-4);
    EXPECT_NEAR(q_.source->Entry(1)->SizeMb(), 1 + image, 1e-4);
    // The failed entries' other files are what a purge would free.
    EXPECT_NEAR(q_.source->PurgeableSize(), 3 + 1 + image, 1e-4);
    EXPECT_NEAR(q_.source->TotalSize(), 2 + 1 + 3 + 1 + 3 * image, 1e-4);
    EXPECT_EQ(log_, (V{"Checking Source.db...", "3 entries failed (4.0 MB purgeable)"}));

    // Files restored: the next check clears the flags again.
    MakeImage("1-3", 3, 0, 16, 16);
    EXPECT_EQ(CheckSourceDb(*q_.source), 2);
    EXPECT_EQ(q_.source->Entry(2)->Failed(), 0);
}

TEST_F(Maintenance, LayoutCheckOnlyEverSetsTheFailedFlag) {
    MakeImage("2-1", 3, 0, 16, 16);
    const std::string good = MakeLayout("good", {"2-1"});
    const std::string broken = MakeLayout("broken", {"2-1", "2-9"});
    for (const auto& n : {good, broken, std::string("3-3")}) q_.out->Append(MakeEntry(n, 0, 1), false);

    EXPECT_EQ(CheckLayoutDb(*q_.out), 2);  // a missing image, and a missing layout file
    EXPECT_EQ(q_.out->Entry(0)->Failed(), 0);
    EXPECT_EQ(q_.out->Entry(1)->Failed(), 1);
    EXPECT_EQ(q_.out->Entry(2)->Failed(), 1);
    EXPECT_EQ(log_.back(), "2 entries failed");

    MakeImage("2-9", 3, 0, 16, 16);
    EXPECT_EQ(CheckLayoutDb(*q_.out), 1);
    EXPECT_EQ(q_.out->Entry(1)->Failed(), 1);  // stays failed although its images are back
}

TEST_F(Maintenance, SourceRebuildFilesCompleteImagesAndDeletesIncompleteOnes) {
    MakeImage("5-1", 3, 0, 16, 1024 * 1024);
    MakeImage("5-2", 1, 0, 16, 16);  // still "receiving" in its info file
    MakeImage("5-3", 3, 0, 16, -1);
    q_.sourceArchive->Append(MakeEntry("5-3"), true);
    q_.sourceTrash->Append(MakeEntry("4-4"), true);

    EXPECT_EQ(RebuildSourceImages(q_), 0);
    EXPECT_EQ(Names(*q_.source), (V{"5-1", "5-3"}));
    EXPECT_EQ(q_.sourceArchive->Count(), 0);
    EXPECT_EQ(q_.sourceTrash->Count(), 0);
    EXPECT_FALSE(HasImageFiles("5-2"));
    EXPECT_TRUE(HasImageFiles("5-1"));
    EXPECT_STREQ(q_.source->Entry(0)->Header().name, "job 5-1");
    EXPECT_NEAR(q_.source->Entry(0)->SizeMb(), 1.0f, 1e-3);
    EXPECT_NEAR(q_.source->TotalSize(), 1.0f, 1e-2);
    EXPECT_EQ(OnDisk("Source.db"), (V{"5-1", "5-3"}));
    EXPECT_EQ(OnDisk("Source_Archive.db"), V{});
    EXPECT_EQ(OnDisk("Source_Trash.db"), V{});
}

TEST_F(Maintenance, RebuildsWithoutFilesChangeNothing) {
    q_.source->Append(MakeEntry("6-1"), true);
    q_.sourceTrash->Append(MakeEntry("6-2"), true);
    q_.out->Append(MakeEntry("7-1", 0, 1), true);
    q_.outPrinted->Append(MakeEntry("7-2", 0, 7), true);
    WriteFile(Store() / "source" / "notes.txt", "x");
    EXPECT_EQ(RebuildSourceImages(q_), 0);
    EXPECT_EQ(RebuildJobQueue(q_), 0);
    EXPECT_EQ(Names(*q_.source), V{"6-1"});
    EXPECT_EQ(Names(*q_.sourceTrash), V{"6-2"});
    EXPECT_EQ(Names(*q_.out), V{"7-1"});
    EXPECT_EQ(Names(*q_.outPrinted), V{"7-2"});
}

TEST_F(Maintenance, JobQueueRebuildArchivesLayoutsWhoseImagesExist) {
    MakeImage("8-1", 3, 0, 16, 16);
    const std::string good = MakeLayout("good", {"8-1"});
    const std::string broken = MakeLayout("broken", {"8-2"});
    q_.out->Append(MakeEntry(good, 0, 1), true);
    q_.outPrinted->Append(MakeEntry("9-9", 0, 7), true);
    q_.outActive->Append(MakeEntry("9-8", 0, 1), false);

    EXPECT_EQ(RebuildJobQueue(q_), 0);
    EXPECT_EQ(q_.out->Count(), 0);
    EXPECT_EQ(q_.outPrinted->Count(), 0);
    EXPECT_EQ(Names(*q_.outArchive), V{good});
    EXPECT_EQ(q_.outArchive->Entry(0)->State(), QueueEntry::kStateNone);
    EXPECT_EQ(q_.outArchive->Entry(0)->LayoutName(), "good");
    EXPECT_EQ(q_.outArchive->Entry(0)->Copies(), 2);
    EXPECT_EQ(q_.outArchive->Entry(0)->ImageCount(), 1);
    EXPECT_EQ(Names(*q_.outActive), V{"9-8"});  // the job being printed is left alone
    EXPECT_FALSE(HasLayoutFile(broken));
    EXPECT_TRUE(HasLayoutFile(good));
    EXPECT_EQ(OnDisk("Out_Archive.db"), V{good});
    EXPECT_EQ(OnDisk("Out.db"), V{});
}

TEST_F(Maintenance, SourcePurgeDropsEntriesWithoutFilesAndLeavesNoMarks) {
    MakeImage("10-1", 3, 0, 16, 16);
    MakeImage("10-2", 3, 0, 0, 16);  // empty index: its other files go too
    MakeImage("10-3", 3, 0, 16, -1);
    q_.source->Append(MakeEntry("10-1", 1), false);
    q_.source->Append(MakeEntry("10-2", 2), false);
    q_.sourceArchive->Append(MakeEntry("10-3", 4), false);
    q_.sourceTrash->Append(MakeEntry("10-4", 8), false);
    q_.source->Entry(0)->mark = 1;  // an operator's selection
    q_.sourceArchive->Entry(0)->mark = 1;

    EXPECT_EQ(PurgeSourceImages(q_), 0);
    EXPECT_EQ(Names(*q_.source), V{"10-1"});
    EXPECT_EQ(Names(*q_.sourceArchive), V{"10-3"});
    EXPECT_EQ(Names(*q_.sourceTrash), V{});
    EXPECT_EQ(q_.source->Entry(0)->mark, 0);
    EXPECT_EQ(q_.sourceArchive->Entry(0)->mark, 0);
    EXPECT_FLOAT_EQ(q_.source->TotalSize(), 1);
    EXPECT_FALSE(HasImageFiles("10-2"));
    EXPECT_TRUE(HasImageFiles("10-1"));
    EXPECT_EQ(OnDisk("Source.db"), V{"10-1"});
    EXPECT_EQ(OnDisk("Source_Trash.db"), V{});
    EXPECT_EQ(log_.front(), "Purging Images...");
}

TEST_F(Maintenance, JobQueuePurgeDropsLayoutsMissingImages) {
    MakeImage("11-1", 3, 0, 16, 16);
    const std::string good = MakeLayout("good", {"11-1"});
    const std::string broken = MakeLayout("broken", {"11-1", "11-2"});
    q_.out->Append(MakeEntry(good, 0, 1), false);
    q_.outPrinted->Append(MakeEntry(broken, 0, 7), false);
    q_.outTrash->Append(MakeEntry("12-1", 0, 0), false);  // its layout file is gone

    EXPECT_EQ(PurgeJobQueue(q_), 0);
    EXPECT_EQ(Names(*q_.out), V{good});
    EXPECT_EQ(q_.outPrinted->Count(), 0);
    EXPECT_EQ(q_.outTrash->Count(), 0);
    EXPECT_FALSE(HasLayoutFile(broken));
    EXPECT_TRUE(HasImageFiles("11-1"));  // images are never deleted by a layout purge
    EXPECT_EQ(OnDisk("Out_Printed.db"), V{});
}

// Images arriving from a receiver while checks and purges run beside it: the family's locks
// keep every walk consistent and nothing that has its files is lost.
TEST_F(Maintenance, ChecksAndPurgesRunBesideAReceiver) {
    constexpr int kImages = 40;
    for (int i = 0; i < kImages; ++i) MakeImage("30-" + std::to_string(i), 3, 0, 16, 16);
    std::thread receiver([&] {
        for (int i = 0; i < kImages; ++i) {
            const std::string name = "30-" + std::to_string(i);
            q_.receiving->Append(MakeEntry(name), false);
            q_.receiving->MoveByName(name, *q_.source, false);
        }
    });
    for (int round = 0; round < 8; ++round) {
        EXPECT_EQ(CheckSourceDb(*q_.source), 0);
        PurgeSourceImages(q_);
    }
    receiver.join();
    PurgeSourceImages(q_);
    EXPECT_EQ(q_.source->Count(), kImages);
    EXPECT_EQ(OnDisk("Source.db").size(), static_cast<size_t>(kImages));
}

}  // namespace

TEST_F(Maintenance, StartUpFilesBackWhatAStopLeftOutsideTheQueues) {
    MakeImage("9-1", 3, 0, 16, 16);  // complete, in no queue: its queue save was cut off, the RIP saw it fail
    MakeImage("9-2", 3, 0, 16, 16);  // complete, in Source
    MakeImage("9-3", 3, 0, 16, 16);  // complete, in the trash
    MakeImage("9-4", 1, 0, 16, 16);  // not complete: left as it is
    q_.source->Append(MakeEntry("9-2"), true);
    q_.sourceTrash->Append(MakeEntry("9-3"), true);
    // A reception cut off between its two file moves, and one cut off while receiving.
    WriteFile(Store() / "data" / "9-5.data", "d");
    WriteFile(Store() / "data" / "9-5.index", "i");
    WriteFile(Store() / "receiving" / "9-5.image", "x");
    WriteFile(Store() / "receiving" / "9-6.data", "d");
    // Two layouts joined on one connection were printing (the sender keeps the one being sent,
    // 20-2, first and the one sent before it behind); one is waiting in Out.
    q_.out->Append(MakeEntry("20-3", 0, QueueEntry::kStatePlay), true);
    {
        QueueDbase active("Out_Active.db", true, true);
        active.Append(MakeEntry("20-2", 0, QueueEntry::kStatePlay), false);
        active.Append(MakeEntry("20-1", 0, QueueEntry::kStatePlay), true);
    }

    // Layouts saved but never queued (one of them lacks its image), and a layout in the archive;
    // temporary files of cut-off saves.
    const std::string orphan = MakeLayout("orphan", {"9-2"});
    const std::string broken = MakeLayout("broken", {"9-7"});
    const std::string archived = MakeLayout("archived", {"9-2"});
    {
        Layout l(archived.c_str());
        q_.outArchive->AddLayout(l, QueueEntry::kStateNone, true);
    }
    WriteFile(Store() / "Out.db.tmp", "half a queue");
    WriteFile(Store() / "layout" / "20-9.layout.tmp", "half a layout");

    EXPECT_EQ(ReconcileStore(q_), 3);
    EXPECT_EQ(Names(*q_.outArchive), (V{archived, orphan}));
    EXPECT_EQ(q_.outArchive->Entry(1)->State(), QueueEntry::kStateNone);
    EXPECT_EQ(OnDisk("Out_Archive.db"), (V{archived, orphan}));
    EXPECT_FALSE(HasLayoutFile(broken));
    EXPECT_FALSE(fs::exists(Store() / "Out.db.tmp"));
    EXPECT_FALSE(fs::exists(Store() / "layout" / "20-9.layout.tmp"));
    EXPECT_EQ(Names(*q_.source), V{"9-2"});
    EXPECT_EQ(OnDisk("Source.db"), V{"9-2"});
    EXPECT_FALSE(HasImageFiles("9-1"));
    EXPECT_EQ(Names(*q_.sourceTrash), V{"9-3"});
    EXPECT_TRUE(HasImageFiles("9-4"));
    EXPECT_TRUE(fs::is_empty(Store() / "receiving"));
    EXPECT_FALSE(HasImageFiles("9-5"));
    EXPECT_EQ(Names(*q_.out), (V{"20-1", "20-2", "20-3"}));
    EXPECT_EQ(q_.out->Entry(0)->State(), QueueEntry::kStatePause);
    EXPECT_EQ(q_.out->Entry(1)->State(), QueueEntry::kStatePause);
    EXPECT_EQ(q_.out->Entry(2)->State(), QueueEntry::kStatePlay);
    EXPECT_EQ(OnDisk("Out.db"), (V{"20-1", "20-2", "20-3"}));
    EXPECT_EQ(OnDisk("Out_Active.db"), V{});
    const auto logged = [&](const std::string& part) {
        for (const auto& l : log_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(logged("job 9-1 was in no queue; its reception ended before it was stored; removed"));
    EXPECT_TRUE(logged("removed 9-6.data"));
    EXPECT_TRUE(logged("layout 20-1 was printing"));
    EXPECT_TRUE(logged("layout " + orphan + " was in no queue; filed"));
    EXPECT_TRUE(logged("removed Out.db.tmp"));

    // A second run finds nothing to do; a stop after Out was saved adds nothing twice.
    {
        QueueDbase active("Out_Active.db", true, true);
        active.Append(MakeEntry("20-1", 0, QueueEntry::kStatePlay), true);
    }
    EXPECT_EQ(ReconcileStore(q_), 0);
    EXPECT_EQ(OnDisk("Out.db"), (V{"20-1", "20-2", "20-3"}));
    EXPECT_EQ(OnDisk("Out_Active.db"), V{});
    EXPECT_EQ(OnDisk("Source.db"), V{"9-2"});
}

// Out_Active.db still names a layout whose print Out_Printed.db filed last (a stop between the
// two saves of a store written so): it is not queued again. A layout printed once before and
// queued again (its old record filed before it entered Out_Active, with that print's start and
// end) was cut off: it goes back, also when it was queued again within the second its earlier
// print began and ended, or after the clock was set back.
TEST_F(Maintenance, StartUpQueuesNoLayoutAgainThatWasFiledAsPrinted) {
    struct Case {
        const char* name;
        int64_t recordAge;    // seconds the printed record is older than the active entry
        uint32_t lastEnd;     // the end time the active entry carries (its last print's, or none)
        int64_t printLength;  // a record with a print's own times: its end after its start
        bool requeued;
    } cases[] = {{"filed meanwhile", 0, 0, -1, false},
                 {"filed later", -3, 0, -1, false},
                 {"filed later, printed once before", -3, 1'700'000'000, -1, false},
                 {"printed before", 3600, 0, -1, true},
                 {"printed again within the same second", 0, 0, 0, true},
                 {"printed again after the clock was set back", -3600, 0, 60, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q_.out->Clear(true);
        q_.outPrinted->Clear(true);
        const uint32_t now = 1'800'000'000;
        QueueEntry active = MakeEntry("30-1", 0, QueueEntry::kStatePlay);
        active.SetTime(now);
        QueueEntry record = MakeEntry("30-1", 0, QueueEntry::kStatePrinted);
        record.SetTime(static_cast<uint32_t>(now - c.recordAge));
        if (c.printLength >= 0) {
            record.SetTimeEnd(static_cast<uint32_t>(record.Time() + c.printLength));
            active.SetTimeEnd(record.TimeEnd());  // moved back to print from Out_Printed.db
        } else {
            record.SetTimeEnd(c.lastEnd);
            active.SetTimeEnd(c.lastEnd);
        }
        q_.outPrinted->Insert(MakeEntry("30-0", 0, QueueEntry::kStatePrinted), 0, false);
        q_.outPrinted->Insert(record, 1, true);
        {
            QueueDbase onDisk("Out_Active.db", true, true);
            onDisk.Insert(active, 0, true);
        }
        ReconcileStore(q_);
        EXPECT_EQ(OnDisk("Out.db"), c.requeued ? V{"30-1"} : V{});
        EXPECT_EQ(OnDisk("Out_Printed.db"), (V{"30-0", "30-1"}));
        EXPECT_EQ(OnDisk("Out_Active.db"), V{});
    }
}

// A hand copy of an image under another file name still holds the name it was stored under:
// it is reported, never filed as a second entry of that name, however often the program starts.
TEST_F(Maintenance, ImageCopiedUnderAnotherNameIsReportedNotFiledAgain) {
    MakeImage("40-1", 3, 0, 16, 16);
    q_.source->Append(MakeEntry("40-1"), true);
    fs::copy_file(Store() / "source" / "40-1.image", Store() / "source" / "40-2.image");
    fs::copy_file(Store() / "data" / "40-1.index", Store() / "data" / "40-2.index");
    fs::copy_file(Store() / "data" / "40-1.data", Store() / "data" / "40-2.data");

    for (int start = 0; start < 3; ++start) {
        EXPECT_EQ(ReconcileStore(q_), 0);
        EXPECT_EQ(OnDisk("Source.db"), V{"40-1"});
    }
    bool reported = false;
    for (const auto& l : log_)
        reported = reported || l.find("40-2.image holds image 40-1") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_TRUE(HasImageFiles("40-2"));

    // A rebuild files each image once, under the name its files have.
    EXPECT_EQ(RebuildSourceImages(q_), 0);
    EXPECT_EQ(Names(*q_.source), V{"40-1"});
    EXPECT_TRUE(HasImageFiles("40-2"));
}

// The store opens "<name>.image" and "<name>.layout" exactly as written: the listings of the
// rebuilds and of the start-up follow the same rule, so a file of another case is neither
// taken for a damaged job nor filed twice.
TEST_F(Maintenance, FilesOfAnotherCaseAreLeftAlone) {
    MakeImage("41-1", 3, 0, 16, 16);
    fs::rename(Store() / "source" / "41-1.image", Store() / "source" / "41-1.IMAGE");
    MakeImage("41-2", 3, 0, 16, 16);
    fs::copy_file(Store() / "source" / "41-2.image", Store() / "source" / "41-2.Image");
    const std::string layout = MakeLayout("upper", {"41-2"});
    fs::rename(Store() / "layout" / (layout + ".layout"), Store() / "layout" / (layout + ".LAYOUT"));

    EXPECT_EQ(RebuildSourceImages(q_), 0);
    EXPECT_EQ(Names(*q_.source), V{"41-2"});
    EXPECT_TRUE(fs::exists(Store() / "data" / "41-1.data"));
    EXPECT_TRUE(fs::exists(Store() / "data" / "41-1.index"));
    EXPECT_TRUE(fs::exists(Store() / "source" / "41-1.IMAGE"));

    EXPECT_EQ(ReconcileStore(q_), 0);
    EXPECT_EQ(Names(*q_.source), V{"41-2"});
    EXPECT_EQ(q_.outArchive->Count(), 0);
    EXPECT_TRUE(fs::exists(Store() / "layout" / (layout + ".LAYOUT")));
}

// A layout file that does not load has no placements, so none of its images is missing; it
// is still no layout: the rebuild deletes it and the check and the purge treat it as failed.
TEST_F(Maintenance, LayoutFilesThatDoNotLoadAreIncomplete) {
    MakeImage("42-1", 3, 0, 16, 16);
    const std::string good = MakeLayout("good", {"42-1"});
    const std::string truncated = MakeLayout("truncated", {"42-1"});
    fs::resize_file(Store() / "layout" / (truncated + ".layout"), 1000);
    const std::string empty = MakeLayout("empty", {"42-1"});
    fs::resize_file(Store() / "layout" / (empty + ".layout"), 0);

    EXPECT_EQ(RebuildJobQueue(q_), 0);
    EXPECT_EQ(Names(*q_.outArchive), V{good});
    EXPECT_FALSE(HasLayoutFile(truncated));
    EXPECT_FALSE(HasLayoutFile(empty));

    // The same damage to a file already in a queue.
    fs::resize_file(Store() / "layout" / (good + ".layout"), 1000);
    EXPECT_EQ(CheckLayoutDb(*q_.outArchive), 1);
    EXPECT_EQ(PurgeJobQueue(q_), 0);
    EXPECT_EQ(q_.outArchive->Count(), 0);
    EXPECT_EQ(OnDisk("Out_Archive.db"), V{});
}

// The rebuilds read every file with the queues free, so the views and the receivers go on
// while it runs; only the exchange of the lists takes the locks.
TEST_F(Maintenance, RebuildsReadTheStoreWithTheQueuesFree) {
    const auto waitGone = [&](const fs::path& p) {
        for (int i = 0; i < 2000 && fs::exists(p); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !fs::exists(p);
    };
    MakeImage("43-1", 3, 0, 16, 16);
    MakeImage("43-2", 1, 0, 16, 16);  // incomplete: deleted while the rebuild reads the store
    q_.sourceTrash->Append(MakeEntry("43-1"), true);
    {
        // Source comes first in the family's lock order: the rebuild waits for it holding nothing.
        std::unique_lock<QueueDbase> held(*q_.source);
        std::thread rebuild([&] { RebuildSourceImages(q_); });
        EXPECT_TRUE(waitGone(Store() / "source" / "43-2.image"));
        EXPECT_EQ(Names(*q_.sourceTrash), V{"43-1"});  // nothing is exchanged before the locks
        // A job that arrives while the rebuild reads is not lost by the exchange.
        MakeImage("43-3", 3, 0, 16, 16);
        q_.source->Append(MakeEntry("43-3"), false);
        held.unlock();
        rebuild.join();
    }
    EXPECT_EQ(Names(*q_.source), (V{"43-1", "43-3"}));
    EXPECT_EQ(q_.sourceTrash->Count(), 0);
    EXPECT_EQ(OnDisk("Source.db"), (V{"43-1", "43-3"}));

    MakeImage("44-1", 3, 0, 16, 16);
    const std::string good = MakeLayout("good", {"44-1"});
    const std::string broken = MakeLayout("broken", {"44-9"});
    q_.out->Append(MakeEntry(good, 0, 1), true);
    {
        // Out comes first in the family's lock order: the rebuild waits for it holding nothing.
        std::unique_lock<QueueDbase> held(*q_.out);
        std::thread rebuild([&] { RebuildJobQueue(q_); });
        EXPECT_TRUE(waitGone(Store() / "layout" / (broken + ".layout")));
        EXPECT_EQ(Names(*q_.out), V{good});
        held.unlock();
        rebuild.join();
    }
    EXPECT_EQ(q_.out->Count(), 0);
    EXPECT_EQ(Names(*q_.outArchive), V{good});
    EXPECT_EQ(OnDisk("Out_Archive.db"), V{good});
}
