#include "scan/scan_job.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "carve/carve_sweep.h"
#include "scan/card_content.h"
#include "carve/carve_window.h"
#include "carve/taken.h"
#include "exfat/exfat_reader.h"
#include "found/found_bytes.h"
#include "fat/fat_reader.h"
#include "partition/partitions.h"
#include "scan/deep_pass.h"
#include "scan/lost_folders.h"
#include "scan/piece_search.h"
#include "util/bytes.h"
#include "util/text.h"

namespace relvane {

void ScanProgress::set(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t found,
                       ProgressUnit unit) {
  std::lock_guard lock(mutex_);
  values_ = ScanProgressValues{phase, done, total, found, unit};
}

ScanProgressValues ScanProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

// [offset, offset + length) of every extent, sorted and merged where ranges
// overlap or touch.
ByteRanges claimed_ranges(const std::vector<FoundFile>& files) {
  ByteRanges ranges;
  for (const FoundFile& file : files)
    for (const Extent& extent : file.extents) ranges.emplace_back(extent.offset, extent.offset + extent.length);
  return merged(std::move(ranges));
}

// Asks about the single byte at offset. With one claimed extent at 4096 of length 1024, offset
// 5119 is inside and 5120, where the next file may start, is not.
bool inside_claimed(const ByteRanges& claimed, std::uint64_t offset) { return overlaps_any(claimed, offset, offset + 1); }

std::string volume_name(const LocatedFilesystem& located) {
  return fmt::format("{} filesystem at {}", kind_name(located.kind), size_text(located.offset));
}

// Opens one located filesystem, adding its messages. Nothing when it cannot
// be read, which the messages then say (unless the scan was stopped).
std::optional<ScanVolume> open_volume(const std::shared_ptr<const ImageReader>& reader,
                                      const LocatedFilesystem& located, const StopFlag& stop,
                                      std::vector<std::string>& messages) {
  const std::string name = volume_name(located);
  std::unique_ptr<VolumeRecords> records;
  // Holds a view of string literals only, so it stays valid until it is copied into the messages
  // below.
  std::string_view empty_note;
  if (located.is_exfat()) {
    auto volume = open_exfat(reader, located.offset, std::get<ExfatBootParams>(located.params), &stop);
    if (!volume) {
      messages.push_back(fmt::format("{} could not be opened: {}.", name, volume.error()));
      return std::nullopt;
    }
    if (volume->almost_empty)
      empty_note = "It is almost empty, as after a format. A deep scan looks for the folders that were there before.";
    // From here on the volume is reached through VolumeRecords alone, so the later steps need no
    // case for the kind of filesystem.
    records = std::make_unique<ExfatVolume>(std::move(*volume));
  } else {
    auto volume = open_fat(reader, located.offset, std::get<FatBootParams>(located.params), &stop);
    if (!volume) {
      if (!stop.load()) messages.push_back(fmt::format("{} could not be opened: {}.", name, volume.error()));
      return std::nullopt;
    }
    if (volume->table_empty)
      empty_note =
          "Its allocation table is empty, as after a format. A deep scan looks for the folders that were there "
          "before.";
    records = std::make_unique<FatVolume>(std::move(*volume));
  }
  messages.push_back(fmt::format("{}, found by {}.", name, located.found_by));
  if (!empty_note.empty()) messages.emplace_back(empty_note);
  ScanVolume opened;
  opened.volume = std::move(records);
  opened.name = name;
  return opened;
}

// Walks a volume from its root. A volume whose listing runs out of memory
// is left out with a message, and the files it had added so far are taken
// back, so that a bogus volume cannot crowd out the others.
void walk_from_root(ScanVolume& volume, const StopFlag& stop, std::vector<FoundFile>& found,
                    std::vector<std::string>& messages) {
  // Files from earlier volumes sit below this index and must survive a rollback; everything from
  // it on was added by this walk.
  const std::size_t before = found.size();
  try {
    walk_volume(*volume.volume, volume.volume->root_task(), stop, volume.walk, found);
    return;
  } catch (const std::bad_alloc&) {
  }
  // The cleanup runs after the handler has ended. Erasing the tail leaves the vector's capacity as
  // it was, so shrink_to_fit then asks for that memory back for the volumes still to be walked.
  found.erase(found.begin() + static_cast<std::ptrdiff_t>(before), found.end());
  found.shrink_to_fit();
  // While this flag is set, a further walk of the volume returns at once, and walk_limit_messages
  // would report a shortened listing on top of the message below.
  volume.walk.budget.exceeded = false;
  messages.push_back(fmt::format("{} was skipped: there was not enough memory to read it.", volume.name));
}

// Step 6 of the job: one pass over every sector for lost-folder starts and
// carving, then the lost folders rebuilt into files. Every sector outside
// the listed files is offered to the carving, also inside earlier hits.
void deep_scan(const ImageReader& reader, const StopFlag& stop, ScanProgress& progress,
               std::vector<ScanVolume>& volumes, std::vector<CarvedFile>& carved,
               std::vector<std::uint64_t>& broken_jpegs, std::vector<FoundFile>& files,
               std::vector<std::string>& messages) {
  // Taken once, before lost folders are rebuilt. A hit inside a file rebuilt later can therefore
  // still be carved here; add_carved_files drops it, because it computes the claimed ranges
  // afresh.
  const ByteRanges claimed = claimed_ranges(files);
  const std::uint64_t length = reader.length();
  const ImageSource source(reader);
  CarveSweep sweep(source, &stop);
  for_each_sector(
      reader, stop,
      [&](std::uint64_t d) { progress.set(kPhaseDeepScan, d, length, sweep.files().size() + files.size()); },
      [&](std::uint64_t u, std::span<const std::byte> sector, const DeepChunk&) {
        // Folder starts are looked for in every sector, claimed or not; only the carving is
        // limited to sectors that begin outside the listed files.
        for (ScanVolume& volume : volumes) detect_folder_start(volume, u, sector);
        if (!inside_claimed(claimed, u)) sweep.offer(u, sector);
      });
  carved = sweep.take_files();
  broken_jpegs = sweep.take_broken_jpegs();

  progress.set(kPhaseRebuilding, 0, 0, carved.size() + files.size());
  for (ScanVolume& volume : volumes) {
    rebuild_lost_folders(volume, stop, files);
    if (volume.candidates_cut)
      messages.push_back(fmt::format(
          "The {} holds more folder data in its free space than a scan can follow; some lost folders were not "
          "rebuilt.",
          volume.name));
  }
}

// Shows the joining phase at the first of `total` files, with `found` files
// found so far; the tally it answers moves it on.
JoinTally joining(ScanProgress& progress, std::size_t total, std::size_t found) {
  progress.set(kPhaseJoining, 0, total, found, ProgressUnit::Files);
  return [&progress, found](std::size_t done, std::size_t of) {
    progress.set(kPhaseJoining, done, of, found, ProgressUnit::Files);
  };
}

// Joins the pieces of deleted and lost-folder files from index from on whose
// chains are gone, volume by volume.
void join_pieces(const std::vector<ScanVolume>& volumes, const ImageReader& reader, std::vector<FoundFile>& files,
                 std::size_t from, const JoinLimits& limits, const StopFlag& stop, ScanProgress& progress) {
  for (const ScanVolume& volume : volumes) {
    const VolumeRecords& records = *volume.volume;
    std::vector<std::size_t> indices;
    for (std::size_t i = from; i < files.size(); ++i) {
      const FoundFile& f = files[i];
      if ((f.source != FileSource::Deleted && f.source != FileSource::LostFolder) || f.extents.empty() ||
          !joinable_name(f) || !records.cluster_at(f.extents.front().offset))
        continue;
      // Only where the chain is gone: a linked start was placed by its chain.
      const auto start = records.cluster_at(f.extents.front().offset);
      if (records.next_cluster(*start) || records.chain_ends(*start)) continue;
      indices.push_back(i);
    }
    if (indices.empty()) continue;
    join_fragmented_files(records, reader, files, indices, limits, stop,
                          joining(progress, indices.size(), files.size()));
  }
}

// A carved file as found.
FoundFile carved_file(const CarvedFile& hit) {
  FoundFile file;
  file.folder = {hit.extension};
  // The number is the sector where the hit starts, padded to ten digits: offset 1048576 / 512 =
  // 2048 gives carved_0000002048.jpg. Different start sectors thus give different names.
  file.name = fmt::format("carved_{:010}.{}", hit.offset / 512, hit.extension);
  // A hit of length zero gets no extent, so it claims no range and its size stays 0.
  if (hit.length != 0) file.extents.push_back(Extent{hit.offset, hit.length});
  file.size = hit.length;
  // At most one of these two flags is set; for any other kind of end both stay false.
  file.length_estimated = hit.end == CarveEnd::Estimated;
  file.length_from_header = hit.end == CarveEnd::FromHeader;
  file.ends_early = hit.ends_early;
  file.source = FileSource::Carved;
  return file;
}

// The carved files not yet joined, and the JPEG starts the carver could not
// follow (broken_jpegs) that lie outside every found file, whose first byte
// is one `lies_here` takes; each start as a file start_length bytes long.
struct ToJoin {
  std::vector<std::size_t> indices;
  std::vector<FoundFile> starts;
};
template <class Where>
ToJoin carved_to_join(const std::vector<FoundFile>& files, const std::vector<std::uint64_t>& broken_jpegs,
                      const ByteRanges& claimed, std::uint64_t start_length, Where lies_here) {
  ToJoin join;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].source == FileSource::Carved && files[i].extents.size() == 1 && files[i].joined_pieces == 0 &&
        joinable_name(files[i]) && lies_here(files[i].extents.front().offset))
      join.indices.push_back(i);
  for (const std::uint64_t offset : broken_jpegs)
    if (lies_here(offset) && !inside_claimed(claimed, offset))
      join.starts.push_back(carved_file(CarvedFile{offset, "jpg", start_length, CarveEnd::Estimated}));
  return join;
}

