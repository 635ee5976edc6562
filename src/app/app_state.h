// The application state: everything the window remembers between frames,
// owned by the GUI thread alone. The window shell calls update once per
// frame; it takes over what the imaging worker has published, keeps the
// card list fresh on the Card step, draws the side bar, the page of the
// current step and the two dialog windows, and says when the next frame is
// due. Workers never see this record: they get their inputs by value and
// share only their progress record, stop flag and cancel slot.
//
// Everything the state asks of the computer (the clock, the card list, the
// drives, the choosers, the card opener, elevation and the shell) goes
// through AppServices, so tests drive the state and its pages with fakes.
#pragma once

#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/chooser.h"
#include "app/desktop.h"
#include "app/duplicates.h"
#include "app/file_verifier.h"
#include "app/look.h"
#include "app/preview.h"
#include "app/thumbnails.h"
#include "device/card_description.h"
#include "device/card_source.h"
#include "device/drives.h"
#include "imager/imaging_engine.h"
#include "imager/imaging_job.h"
#include "imager/rescue_map.h"
#include "imager/session.h"
#include "recover/recovery.h"
#include "rescue/destinations.h"
#include "scan/scan_job.h"
#include "util/result.h"

namespace relvane::app {

enum class Step : std::uint8_t { Card = 0, Image = 1, Scan = 2, Recover = 3 };

using Clock = std::chrono::steady_clock;

// The file list's columns that a click on the header sorts by; None keeps
// the scan's order.
enum class SortColumn : std::uint8_t { None, Name, Folder, Size, Modified, Taken, FoundAs, Condition };

// The file list's ticks, one per found file, true = to be saved. Every
// change counts a revision, so that totals over many thousands of files are
// summed again only after a change, not in every frame.
class TickList {
 public:
  void assign(std::size_t count, bool ticked) {
    flags_.assign(count, ticked);
    ++revision_;
  }
  void clear() { assign(0, false); }
  void set(std::size_t index, bool ticked) {
    if (index >= flags_.size() || flags_[index] == ticked) return;
    flags_[index] = ticked;
    ++revision_;
  }
  bool operator[](std::size_t index) const { return flags_[index]; }
  std::size_t size() const { return flags_.size(); }
  const std::vector<bool>& flags() const { return flags_; }
  std::uint64_t revision() const { return revision_; }

 private:
  std::vector<bool> flags_;
  std::uint64_t revision_ = 0;
};

// The ticked files' totals as last summed, and for which list and ticks.
struct TickedSums {
  const void* list = nullptr;
  std::uint64_t revision = UINT64_MAX;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  // Of the ticked files, how many the filters hide, for which rows.
  std::uint64_t rows_revision = UINT64_MAX;
  std::uint64_t hidden = 0;
  // The ticked files too large for a FAT32 drive.
  std::vector<std::string> large_files;
};

// How a running job moves, for the time left beside its progress bar and
// for the sign of life when it seems to stand still.
struct Pace {
  Clock::time_point started{};
  Clock::time_point last_change{};
  std::uint64_t last_done = 0;
};

// What the system says about a destination folder, asked off the frame:
// the facts for `folder` as last asked, and the question under way.
struct FolderCheck {
  std::optional<std::filesystem::path> folder;
  std::optional<FolderFacts> facts;
  Clock::time_point asked_at{};
  std::optional<std::filesystem::path> asking;
  Worker<NoProgress, FolderFacts> job;
};

struct AppServices {
  std::function<Clock::time_point()> now;
  // The card list; stops between devices once the flag is set.
  std::function<CardList(const StopFlag&)> list_cards;
  std::function<bool()> is_admin;
  std::function<DiskOfPath(const std::filesystem::path&)> disk_of_path;
  std::function<std::optional<DriveSpace>(const std::filesystem::path&)> drive_space;
  // Whether a folder exists and takes files, and its drive; may be slow,
  // and stops between its questions once the flag is set.
  std::function<FolderFacts(const std::filesystem::path&, const StopFlag&)> folder_facts;
  std::function<Result<std::optional<std::filesystem::path>>(const std::string& title)> pick_folder;
  std::function<Result<std::optional<std::filesystem::path>>(const std::string& title, const FileFilter& filter)>
      pick_file;
  CardOpener open_card;
  std::function<ImagingOptions(std::uint32_t extra_attempts)> imaging_options;
  std::function<Result<void>(const std::optional<std::filesystem::path>&)> restart_as_administrator;
  // Opens a folder or file with its default program; an error when the
  // system has no program for it.
  std::function<Result<void>(const std::string&)> open_with_shell;
  // Closes the window (after the elevated copy has taken over).
  std::function<void()> close_window;
  // A found file's verdict, for the file list's background verifier.
  VerifyOne verify_file;
  // The desktop's colour scheme, asked now and then while following it.
  std::function<std::optional<bool>()> desktop_prefers_dark;
  // Textures of RGBA pixels for the photo previews; without them no
  // preview is shown.
  std::function<std::optional<ImTextureID>(const std::uint8_t* rgba, int width, int height)> make_picture;
  std::function<void(ImTextureID)> free_picture;
  // Where the window's own chooser offers to start: home, drives, media.
  std::function<std::vector<std::pair<std::string, std::filesystem::path>>()> chooser_places;
};

// A previewed file of the list: its texture, or none for "No preview"
// with the reason.
struct Preview {
  std::size_t index = 0;
  std::optional<ImTextureID> texture;
  int width = 0;
  int height = 0;
  std::string reason;
};
// The large preview's picture fits this on its longer side.
inline constexpr int kLargePreviewSide = 2560;
inline constexpr std::size_t kPreviewsKept = 4;

// The services of the real computer: the card reader, the system's drives
// and the desktop's choosers.
AppServices system_services();

// What the window keeps whatever rescue is open: the computer's services,
// the look, the card list, and the choosers' recent folders. "New rescue"
// leaves it as it is.
struct WindowState {
  AppServices services;
  ThemePreference theme = ThemePreference::System;
  std::optional<bool> desktop_dark;
  Clock::time_point desktop_theme_asked_at{};

