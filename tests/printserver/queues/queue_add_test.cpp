// Entries made from a received image and from a layout.
#include <cstring>

#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "queue_fixture.h"

namespace {

struct IconCase {
    int pw, ph;
    int emptyX, emptyY;  // a pixel of the margin
    int fullX, fullY;    // a pixel of the drawn preview
};
void PrintTo(const IconCase& c, std::ostream* os) {
    *os << c.pw << " x " << c.ph << " preview";
}

class QueueAddImage : public QueueStoreTest, public ::testing::WithParamInterface<IconCase> {};

// The preview is drawn centred into the 100 x 100 icon with its aspect kept; margins stay zero.
TEST_P(QueueAddImage, EntryCarriesNameHeaderModeAndCentredIcon) {
    const IconCase& c = GetParam();
    ImageJob job;
    std::strcpy(job.storedName, "1700000000-3");
    std::strcpy(job.header.name, "label");
    job.header.previewWidth = static_cast<int16_t>(c.pw);
    job.header.previewHeight = static_cast<int16_t>(c.ph);
    std::vector<uint8_t> rgb(static_cast<size_t>(c.pw) * c.ph * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 255;  // red
    job.previewBitmap = Bitmap32::FromRgb(rgb.data(), c.pw, c.ph);
    job.printMode.letter = 'b';

    QueueDbase q(nullptr, true, true);
    q.Append(MakeEntry("0-0"), false);
    EXPECT_EQ(q.AddImage(job, false), 1);
    const QueueEntry& e = *q.Entry(1);
    EXPECT_EQ(e.Name(), "1700000000-3");
    EXPECT_STREQ(e.Header().name, "label");
    EXPECT_EQ(e.Mode().letter, 'b');
    EXPECT_NE(e.Time(), 0u);
    EXPECT_EQ(e.SizeMb(), 0.0f);
    auto px = [&](int x, int y) { return e.Icon().data() + (static_cast<size_t>(y) * 100 + x) * 4; };
    EXPECT_EQ(std::vector<uint8_t>(px(c.emptyX, c.emptyY), px(c.emptyX, c.emptyY) + 4),
              (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(px(c.fullX, c.fullY), px(c.fullX, c.fullY) + 4),
              (std::vector<uint8_t>{0, 0, 255, 255}));
}

INSTANTIATE_TEST_SUITE_P(Shapes, QueueAddImage,
                         ::testing::Values(IconCase{200, 100, 50, 24, 50, 25},  // wide: rows 25..74
                                           IconCase{50, 200, 36, 50, 37, 50},   // tall: columns 37..61
                                           IconCase{300, 299, 50, 99, 50, 0} /* h truncated to 99 */),
                         [](const auto& info) {
                             return std::to_string(info.param.pw) + "x" + std::to_string(info.param.ph);
                         });

TEST_F(QueueStoreTest, LayoutEntryCarriesTheLayoutsFieldsAndState) {
    Layout l;
    std::strcpy(l.name, "Window film");
    std::strcpy(l.text, "Glossy");
    l.copies = 70000;  // kept to its low 16 bits
    l.widthMm = 1600.5f;
    l.lengthMm = 3000.0f;
    l.placements.resize(3);
    l.printMode.letter = 'c';
    l.icon.pixels[4 * 101] = 0x7F;

    QueueDbase q(nullptr, true, true);
    EXPECT_EQ(q.AddLayout(l, QueueEntry::kStatePlay, false), 0);
    const QueueEntry& e = *q.Entry(0);
    EXPECT_EQ(e.Name(), std::string(l.storedName));
    EXPECT_EQ(e.LayoutName(), "Window film");
    EXPECT_EQ(e.LayoutText(), "Glossy");
    EXPECT_EQ(e.Copies(), 70000 & 0xFFFF);
    EXPECT_EQ(e.State(), QueueEntry::kStatePlay);
    EXPECT_FLOAT_EQ(e.WidthMm(), 1600.5f);
    EXPECT_FLOAT_EQ(e.LengthMm(), 3000.0f);
    EXPECT_EQ(e.ImageCount(), 3);
    EXPECT_EQ(e.Mode().letter, 'c');
    EXPECT_EQ(e.Icon()[4 * 101], 0x7F);
    EXPECT_NE(e.Time(), 0u);
}

}  // namespace