// Joins carved JPEGs that break at a cluster boundary of a volume they lie
// in, volume by volume, then those outside every volume, and the JPEG
// starts the carver could not follow: those that join are added as carved
// files.
void join_carved(const std::vector<ScanVolume>& volumes, const ImageReader& reader, std::vector<FoundFile>& files,
                 const std::vector<std::uint64_t>& broken_jpegs, const JoinLimits& limits, const StopFlag& stop,
                 ScanProgress& progress) {
  const ByteRanges claimed = claimed_ranges(files);
  for (const ScanVolume& volume : volumes) {
    const VolumeRecords& records = *volume.volume;
    ToJoin join = carved_to_join(files, broken_jpegs, claimed, records.bytes_per_cluster(),
                                 [&](std::uint64_t offset) { return records.cluster_at(offset).has_value(); });
    if (join.indices.empty() && join.starts.empty()) continue;
    const JoinTally tally = joining(progress, join.indices.size() + join.starts.size(), files.size());
    join_carved_jpegs(records, reader, files, join.indices, std::move(join.starts), limits, stop, tally);
  }
  // Outside every volume's clusters (no filesystem found, or one that no
  // longer covers the card), on the cluster sizes cards are formatted with.
  ToJoin join = carved_to_join(files, broken_jpegs, claimed, 512, [&](std::uint64_t offset) {
    return std::none_of(volumes.begin(), volumes.end(), [&](const ScanVolume& v) {
      const VolumeRecords& r = *v.volume;
      const std::uint64_t first = r.cluster_offset(2);
      return offset >= first && offset - first < r.cluster_count() * r.bytes_per_cluster();
    });
  });
  if (join.indices.empty() && join.starts.empty()) return;
  const JoinTally tally = joining(progress, join.indices.size() + join.starts.size(), files.size());
  join_unplaced_jpegs(reader, files, join.indices, std::move(join.starts), limits, stop, tally);
}

}  // namespace