  // Offered in the card list by `relvane --demo` only: a simulated failing
  // card, which needs no administrator rights to read.
  std::optional<CardDescription> demo_card;
  // The folder of the running program, where the notices file lies.
  std::filesystem::path program_folder;

  std::optional<ImTextureID> logo;
  CardList card_list;
  Clock::time_point cards_refreshed_at{};
  // The card list being read off the frame (libblkid may take seconds).
  Worker<NoProgress, CardList> card_refresh;
  // A read asked for while one was under way: its list may be older than
  // the question, so another read follows it.
  bool card_refresh_again = false;
  bool is_admin = false;
  Choosers choosers;
};

// The Card step: the card picked and where its image goes.
struct CardStepState {
  std::optional<CardDescription> chosen_card;
  std::optional<std::filesystem::path> image_folder;
  std::string image_folder_draft;  // the path field while it is edited
  FolderCheck image_folder_check;
  std::uint32_t extra_attempts = 1;
  // Seconds a card read may take before it is given up and its area tried
  // again later; zero waits as long as the card takes.
  std::uint32_t read_timeout_seconds = static_cast<std::uint32_t>(kDefaultReadTimeout.count());
  bool stopped_using_confirmed = false;
};

// A rescue read again after imaging, and the sentences about its image's
// content (none for an ordinary card).
struct RereadRescue {
  Rescue rescue;
  std::vector<std::string> content_notes;
};

// The Image step: the rescue being imaged, or opened.
struct ImageStepState {
  std::optional<Session> session;
  std::optional<RescueMap> map_entries;
  // Why the map beside an image made elsewhere could not be read; the scan
  // says it first.
  std::optional<std::string> map_problem;
  std::filesystem::path image_file;
  std::optional<ImagingProgress> imaging_snapshot;
  std::optional<ImagingOutcome> imaging_outcome;
  std::optional<ImagingWorker> imaging_worker;
  // "Continue imaging" waits for the card list read after the click.
  bool continue_imaging_asked = false;
  // The session and map read again after imaging, off the frame (a map
  // file can be large), with what the image's bytes say of the card.
  Worker<NoProgress, Result<RereadRescue>> session_reread;
  // Said under a complete image: the card gave only blank data, or it is a
  // counterfeit card that stores less than it reports.
  std::vector<std::string> image_content_notes;
};

// The Scan step.
struct ScanStepState {
  bool deep_scan = true;
  std::shared_ptr<const ImageReader> image_reader;
  std::optional<ScanWorker> scan_worker;
  Pace scan_pace;
  std::shared_ptr<const ScanResult> scan_result;
};

// How writing the list of found files went, as the page says it.
struct ExportMessage {
  bool written = false;
  std::string text;
};

// The Recover step: the file list, its ticks, filters and selection, the
// previews, the save folder and the recovery.
struct RecoverStepState {
  // One per found file of scan_result, same order.
  TickList ticks;
  mutable TickedSums ticked_sums;
  // Indices of the found files that pass the filters, in display order.
  std::vector<std::size_t> shown_rows;
  std::uint64_t rows_revision = 0;  // counts every rebuild of shown_rows
  bool rows_stale = true;
  std::string search;
  std::uint8_t type_filter = 0;      // 0 all, 1 photos, 2 video, 3 other
  std::uint8_t source_filter = 255;  // 255 any, else a FileSource value
  bool hide_poor = false;
  bool hide_damaged = false;  // files whose verifier found damage
  // Only files of this extension (lower case, without the dot; "." for
  // names without one); all when empty.
  std::string extension_filter;
  // Hides files under kSmallFileBytes: the thumbnails carved out of photos.
  bool hide_small = false;
  // The days taken shown (days since 1970, both included); every file when
  // absent, only files with a date taken when present.
  std::optional<std::pair<std::int64_t, std::int64_t>> taken_range;
  // Of the files the other filters let through, how many were taken on
  // each day (ascending), for the date filter's histogram.
  std::vector<std::pair<std::int64_t, std::size_t>> taken_days;
  // The verifier of the found files, and its verdicts as taken over (one
  // per found file, same order; not checked until it has its turn).
  FileVerifier verifier;
  std::vector<Verdict> verdicts;
  // Files with the same content: the hashes of the files that share a size
  // (one entry per found file, empty until hashed), the group each file is
  // in (0: none; see duplicate_groups) and how many files each group holds,
  // and the "Duplicates" filter, which shows only grouped files, each
  // group's files together.
  DuplicateFinder duplicate_finder;
  std::vector<std::optional<ContentHash>> content_hashes;
  std::vector<std::uint32_t> duplicate_group;
  std::vector<std::uint32_t> duplicate_group_files;
  bool only_duplicates = false;
  SortColumn sort_column = SortColumn::None;
  bool sort_descending = false;
  std::optional<std::filesystem::path> recover_folder;
  std::string recover_folder_draft;
  FolderCheck recover_folder_check;
  std::optional<RecoveryWorker> recovery_worker;
  Pace recovery_pace;
  // "Export list…": the writing under way, and how the last one went.
  Worker<NoProgress, Result<std::filesystem::path>> list_export;
  std::optional<ExportMessage> export_message;
  // Failed with a message, or the summary of the last recovery.
  std::optional<RecoveryResult> recovery_result;

