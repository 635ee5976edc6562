/*
 * Makes a card image on disk and gives out an opener that reads it as a slow, partly damaged card.
 * make_demo_card first fills the file with numbered noise sectors, then picks the bad ranges, and
 * then lays a small FAT16 filesystem over the noise, with one picture placed across a bad range.
 * The order matters, as the filesystem is written into the existing file and needs the position of
 * the damage. demo_aware_opener later recognises the card by its description and wraps the
 * simulated source in PacedCard, which adds only delays.
 */
#include "app/demo_card.h"

#include <fmt/format.h>

#include <fstream>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace relvane::app {

namespace {

namespace fs = std::filesystem;

// A card source that reads at the pace of a slow card and takes a while
// over a bad sector, around the simulated card.
class PacedCard final : public CardSource {
 public:
  // Takes over the inner source. bytes_per_second has to be above zero, since each read divides by
  // it.
  PacedCard(std::unique_ptr<CardSource> inner, double bytes_per_second, std::chrono::milliseconds bad_delay)
      : inner_(std::move(inner)), bytes_per_second_(bytes_per_second), bad_delay_(bad_delay) {}

  std::uint64_t size() const override { return inner_->size(); }
  std::uint32_t sector_size() const override { return inner_->sector_size(); }
  ReadResult read_at(std::uint64_t pos, std::byte* buffer, std::size_t len) override {
    // The wait grows with the length asked for: 1 MiB at 8 MiB per second takes an eighth of a
    // second. It comes before the read and so applies whatever the outcome; a read error then adds
    // bad_delay_ on top.
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(len) / bytes_per_second_));
    ReadResult result = inner_->read_at(pos, buffer, len);
    if (result.outcome == ReadOutcome::ReadError) std::this_thread::sleep_for(bad_delay_);
    return result;
  }
  bool set_read_timeout(std::chrono::milliseconds limit) override { return inner_->set_read_timeout(limit); }
  bool still_present() override { return inner_->still_present(); }
  std::shared_ptr<Canceller> canceller() override { return inner_->canceller(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<CardSource> inner_;
  double bytes_per_second_;
  std::chrono::milliseconds bad_delay_;
};

// A FAT16 filesystem over the noise, so that the demonstration goes on to a
// scan that finds something: a camera's folders with a few small pictures,
// one of them deleted and one lying across the card's longer damaged area
// (so it comes out Poor), and a note in the root folder.
class DemoFilesystem {
 public:
  static constexpr std::uint32_t kSector = 512;
  static constexpr std::uint32_t kSectorsPerCluster = 4;
  static constexpr std::uint32_t kClusterBytes = kSector * kSectorsPerCluster;
  static constexpr std::uint32_t kReserved = 4;
  static constexpr std::uint32_t kRootEntries = 512;

  // Each member is worked out from the ones before it. For 64 MiB there are 131072 sectors and 129
  // sectors per FAT, so the data starts at sector 4 + 258 + 32 = 294. The FAT starts zeroed, which
  // marks all clusters free.
  explicit DemoFilesystem(std::uint64_t size)
      : total_sectors_(static_cast<std::uint32_t>(size / kSector)),
        fat_sectors_(fat_sectors_for(total_sectors_)),
        data_start_(kReserved + 2 * fat_sectors_ + kRootEntries * 32 / kSector),
        fat_(std::size_t{fat_sectors_} * kSector, 0) {
    // The first two FAT entries are reserved and belong to no cluster. The low byte of the first
    // repeats the media byte F8 of the boot sector.
    set_fat(0, 0xFFF8);
    set_fat(1, 0xFFFF);
  }

  // Data clusters are numbered from 2, so cluster 2 lies at the start of the data area, byte
  // 150528 on a 64 MiB card. A smaller number would wrap round in the unsigned subtraction.
  std::uint64_t cluster_offset(std::uint32_t cluster) const {
    return (std::uint64_t{data_start_} + std::uint64_t{cluster - 2} * kSectorsPerCluster) * kSector;
  }
  // The reverse of cluster_offset, rounded down to the cluster that holds the byte. The offset has
  // to lie in the data area.
  std::uint32_t cluster_at(std::uint64_t offset) const {
    return static_cast<std::uint32_t>((offset / kSector - data_start_) / kSectorsPerCluster + 2);
  }

  // Writes the boot sector, both FATs and the root folder into out, and the
  // folders and files as they are added.
  void write_tables(std::fstream& out) {
    // The offsets below are those of the FAT16 boot sector, with numbers stored low byte first.
    // Bytes not set stay zero.
    std::vector<char> boot(kSector, 0);
    const char jump[] = {'\xEB', '\x3C', '\x90'};
    std::copy(jump, jump + 3, boot.begin());
    put_text(boot, 3, "RELVANE ");
    put16(boot, 11, kSector);
    boot[13] = static_cast<char>(kSectorsPerCluster);
    put16(boot, 14, kReserved);
    boot[16] = 2;
    put16(boot, 17, kRootEntries);
    boot[21] = '\xF8';
    put16(boot, 22, fat_sectors_);
    put16(boot, 24, 63);
    put16(boot, 26, 255);
    // The count goes into the 32-bit field, because the 131072 sectors of a 64 MiB card do not fit
    // into 16 bits. The 16-bit field at 19 stays zero, which sends readers here.
    put32(boot, 32, total_sectors_);
    boot[36] = '\x80';
    boot[38] = 0x29;
    put32(boot, 39, 0x52454C56);
    put_text(boot, 43, "DEMO CARD  ");
    put_text(boot, 54, "FAT16   ");
    boot[510] = 0x55;
    boot[511] = '\xAA';
    write_at(out, 0, boot);
    // Both copies come from the same fat_, so they agree. Clusters chained after this point would
    // not reach the image.
    write_at(out, std::uint64_t{kReserved} * kSector, fat_);
    write_at(out, (std::uint64_t{kReserved} + fat_sectors_) * kSector, fat_);
    // Pads the root folder to its full 16384 bytes. Without the zeros, the noise underneath would
    // be read as further entries.
    root_.resize(kRootEntries * 32, 0);
    write_at(out, (std::uint64_t{kReserved} + 2 * std::uint64_t{fat_sectors_}) * kSector, root_);
  }

  std::vector<char>& root() { return root_; }

  // Claims count clusters from first on and chains them, unless deleted.
  void chain(std::uint32_t first, std::uint32_t count, bool deleted = false) {
    // Three clusters from 4 on give 4 to 5, 5 to 6, and 6 the end mark FFFF. For a deleted file
    // nothing is written, so its clusters stay marked free while its data remains on the card.
    for (std::uint32_t i = 0; i < count && !deleted; ++i) set_fat(first + i, i + 1 == count ? 0xFFFF : first + i + 1);
  }

  // name83 is the 11-byte form, padded with spaces and without a dot, as in "README  TXT". The
  // folder grows with zeros when the slot lies past its end.
  static void entry(std::vector<char>& folder, std::size_t slot, std::string_view name83, std::uint8_t attributes,
                    std::uint32_t cluster, std::uint32_t size, bool deleted = false) {
    const std::size_t at = slot * 32;
    if (folder.size() < at + 32) folder.resize(at + 32, 0);
    put_text(folder, at, name83);
    // Deleting overwrites only the first byte of the name. The start cluster and size stay in the
    // entry, so the file can still be found from it.
    if (deleted) folder[at] = '\xE5';
    folder[at + 11] = static_cast<char>(attributes);
    // 14 May 2026, 10:2x, a camera's local time.
    const std::uint16_t date = static_cast<std::uint16_t>(((2026 - 1980) << 9) | (5 << 5) | 14);
    // The slot moves the minute, so slot 3 gets 23. The remainder keeps it from 20 to 49, a valid
    // minute.
    const std::uint16_t time = static_cast<std::uint16_t>((10 << 11) | ((20 + slot % 30) << 5));
    put16(folder, at + 14, time);
    put16(folder, at + 16, date);
    put16(folder, at + 18, date);
    put16(folder, at + 22, time);
    put16(folder, at + 24, date);
    put16(folder, at + 26, cluster);
    put32(folder, at + 28, size);
  }

  // Replaces just the bytes given; the rest of a partly filled cluster keeps its noise. A failed
  // write is remembered by the stream, and write_demo_filesystem checks for it once at the end.
  static void write_at(std::fstream& out, std::uint64_t offset, const std::vector<char>& bytes) {
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  // Two bytes per cluster, rounded up to whole sectors: 32770 entries take 65540 bytes, so 129
  // sectors. The count covers the whole card, tables included, and so comes out slightly larger
  // than the data area needs.
  static std::uint32_t fat_sectors_for(std::uint32_t total) {
    const std::uint32_t clusters = total / kSectorsPerCluster + 2;
    return (clusters * 2 + kSector - 1) / kSector;
  }
  void set_fat(std::uint32_t cluster, std::uint32_t value) { put16(fat_, std::size_t{cluster} * 2, value); }
  // Bits above the lowest 16 are dropped, so cluster numbers have to fit into 16 bits.
  static void put16(std::vector<char>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  static void put32(std::vector<char>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
  }
  static void put_text(std::vector<char>& b, std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // The constructor relies on this order of declaration, because members are initialised in it and
  // the later ones are computed from the earlier.
  std::uint32_t total_sectors_;
  std::uint32_t fat_sectors_;
  std::uint32_t data_start_;
  std::vector<char> fat_;
  std::vector<char> root_;
};

// A small picture, 24-bit BMP: a soft gradient in the hue of `seed`.
std::vector<char> demo_picture(int seed) {
  constexpr int kWidth = 160;
  constexpr int kHeight = 120;
  // BMP rows are padded to a multiple of four bytes. 160 pixels give 480, which already is one, so
  // changing the width may call for padding.
  constexpr int kRow = kWidth * 3;
  constexpr int kPixels = kRow * kHeight;
  std::vector<char> bmp(54 + kPixels, 0);
  auto put32 = [&bmp](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<std::uint32_t>(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, kWidth);
  put32(22, kHeight);
  bmp[26] = 1;
  bmp[28] = 24;
  put32(34, kPixels);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t at = 54 + static_cast<std::size_t>(y * kRow + x * 3);
      // The bytes of a pixel are blue, green, red. Values past 255 wrap round: seed 3 starts its
      // blue at 270, which is stored as 14.
      bmp[at] = static_cast<char>((x * 255 / kWidth + seed * 90) & 0xFF);
      bmp[at + 1] = static_cast<char>((y * 255 / kHeight + seed * 40) & 0xFF);
      bmp[at + 2] = static_cast<char>((200 - seed * 30 + (x + y) / 4) & 0xFF);
    }
  }
  return bmp;
}

// Lays the filesystem over the image file written before.
bool write_demo_filesystem(const fs::path& image, std::uint64_t size, std::uint64_t damaged_at) {
  // Opening for both reading and writing keeps the contents and needs the file to exist, so the
  // noise must have been written before.
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) return false;
  DemoFilesystem fat(size);
  constexpr std::uint8_t kFolder = 0x10;
  constexpr std::uint8_t kFile = 0x20;
  const std::uint32_t dcim = 2;
  const std::uint32_t camera = 3;
  fat.chain(dcim, 1);
  fat.chain(camera, 1);
  std::vector<char> dcim_folder;
  DemoFilesystem::entry(dcim_folder, 0, ".          ", kFolder, dcim, 0);
  // A parent cluster of 0 stands for the root folder, which has no cluster number of its own.
  DemoFilesystem::entry(dcim_folder, 1, "..         ", kFolder, 0, 0);
  DemoFilesystem::entry(dcim_folder, 2, "100DEMO    ", kFolder, camera, 0);
  std::vector<char> camera_folder;
  DemoFilesystem::entry(camera_folder, 0, ".          ", kFolder, camera, 0);
  DemoFilesystem::entry(camera_folder, 1, "..         ", kFolder, dcim, 0);

  // Clusters 2 and 3 belong to the two folders. A picture of 57654 bytes takes 29 clusters of
  // 2048, so the first runs from 4 to 32 and the second starts at 33.
  std::uint32_t next = 4;
  constexpr int kPictures = 6;
  for (int i = 1; i <= kPictures; ++i) {
    const std::vector<char> picture = demo_picture(i);
    const auto clusters =
        static_cast<std::uint32_t>((picture.size() + DemoFilesystem::kClusterBytes - 1) / DemoFilesystem::kClusterBytes);
    // The fifth picture lies across the damaged area.
    const std::uint32_t first = i == 5 ? fat.cluster_at(damaged_at) - 3 : next;
    // The fifth picture takes nothing from the run at the front. The deleted third one does move
    // next on, so later files do not overwrite its data.
    if (i != 5) next += clusters;
    const bool deleted = i == 3;
    fat.chain(first, clusters, deleted);
    const std::string name = fmt::format("IMG_{:04}BMP", i);
    // Slots 0 and 1 hold the two dot entries, so picture 1 goes into slot 2.
    DemoFilesystem::entry(camera_folder, static_cast<std::size_t>(i + 1), name, kFile, first,
                          static_cast<std::uint32_t>(picture.size()), deleted);
    DemoFilesystem::write_at(out, fat.cluster_offset(first), picture);
  }
  const std::string note_text =
      "This is the demonstration card of Relvane. Its pictures are made up; its damage is simulated.\r\n";
  const std::uint32_t note = next;
  fat.chain(note, 1);
  DemoFilesystem::write_at(out, fat.cluster_offset(note), std::vector<char>(note_text.begin(), note_text.end()));
  DemoFilesystem::entry(fat.root(), 0, "DEMO CARD  ", 0x08, 0, 0);
  DemoFilesystem::entry(fat.root(), 1, "DCIM       ", kFolder, dcim, 0);
  DemoFilesystem::entry(fat.root(), 2, "README  TXT", kFile, note, static_cast<std::uint32_t>(note_text.size()));
  // Fills each folder up to its whole cluster with zeros, which end the listing; the noise left
  // there would otherwise look like entries.
  dcim_folder.resize(DemoFilesystem::kClusterBytes, 0);
  camera_folder.resize(DemoFilesystem::kClusterBytes, 0);
  DemoFilesystem::write_at(out, fat.cluster_offset(dcim), dcim_folder);
  DemoFilesystem::write_at(out, fat.cluster_offset(camera), camera_folder);
  // Comes last because the FAT and the root folder are complete only after all chains and entries
  // have been added.
  fat.write_tables(out);
  out.close();
  return !out.fail();
}

}  // namespace

Result<DemoCard> make_demo_card(const fs::path& folder, std::uint64_t size) {
  constexpr std::uint64_t kSector = 512;
  // Rounds down to whole MiB, so that the 1 MiB chunks below fill the file exactly. The minimum is
  // tested after rounding: 8.5 MiB becomes 8 and passes, 7.9 becomes 7 and is refused.
  size = size / (1024 * 1024) * (1024 * 1024);
  if (size < 8 * 1024 * 1024) return Unexpected(std::string("The demonstration card needs at least 8 MiB."));
  std::error_code ec;
  // The error is not looked at here: without the folder the file cannot be opened, and the check
  // after writing reports it.
  fs::create_directories(folder, ec);
  DemoCard demo;
  demo.image = folder / "demonstration-card.img";
  {
    std::ofstream out(demo.image, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1024 * 1024);
    // The fixed start value gives the same image at each run. It must not be zero, since the
    // shifts and XORs below would then yield nothing but zeros.
    std::uint32_t noise = 0x2545F491u;
    for (std::uint64_t at = 0; at < size && out; at += chunk.size()) {
      for (std::size_t s = 0; s < chunk.size(); s += kSector) {
        for (std::size_t i = 0; i < kSector; ++i) {
          noise ^= noise << 13;
          noise ^= noise >> 17;
          noise ^= noise << 5;
          chunk[s + i] = static_cast<char>(noise & 0xFF);
        }
        // Each sector starts with its own number, so a sector read from the wrong place can be
        // told: 512 bytes into the second chunk is sector 2049.
        const std::string stamp = fmt::format("Relvane demonstration card, sector {}\n", (at + s) / kSector);
        std::copy(stamp.begin(), stamp.end(), chunk.begin() + static_cast<std::ptrdiff_t>(s));
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    if (!out) {
      return Unexpected(
          fmt::format("Could not write the demonstration card into {}.", platform::path_to_utf8(folder)));
    }
  }
  // A few bad spots: single sectors, a short run and a longer damaged area.
  const std::uint64_t mib = 1024 * 1024;
  // Each pair is a start and an end in bytes. At 64 MiB they begin at 20 MiB, 36 MiB + 4096, 44
  // MiB and 52.5 MiB. The third has to stay the long one, because the filesystem is laid out
  // around bad_ranges[2].
  demo.faults.bad_ranges = {
      {size * 5 / 16, size * 5 / 16 + 3 * kSector},
      {size * 9 / 16 + 4096, size * 9 / 16 + 4096 + kSector},
      {size * 11 / 16, size * 11 / 16 + 48 * kSector},
      {size * 13 / 16 + mib / 2, size * 13 / 16 + mib / 2 + 8 * kSector},
  };

  if (!write_demo_filesystem(demo.image, size, demo.faults.bad_ranges[2].first))
    return Unexpected(fmt::format("Could not write the demonstration card into {}.", platform::path_to_utf8(folder)));

  demo.description.vendor = "Simulated";
  demo.description.model = "demonstration card";
  demo.description.serial = "RELVANE-DEMO";
  demo.description.bus = "not a real card";
  demo.description.size = size;
  demo.description.sector_size = kSector;
  demo.description.disk_number = UINT32_MAX;
  demo.description.write_protect = WriteProtect::WriteProtected;
  return demo;
}

CardOpener demo_aware_opener(DemoCard demo, CardOpener others) {
  return [demo = std::move(demo), others = std::move(others)](
             const CardDescription& card) -> Result<std::unique_ptr<CardSource>> {
    // The card is recognised by comparing descriptions, so it has to be passed as make_demo_card
    // filled it in. Any other goes to the other opener.
    if (!(card == demo.description)) return others(card);
    // The image is looked up at each opening, not when the opener is made, so the file has to stay
    // in place. An error here or in the next step is handed to the caller.
    auto simulated = simulated_card_description(demo.image);
    if (!simulated) return Unexpected(simulated.error());
    auto opened = open_simulated_card(demo.image, demo.faults, *simulated);
    if (!opened) return Unexpected(opened.error());
    return std::unique_ptr<CardSource>(
        std::make_unique<PacedCard>(std::move(*opened), demo.bytes_per_second, demo.bad_sector_delay));
  };
}

}  // namespace relvane::app