void deduplicate_found_files(std::vector<FoundFile>& files) {
  struct KeyHash {
    std::size_t operator()(const Range& key) const {
      // The offset is multiplied before the xor; a plain xor would give 0 for every key whose
      // offset equals its size.
      return std::hash<std::uint64_t>{}(key.first * 0x9E3779B97F4A7C15ULL ^ key.second);
    }
  };
  // The index of the listing kept for each key: the lowest source, then one
  // from a live entry, then the first.
  const auto rank = [&](std::size_t i) { return std::pair(files[i].source, files[i].deleted_entry); };
  std::unordered_map<Range, std::size_t, KeyHash> best;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].extents.empty()) continue;
    // The strict comparison keeps the earlier file on a tie. If file 3 is Deleted and file 7 is
    // Existing with the same offset and size, 7 replaces 3. Files that share a start but differ in
    // size have different keys, and both stay.
    auto [it, inserted] = best.try_emplace(Range{files[i].extents.front().offset, files[i].size}, i);
    if (!inserted && rank(i) < rank(it->second)) it->second = i;
  }
  std::vector<FoundFile> kept;
  kept.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    FoundFile& file = files[i];
    // The first loop entered a key for every file with extents, so at() finds one here. Each
    // file's key is read before that file is moved out.
    if (file.extents.empty()) {
      if (file.source != FileSource::Existing) continue;
    } else if (best.at(Range{file.extents.front().offset, file.size}) != i) {
      continue;
    }
    kept.push_back(std::move(file));
  }
  files = std::move(kept);
}