  // The row clicked last, the previews of the last few photos clicked
  // (oldest first), and the decode under way with the list it is for.
  std::optional<std::size_t> selected_file;
  // The rows selected with Shift or Ctrl besides it (file indices, sorted),
  // and where a Shift range starts.
  std::vector<std::size_t> selection;
  std::optional<std::size_t> selection_anchor;
  std::vector<Preview> previews;
  std::optional<PreviewJob> preview_job;
  std::shared_ptr<const ScanResult> preview_list;

  // The thumbnail grid in place of the list, its makers (started for
  // thumbnails_list when the grid is first shown) and their textures;
  // grid_frame counts the frames that drew the grid.
  bool grid = false;
  ThumbnailMaker thumbnail_maker;
  std::shared_ptr<const ScanResult> thumbnails_list;
  ThumbnailCache thumbnails;
  std::uint64_t grid_frame = 0;
  // The large preview over the page (double-click, or Space in the grid):
  // the file shown, its picture once decoded, and 100 % or fitted.
  std::optional<std::size_t> large_file;
  std::optional<PreviewJob> large_job;
  std::optional<Preview> large_preview;
  bool large_actual_size = false;
};

// Everything of one rescue: each step's state, the step shown and the
// dialogs. "New rescue" makes it anew.
struct RescueState : CardStepState, ImageStepState, ScanStepState, RecoverStepState {
  std::optional<std::string> attention;
  bool about_open = false;
  Step step = Step::Card;
};

// The application state: the window's part and the rescue's. Pages reach
// every field by its name; "New rescue" replaces the rescue's part whole.
struct AppState : WindowState, RescueState {};

// The preview of the selected file: its entry once decoded, nothing while
// it is decoded or when no photo is selected.
const Preview* selected_preview(const AppState& state);

// Decodes a PNG and makes a texture of it; nothing when either fails.
using TextureMaker = std::function<std::optional<ImTextureID>(const unsigned char* png, std::size_t size)>;

struct StartOptions {
  ThemePreference theme = ThemePreference::System;
  std::optional<std::filesystem::path> open_path;
  std::optional<CardDescription> demo_card;
  std::filesystem::path program_folder;
  TextureMaker make_texture;
  // Font files to load; the system's when not given.
  std::optional<FontFiles> font_files;
};

// Installs fonts and theme in the current ImGui context, then makes the
// initial state and reopens open_path if given.
AppState start_up(AppServices services, StartOptions options);

// One frame: state changes, then drawing inside the current ImGui frame.
// Returns how long the shell may wait for input before the next frame.
std::chrono::milliseconds update(AppState& state);

// The per-frame state changes without drawing: the worker take-over and the
// card list refresh (update's first steps).
void advance(AppState& state);

// When the window closes: stops imaging and waits for its thread, tells a
// scan and a recovery to stop, and waits for the recovery (a file being
// saved is finished and closed). A scan is left to end on its own. A card
// list read or a folder check under way stops at its next step.
void on_exit(AppState& state);

// "New rescue": back to the Card step with nothing loaded; keeps the logo,
// the card list and the administrator flag.
void reset(AppState& state);

// Opens a session file, a rescue folder's image or an image made elsewhere.
void resume_from_path(AppState& state, const std::filesystem::path& path);

// A file or folder dropped on the window: an image or session file opens;
// a folder becomes the page's folder (the image folder on the Card step,
// the save folder on the Recover step); an open chooser takes it as chosen.
void open_dropped(AppState& state, const std::filesystem::path& path);

// The facts of a destination folder when they are known for it (asked off
// the frame by advance); nothing while they are being asked.
const FolderFacts* known_facts(const FolderCheck& check, const std::optional<std::filesystem::path>& folder);
inline constexpr const char* kCheckingFolder = "Checking that folder…";

// Rebuilds the card list now, and forgets the chosen card if it went away.
// Waits for the system: only where the answer is needed at once.
void refresh_cards(AppState& state);
// Asks for the card list off the frame; advance takes the answer over.
void request_card_refresh(AppState& state);

bool worker_running(const AppState& state);

// Whether a card may be read with the rights the process has.
bool may_read(const AppState& state, const CardDescription& card);

// The side bar's entries: Card, Image, Scan, Recover, About.
struct StepEntry {
  const char* title;
  const char* tooltip;
  bool selected = false;
  bool enabled = false;
  bool done = false;
};
std::array<StepEntry, 5> step_entries(const AppState& state);
// What clicking an enabled entry does.
void choose_entry(AppState& state, std::size_t index);

// Starts the imaging job for the chosen card into a new rescue folder;
// returns false (and sets attention) when the folder could not be made.
bool start_new_rescue(AppState& state);
// "Continue imaging" with the card of the session: the card list is read
// off the frame, then imaging starts with that card, or attention says it
// is not connected.
void continue_imaging(AppState& state);
void stop_imaging_if_running(AppState& state);

// "Start scan" / "Scan again": opens the image with the map's never-rescued
// areas and starts the scan job; sets attention when the image cannot be
// opened.
void start_scan(AppState& state);
void stop_scan(AppState& state);

// The Recover button: starts saving the ticked files into recover_folder
// unless a destination problem is an error.
void start_recovery(AppState& state);
void stop_recovery(AppState& state);

// The pace of a job: note_progress each frame with a count that grows as the
// job moves; seconds_left once a few seconds have passed and a total is
// known; quiet_seconds once the count has stood still for two seconds.
void note_progress(Pace& pace, Clock::time_point now, std::uint64_t done);
std::optional<std::uint64_t> seconds_left(const Pace& pace, Clock::time_point now, std::uint64_t done,
                                          std::uint64_t total);
std::optional<std::uint64_t> quiet_seconds(const Pace& pace, Clock::time_point now);

// Opens a folder or file with its program; when there is none, says so.
void open_with_program(AppState& state, const std::string& target);

// Closes the window for an elevated copy; on refusal, sets attention.
void restart_elevated(AppState& state, const std::optional<std::filesystem::path>& reopen);

}  // namespace relvane::app
