// Destination checks: the sentences under "Start imaging" and "Recover"
// for a card and a destination drive, in order.
#include <gtest/gtest.h>

#include "device/destination_checks.h"

namespace relvane {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(ImageDestination, MessagesInOrder) {
  CardDescription card;
  card.disk_number = 5;
  card.size = 32'000'000'000;
  const DriveSpace roomy{"NTFS", 64'000'000'000};
  const std::string on_card = "That folder is on the card itself. Choose a folder on a different drive.";
  const std::string unknown =
      "Relvane cannot tell which drive that folder is on, so it will not use it. Choose a folder on a local drive.";
  const std::string no_space_info = "Relvane cannot check the free space in that folder.";
  const std::string fat32 =
      "That drive is formatted FAT32, which cannot hold a file this large. Choose an NTFS or exFAT drive.";
  struct Case {
    const char* name;
    DiskOfPath disk;
    std::optional<DriveSpace> space;
    std::uint64_t card_size;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fine", DiskOfPath::on_disk(1), roomy, card.size, {}},
      {"network share", DiskOfPath::network_path(), roomy, card.size, {}},
      {"on the card", DiskOfPath::on_disk(5), roomy, card.size, {on_card}},
      {"unknown and no space figure", DiskOfPath::unknown(), std::nullopt, card.size, {unknown, no_space_info}},
      {"just enough", DiskOfPath::on_disk(1), DriveSpace{"NTFS", card.size + 16 * MiB}, card.size, {}},
      {"one byte short",
       DiskOfPath::on_disk(1),
       DriveSpace{"NTFS", 20 * MiB - 1},
       4 * MiB,
       {"Not enough free space there: the image needs 20.0 MB, the drive has 20.0 MB free."}},
      {"FAT32, card just fits", DiskOfPath::on_disk(1), DriveSpace{"FAT32", 64'000'000'000}, 4'294'967'295, {}},
      {"FAT32, card too large", DiskOfPath::on_disk(1), DriveSpace{"fat32", 64'000'000'000}, 4'294'967'296, {fat32}},
      {"on the card, full FAT32",
       DiskOfPath::on_disk(5),
       DriveSpace{"FAT32", 0},
       card.size,
       {on_card, "Not enough free space there: the image needs 29.8 GB, the drive has 0 B free.", fat32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardDescription sized = card;
    sized.size = c.card_size;
    EXPECT_EQ(image_destination_problems(sized, c.disk, c.space), c.expected);
  }
}

TEST(RecoveryDestination, CardsAndSpace) {
  using Severity = DestinationProblem::Severity;
  CardList cards;
  CardDescription rescued;
  rescued.disk_number = 2;
  rescued.size = 1 << 30;
  rescued.model = "SD";
  rescued.serial = "1";
  CardDescription stick = rescued;
  stick.disk_number = 3;
  stick.serial = "2";
  cards.cards = {rescued, stick};
  const RescuedCard session{rescued.size, rescued.model, rescued.serial};
  const DriveSpace space{"NTFS", 21 * MiB};

  EXPECT_TRUE(recovery_destination_problems(DiskOfPath::on_disk(1), space, cards, session, 5 * MiB).empty());
  EXPECT_EQ(
      recovery_destination_problems(DiskOfPath::on_disk(1), space, cards, session, 5 * MiB + 1),
      (std::vector<DestinationProblem>{
          {Severity::Error, "Not enough free space there: the files need 5.00 MB, the drive has 21.0 MB free."}}));
  EXPECT_EQ(recovery_destination_problems(DiskOfPath::on_disk(2), space, cards, session, 0),
            (std::vector<DestinationProblem>{
                {Severity::Error,
                 "That folder is on the card being rescued. Saving there would overwrite the data you are trying to "
                 "recover."}}));
  EXPECT_EQ(
      recovery_destination_problems(DiskOfPath::on_disk(3), space, cards, session, 0),
      (std::vector<DestinationProblem>{
          {Severity::Warning, "That folder is on a removable card or stick. Make sure it is not the damaged card."}}));
  // Without a session card, any listed card only warns.
  EXPECT_EQ(recovery_destination_problems(DiskOfPath::on_disk(2), space, cards, std::nullopt, 0)[0].severity,
            Severity::Warning);
  EXPECT_EQ(recovery_destination_problems(DiskOfPath::unknown(), std::nullopt, cards, session, 0),
            (std::vector<DestinationProblem>{
                {Severity::Error, "Relvane cannot tell which drive that folder is on, so it will not use it."},
                {Severity::Error, "Relvane cannot check the free space in that folder."}}));
  EXPECT_TRUE(recovery_destination_problems(DiskOfPath::network_path(), space, cards, session, 0).empty());
}

TEST(RecoveryDestination, FilesOf4GiBOrMoreAreNamedOnAFat32DriveOnly) {
  EXPECT_FALSE(too_large_for_fat32(4'294'967'295ULL));
  EXPECT_TRUE(too_large_for_fat32(4'294'967'296ULL));
  const DriveSpace fat32{"FAT32", 1ULL << 40};
  const DriveSpace exfat{"exFAT", 1ULL << 40};
  const std::vector<std::string> one = {"MVI_0001.MP4"};
  const std::vector<std::string> five = {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"};
  const CardList no_cards;
  EXPECT_TRUE(recovery_destination_problems(DiskOfPath::on_disk(1), exfat, no_cards, std::nullopt, 0, five).empty());
  EXPECT_TRUE(recovery_destination_problems(DiskOfPath::on_disk(1), fat32, no_cards, std::nullopt, 0, {}).empty());
  EXPECT_EQ(recovery_destination_problems(DiskOfPath::on_disk(1), fat32, no_cards, std::nullopt, 0, one),
            (std::vector<DestinationProblem>{
                {DestinationProblem::Severity::Error,
                 "That drive is formatted FAT32, which cannot hold files of 4 GiB or more: MVI_0001.MP4. Choose an "
                 "NTFS or exFAT drive, or untick that file."}}));
  const auto many = recovery_destination_problems(DiskOfPath::on_disk(1), fat32, no_cards, std::nullopt, 0, five);
  ASSERT_EQ(many.size(), 1U);
  EXPECT_NE(many[0].text.find("a.mp4, b.mp4, c.mp4 and 2 more. "), std::string::npos) << many[0].text;
  EXPECT_NE(many[0].text.find("untick those files"), std::string::npos);
}

}  // namespace
}  // namespace relvane