std::size_t add_carved_files(std::vector<FoundFile>& files, const std::vector<CarvedFile>& carved) {
  // Not refreshed as hits are added, so a carved file that starts inside another carved file is
  // kept too.
  const ByteRanges claimed = claimed_ranges(files);
  std::size_t added = 0;
  for (const CarvedFile& hit : carved) {
    if (inside_claimed(claimed, hit.offset)) continue;
    files.push_back(carved_file(hit));
    ++added;
  }
  return added;
}

void mark_unreadable(std::vector<FoundFile>& files, const ImageReader& reader) {
  // Bytes past the end of the image were never rescued either.
  for (FoundFile& file : files)
    file.includes_unreadable = std::any_of(file.extents.begin(), file.extents.end(), [&](const Extent& e) {
      // An empty extent touches no bytes and must not mark its file, wherever it points.
      return e.length != 0 && reader.lacks_bytes(e.offset, e.length);
    });
}

void read_dates_taken(std::vector<FoundFile>& files, const ImageReader& reader, const StopFlag& stop) {
  for (FoundFile& file : files) {
    if (stop.load()) return;
    // Files outside the known type groups and files without placed bytes are skipped without
    // reading the image.
    if (type_group(file) == TypeGroup::Other || file.size == 0) continue;
    file.taken = date_taken(FoundFileBytes(reader, file));
  }
}

ScanResult run_scan(std::shared_ptr<const ImageReader> reader, bool deep,
                    std::shared_ptr<const StopFlag> stop, std::shared_ptr<ScanProgress> progress) {
  ScanResult result;
  auto& messages = result.messages;

  progress->set(kPhaseLooking, 0, 0, 0);
  // A counterfeit card's image repeats itself past what the card stores:
  // the scan keeps to the part that is the card's own.
  const CardContent content = inspect_card_content(*reader, stop.get());
  // Replaces the local pointer, so locating, opening, walking, carving and the unreadable check
  // below all work within the limit. The caller's reader is untouched.
  if (content.real_capacity) reader = reader->limited(*content.real_capacity);
  // This assigns rather than appends, so it has to come before any other message is added.
  messages = card_content_messages(content);
  if (const std::uint64_t unreadable = reader->unreadable_total(); unreadable != 0)
    messages.push_back(fmt::format(
        "{} of the card could not be read. Files touching those areas are marked Poor.", size_text(unreadable)));

  const std::vector<LocatedFilesystem> located = locate_filesystems(*reader, stop.get());
  if (located.empty())
    messages.emplace_back(
        "No FAT or exFAT filesystem was found. Files can still be found by signature in a deep scan, "
        "without names or dates.");

  std::vector<ScanVolume> volumes;
  for (const LocatedFilesystem& fs : located) {
    // Caught per filesystem, so one that needs too much memory does not keep the others from being
    // opened.
    try {
      if (auto volume = open_volume(reader, fs, *stop, messages)) volumes.push_back(std::move(*volume));
    } catch (const std::bad_alloc&) {
      messages.push_back(fmt::format("{} was skipped: there was not enough memory to read it.", volume_name(fs)));
    }
  }

  progress->set(kPhaseReadingFolders, 0, 0, 0);
  std::vector<FoundFile>& files = result.files;
  for (ScanVolume& volume : volumes) walk_from_root(volume, *stop, files, messages);

  JoinLimits join_limits;
  join_limits.deadline = std::chrono::steady_clock::now() + kJoinSecondsPerScan;
  join_limits.only_with_signs = !deep;
  // Done before the deep scan, so that the extents of joined files already count as claimed when
  // it chooses sectors to carve.
  if (!stop->load()) join_pieces(volumes, *reader, files, 0, join_limits, *stop, *progress);
  // Files below this index have had their join attempt; the second join_pieces call starts here
  // and handles only what the deep scan added.
  const std::size_t walked = files.size();

  std::vector<CarvedFile> carved;
  std::vector<std::uint64_t> broken_jpegs;
  if (deep && !stop->load()) {
    deep_scan(*reader, *stop, *progress, volumes, carved, broken_jpegs, files, messages);
    if (!stop->load()) join_pieces(volumes, *reader, files, walked, join_limits, *stop, *progress);
  }
  // Asked once both the root walks and the lost-folder walks are over, because they share one
  // state per volume; each limit is then reported once.
  for (const ScanVolume& volume : volumes)
    for (std::string& message : walk_limit_messages(volume.walk, volume.name)) messages.push_back(std::move(message));

  // Runs before mark_overwritten: a deleted entry with the same start and size as a live file is
  // dropped as a duplicate instead of being listed as overwritten by it.
  deduplicate_found_files(files);
  mark_overwritten(files);
  if (const auto lost = std::count_if(files.begin(), files.end(),
                                      [](const FoundFile& f) { return f.source == FileSource::LostFolder; });
      lost != 0)
    messages.push_back(
        fmt::format("{} files were found in folders that are no longer linked from the card's file list.", lost));
  // Comes before join_carved, which picks its candidates from the Carved files in the list.
  std::size_t added = add_carved_files(files, carved);
  if (deep && !stop->load()) {
    const std::size_t before = files.size();
    join_carved(volumes, *reader, files, broken_jpegs, join_limits, *stop, *progress);
    added += files.size() - before;
  }
  if (added != 0)
    messages.push_back(fmt::format("{} files were found by signature only. They have no names or dates.", added));
  // Joining can change a file's extents, so unreadable areas and dates are read only now. Sorting
  // comes last, when no step relies on indices any more.
  mark_unreadable(files, *reader);
  read_dates_taken(files, *reader, *stop);
  sort_found_files(files);

  // Loaded once, so the result's flag and the closing message agree even if a stop arrives in
  // between.
  result.stopped = stop->load();
  if (result.stopped) messages.emplace_back("The scan was stopped early. The list is incomplete.");
  else if (files.empty()) messages.push_back(nothing_found_message(deep, content));
  progress->set(kPhaseDone, 1, 1, files.size());
  return result;
}

ScanWorker ScanWorker::spawn(std::shared_ptr<const ImageReader> reader, bool deep,
                             std::shared_ptr<StopFlag> stop, std::shared_ptr<ScanProgress> progress) {
  ScanWorker worker;
  // The closure holds its own shared pointers, so the reader, stop flag and progress record live
  // as long as it does, even if the caller lets go of them. It passes these on instead of the
  // references it is given, because run_scan takes shared ownership.
  worker.worker_ = Worker<ScanProgress, ScanResult>::start(
      progress, stop,
      [reader = std::move(reader), deep, stop, progress](const StopFlag&, ScanProgress&) {
        return run_scan(reader, deep, stop, progress);
      });
  return worker;
}

}  // namespace relvane
