/*
 * Drives the rescue wizard from frame to frame: start_up builds the state once, update then runs
 * for each frame, and on_exit winds everything down. Within a frame, advance first moves the
 * results of finished background work into AppState, the pages then draw from a const view of that
 * state and return what the user asked for, and those asks are applied after drawing. Long work
 * (imaging, scanning, recovery, card listing, folder checks, decodes) runs in workers held by the
 * state, and the frame polls them rather than waiting. Files are known by their index in
 * scan_result, so whatever replaces that list must also reset the ticks, verdicts, hashes and
 * previews kept beside it.
 */
#include "app/app_state.h"

#include <algorithm>

#include <fmt/format.h>
#include <utility>

#include "app/file_list.h"
#include "app/look.h"
#include "app/pages.h"
#include "app/widgets.h"
#include "device/card_reader.h"
#include "device/discovery.h"
#include "rescue/scanning.h"
#include "platform/file.h"

namespace relvane::app {

// The extern is needed: a const object at namespace scope otherwise has internal linkage, and
// these names would not reach the definitions in another translation unit.
extern const unsigned char logo_96_png[];
extern const std::size_t logo_96_png_size;

namespace {

namespace fs = std::filesystem;

// Compared with a strict "more than" once per frame. With idle frames 2 s apart, a list is 2 s old
// at one check and is kept, 4 s old at the next and is read again.
constexpr auto kCardRefreshInterval = std::chrono::seconds(3);
constexpr auto kDesktopThemeInterval = std::chrono::seconds(10);
// While an answer is awaited (a chooser, a folder check, the card list, a
// preview), frames follow closely so that it shows soon after it comes.
constexpr auto kWorkingFrame = std::chrono::milliseconds(120);
// While a job runs and nothing else is awaited, its progress needs only a
// few frames a second.
constexpr auto kProgressFrame = std::chrono::milliseconds(250);
// Timers here advance only when a frame runs, so this also bounds how late an idle window notices
// that a card list or the desktop theme is due.
constexpr auto kIdleFrame = std::chrono::milliseconds(2000);
constexpr auto kThumbnailFrame = std::chrono::milliseconds(30);
// Both the side panel's width and the central panel's left edge come from this, so the two meet
// without a gap.
constexpr float kSideBarWidth = 200.0f;

// The engine options of a run: the services' own, with the user's extra
// attempts and read time limit.
ImagingOptions imaging_options_of(const AppState& state) {
  // The services choose the base options from the extra attempts; only the read time limit is
  // overridden afterwards.
  ImagingOptions options = state.services.imaging_options(state.extra_attempts);
  // The user's seconds are capped while still a plain 32-bit number, so no value above
  // kMaxReadTimeout reaches the engine whatever the state holds.
  options.read_timeout = std::chrono::seconds(std::min<std::uint32_t>(
      state.read_timeout_seconds, static_cast<std::uint32_t>(kMaxReadTimeout.count())));
  return options;
}

// Polls the imaging job. The snapshot is refreshed on every frame, the last one included, so the
// page ends up showing the final figures; the rest runs only once the progress carries an outcome.
void take_over_imaging(AppState& state) {
  if (!state.imaging_worker) return;
  ImagingProgress copy = state.imaging_worker->progress->copy();
  std::optional<ImagingOutcome> outcome = copy.outcome;
  state.imaging_snapshot = std::move(copy);
  if (!outcome) return;
  // The outcome is the job's last word, so this join does not wait.
  ImagingWorker worker = std::move(*state.imaging_worker);
  // With the optional emptied, worker_running is false from here on, and the other steps open up
  // in the same frame.
  state.imaging_worker.reset();
  worker.join();
  if (state.session) {
    // The rescue is read back from its file in the background, since the session and map held here
    // are still those from the start of the run. The lambda captures the path by value and touches
    // nothing of the state from its thread.
    state.session_reread = Worker<NoProgress, Result<RereadRescue>>::start(
        [path = session_path(*state.session)](const StopFlag&, NoProgress&) -> Result<RereadRescue> {
          auto rescue = open_existing(path);
          if (!rescue) return Unexpected(rescue.error());
          std::vector<std::string> notes;
          // The content of the image is looked at only for a completed session.
          if (rescue->session.completed) notes = image_content_messages(image_path(rescue->session), rescue->map);
          return RereadRescue{std::move(*rescue), std::move(notes)};
        });
  }
  state.imaging_outcome = std::move(outcome);
}

// The session and map as the finished imaging left them (completed, its
// checksum, the final map); on failure the ones held stay.
void take_over_session_reread(AppState& state) {
  // Two layers can fail after this: the worker itself, giving an empty join, or open_existing,
  // giving an error inside it. Both are tested together below, before anything is replaced.
  if (!state.session_reread.running() || !state.session_reread.finished()) return;
  auto reread = state.session_reread.join();
  if (!reread || !*reread || !state.session) return;
  Rescue& rescue = (*reread)->rescue;
  if (rescue.session.folder != state.session->folder) return;  // another rescue was opened meanwhile
  // The notes, session, map and map problem are replaced together, so that the pages never combine
  // the session of one reading with the map of another.
  state.image_content_notes = std::move((*reread)->content_notes);
  state.session = std::move(rescue.session);
  state.map_entries = std::move(rescue.map);
  state.map_problem = std::move(rescue.map_problem);
}

// Frees the preview textures and forgets the selection (a new list).
void forget_previews(AppState& state) {
  // A texture is freed only through the services, so its handle has to be used before the list
  // that holds it is cleared. A decode still running in preview_job is not stopped here;
  // take_over_preview drops its picture once the scan result has changed.
  for (const Preview& preview : state.previews)
    if (preview.texture && state.services.free_picture) state.services.free_picture(*preview.texture);
  state.previews.clear();
  // The maker is stopped before the cache is cleared, and thumbnails_list is forgotten, so that
  // take_over_thumbnails starts it afresh when the grid is next shown.
  state.thumbnail_maker.stop();
  state.thumbnails_list.reset();
  state.thumbnails.clear(state.services.free_picture);
  state.large_job.reset();
  if (state.large_preview && state.large_preview->texture && state.services.free_picture)
    state.services.free_picture(*state.large_preview->texture);
  state.large_preview.reset();
  state.large_file.reset();
  // The selection is an index into the list and would name a different file in the next one.
  state.selected_file.reset();
}

// The scan's end: its result, every found file ticked, the list to be
// rebuilt and the last recovery's result forgotten.
void take_over_scan(AppState& state) {
  if (!state.scan_worker) return;
  // Files found move a scan along as much as bytes scanned do.
  const ScanProgressValues progress = state.scan_worker->progress()->snapshot();
  note_progress(state.scan_pace, state.services.now(), progress.done + progress.found);
  if (!state.scan_worker->finished()) return;
  // The worker is moved out and the slot emptied before the join, so every path below, the error
  // return included, leaves the state with no scan running.
  ScanWorker worker = std::move(*state.scan_worker);
  state.scan_worker.reset();
  // An error only raises the message. start_scan has already dropped the earlier result, so none
  // is shown as if it belonged to this scan.
  auto result = scan_outcome(worker.join(), state.map_problem);
  if (!result) {
    state.attention = result.error();
    return;
  }
  forget_previews(state);
  // Ticks, verdicts, content hashes and group numbers each get one entry per file, in the order of
  // the result. Code elsewhere indexes them with the same number as the file itself.
  state.ticks.assign(result->files.size(), true);
  state.rows_stale = true;
  // Another list: its dates and extensions may differ.
  state.taken_range.reset();
  state.extension_filter.clear();
  state.recovery_result.reset();
  // The list is const and shared from here on: the verifier, the duplicate finder and the
  // thumbnail maker all hold the same object, so it is replaced as a whole and not edited in
  // place.
  state.scan_result = std::make_shared<const ScanResult>(std::move(*result));
  state.verdicts.assign(state.scan_result->files.size(), Verdict{});
  // Started only after the verdicts have been sized, because take_over_verdicts throws away any
  // index beyond their end.
  state.verifier.start(state.image_reader, state.scan_result, state.services.verify_file);
  state.content_hashes.assign(state.scan_result->files.size(), std::nullopt);
  state.duplicate_group.assign(state.scan_result->files.size(), 0);
  state.duplicate_group_files.clear();
  state.only_duplicates = false;
  state.duplicate_finder.start(state.image_reader, state.scan_result);
}

// New content hashes: the groups are made again (a few thousand files take
// well under a millisecond), and a list showing only duplicates follows.
void take_over_hashes(AppState& state) {
  // Hashes arrive in batches. Each is stored by file index, and the groups are then computed from
  // all hashes known so far, because one new hash can turn a file that stood alone into a member
  // of a group.
  auto hashes = state.duplicate_finder.take_hashes();
  if (hashes.empty() || !state.scan_result) return;
  for (auto& [index, hash] : hashes)
    if (index < state.content_hashes.size()) state.content_hashes[index] = hash;
  state.duplicate_group = duplicate_groups(state.scan_result->files, state.content_hashes);
  state.duplicate_group_files = duplicate_group_sizes(state.duplicate_group);
  if (state.only_duplicates) state.rows_stale = true;
}

// The verifier's verdicts, written into the state between frames; a list
// that hides damaged or Poor files loses the rows found damaged (only
// those: the rest of the list stays as it is, so the frame stays short).
void take_over_verdicts(AppState& state) {
  // The files found damaged in this batch alone. With damaged = {3, 8}, only rows 3 and 8 can
  // leave the list below, and the other rows are passed over after a binary search.
  std::vector<std::size_t> damaged;
  for (auto& [index, verdict] : state.verifier.take_verdicts()) {
    if (index >= state.verdicts.size()) continue;
    // The outcome is read before the verdict is moved into the state on the next line.
    if (verdict.outcome == VerifyOutcome::Damaged) damaged.push_back(index);
    state.verdicts[index] = std::move(verdict);
  }
  // Nothing to remove by hand when no filter hides such files, or when the rows are stale and will
  // be rebuilt as a whole anyway.
  if (damaged.empty() || !(state.hide_poor || state.hide_damaged) || state.rows_stale) return;
  // The binary search in the lambda needs the indices in order, and verdicts are not assumed to
  // arrive that way.
  std::sort(damaged.begin(), damaged.end());
  const auto hidden = [&](std::size_t index) {
    if (!std::binary_search(damaged.begin(), damaged.end(), index)) return false;
    // Hiding damaged files removes each of them. With only the Poor filter on, a damaged file goes
    // only if its shown condition is Poor; that is asked after the new verdict has been stored.
    return state.hide_damaged || shown_condition(state, index) == Condition::Poor;
  };
  // The revision goes up only when a row really went, so a batch that changes nothing visible
  // leaves it alone.
  if (std::erase_if(state.shown_rows, hidden) != 0) ++state.rows_revision;
}

// Keeps a finished decode (for the list it was made for) and starts the
// decode of the selected photo when it has none yet.
void take_over_preview(AppState& state) {
  // One decode runs at a time. A finished one is cleared first, so that the lower half can start
  // the next in the same frame.
  if (state.preview_job && state.preview_job->finished()) {
    PreviewJob job = std::move(*state.preview_job);
    state.preview_job.reset();
    Result<PreviewPicture> picture = job.take();
    // Compares the shared pointers, not the contents: an index means something only in the list
    // the decode was started from. A picture for an older list is dropped before any texture is
    // made.
    if (state.preview_list == state.scan_result) {
      // A failed decode is kept too, with its error text and no texture. The search further down
      // then finds it, and the same file is not decoded again on every frame.
      Preview preview{job.index(), std::nullopt, 0, 0, picture ? std::string() : picture.error()};
      if (picture && state.services.make_picture) {
        preview.texture = state.services.make_picture(picture->rgba.data(), picture->width, picture->height);
        preview.width = picture->width;
        preview.height = picture->height;
      }
      // When full, the entry added first goes, not the one viewed longest ago, and its texture is
      // freed before the entry is erased.
      if (state.previews.size() == kPreviewsKept) {
        if (state.previews.front().texture && state.services.free_picture)
          state.services.free_picture(*state.previews.front().texture);
        state.previews.erase(state.previews.begin());
      }
      state.previews.push_back(preview);
    }
  }
  if (state.preview_job || !state.selected_file || !state.scan_result || !state.image_reader) return;
  const std::size_t index = *state.selected_file;
  if (index >= state.scan_result->files.size() || !previewable(state.scan_result->files[index])) return;
  for (const Preview& preview : state.previews)
    if (preview.index == index) return;
  // Remembers the list this index belongs to, for the comparison made when the decode ends.
  state.preview_list = state.scan_result;
  state.preview_job.emplace(state.image_reader, state.scan_result->files[index], index);
}

// The thumbnails made since the last frame, as textures in the cache; the
// makers start when the grid is first shown for a list.
void take_over_thumbnails(AppState& state) {
  // Pictures already made wait in the maker while the grid is hidden, since nothing is taken over
  // until it is shown.
  if (!state.grid || !state.scan_result || !state.image_reader) return;
  // The first frame of the grid for a new list: the old maker is stopped before the cache is
  // emptied, so it cannot hand over a picture numbered for the earlier list.
  if (state.thumbnails_list != state.scan_result) {
    state.thumbnail_maker.stop();
    state.thumbnails.clear(state.services.free_picture);
    state.thumbnails_list = state.scan_result;
    state.thumbnail_maker.start(state.image_reader, state.scan_result);
  }
  for (auto& [index, made] : state.thumbnail_maker.take()) {
    Thumbnail thumbnail;
    thumbnail.text = std::move(made.text);
    thumbnail.embedded = made.embedded;
    if (made.picture && state.services.make_picture) {
      thumbnail.texture = state.services.make_picture(made.picture->rgba.data(), made.picture->width,
                                                      made.picture->height);
      thumbnail.width = made.picture->width;
      thumbnail.height = made.picture->height;
    }
    // Adding a thumbnail can push others out of the cache. The maker is told to forget each one
    // dropped, so that it may be made again if it is needed later.
    for (std::size_t dropped :
         state.thumbnails.put(index, std::move(thumbnail), state.grid_frame, state.services.free_picture))
      state.thumbnail_maker.forget(dropped);
  }
}

// The large preview's decode: started for the file shown, taken over once done.
void take_over_large_preview(AppState& state) {
  if (!state.large_file || !state.scan_result || !state.image_reader) return;
  if (state.large_job && state.large_job->finished()) {
    PreviewJob job = std::move(*state.large_job);
    state.large_job.reset();
    Result<PreviewPicture> picture = job.take();
    // The user may have moved on to another file during the decode. Its picture is then dropped
    // without a texture, and the decode of the file now shown starts below.
    if (job.index() == *state.large_file) {
      Preview preview{job.index(), std::nullopt, 0, 0, picture ? std::string() : picture.error()};
      if (picture && state.services.make_picture) {
        preview.texture = state.services.make_picture(picture->rgba.data(), picture->width, picture->height);
        preview.width = picture->width;
        preview.height = picture->height;
      }
      state.large_preview = preview;
    }
  }
  const std::size_t index = *state.large_file;
  // Waits for a running decode even if it is for another file, and does nothing when the preview
  // held, or its error, is already for this one.
  if (state.large_job || (state.large_preview && state.large_preview->index == index)) return;
  // The old picture goes before the new decode starts, so the slot is empty when the result
  // arrives and no texture is overwritten unfreed.
  if (state.large_preview) {
    if (state.large_preview->texture && state.services.free_picture)
      state.services.free_picture(*state.large_preview->texture);
    state.large_preview.reset();
  }
  if (index >= state.scan_result->files.size()) return;
  state.large_job.emplace(state.image_reader, state.scan_result->files[index], index, kLargePreviewSide);
}

void take_over_recovery(AppState& state) {
  if (!state.recovery_worker) return;
  const RecoveryProgress progress = state.recovery_worker->progress()->snapshot();
  // Bytes and files are added together only to notice movement: a file that adds no bytes still
  // counts as a sign of life. The sum is not a quantity to show.
  note_progress(state.recovery_pace, state.services.now(), progress.bytes_done + progress.files_done);
  if (!state.recovery_worker->finished()) return;
  RecoveryWorker worker = std::move(*state.recovery_worker);
  state.recovery_worker.reset();
  state.recovery_result = worker.take_result();
}

// Keeps the facts of a destination folder fresh: asked again when the
// folder changes and every few seconds (free space moves), never on the
// frame itself.
void refresh_folder_check(AppState& state, FolderCheck& check, const std::optional<fs::path>& folder, bool shown) {
  constexpr auto kFactsKept = std::chrono::seconds(3);
  // An answer counts only if the folder is still the one asked about. Either way the question is
  // cleared, so a changed folder can be asked about in this same call.
  if (check.asking && check.job.finished()) {
    auto facts = check.job.join();
    if (facts && check.asking == folder) {
      check.folder = *check.asking;
      check.facts = std::move(*facts);
      // The age runs from the answer's arrival, not from the question, so a slow drive is not
      // asked again the moment it has replied.
      check.asked_at = state.services.now();
    }
    check.asking.reset();
  }
  // One question at a time for each check, and none while the page that needs it is not shown.
  if (!shown || !folder || check.asking) return;
  const bool known = check.folder == folder && check.facts;
  // With an answer at second 10, a frame at 13.0 keeps it and one at 13.1 asks again. The old
  // facts stay in place meanwhile, so known_facts does not go blank during a refresh.
  if (known && state.services.now() - check.asked_at <= kFactsKept) return;
  check.asking = *folder;
  // The service function and the path are copied into the job, which may still be running after
  // the state's folder has changed.
  check.job = Worker<NoProgress, FolderFacts>::start(
      [ask = state.services.folder_facts, path = *folder](const StopFlag& stop, NoProgress&) { return ask(path, stop); });
}

void use_card_list(AppState& state, CardList list) {
  state.card_list = std::move(list);
  state.cards_refreshed_at = state.services.now();
  // A choice lasts only while an equal card is in the new list. This is full equality, stricter
  // than the identity match used to continue an imaging run.
  if (state.chosen_card) {
    bool present = false;
    for (const auto& card : state.card_list.cards) present = present || card == *state.chosen_card;
    if (!present) state.chosen_card.reset();
  }
}

// "Continue imaging" once the card list read after the click is in: the
// session's card, or a message that it is not connected.
void continue_imaging_if_asked(AppState& state) {
  if (!state.continue_imaging_asked) return;
  // Cleared before the conditions are tested: one click gives one attempt, and an ask that no
  // longer fits is dropped rather than kept for a later card list.
  state.continue_imaging_asked = false;
  // Only where it was asked: not after the user went on to another step.
  if (!state.session || !state.map_entries || worker_running(state) || state.step != Step::Image) return;
  const Session& s = *state.session;
  // Found by its identity wherever it is now: a card that dropped off the
  // bus often comes back under another device name.
  if (const CardDescription* card = find_card_by_identity(state.card_list.cards, card_identity(s))) {
    // The earlier outcome and notes describe the run before this one and would otherwise stand
    // beside the new progress.
    state.imaging_outcome.reset();
    state.image_content_notes.clear();
    state.imaging_worker = start_imaging(state.services.open_card, *card, s, *state.map_entries,
                                         imaging_options_of(state));
    return;
  }
  state.attention = "The card for this image is not connected. Insert the same card, wait a few seconds, and try again.";
}

void take_over_card_refresh(AppState& state) {
  if (!state.card_refresh.running() || !state.card_refresh.finished()) return;
  auto list = state.card_refresh.join();
  if (list) use_card_list(state, std::move(*list));  // a fault keeps the list as it was
  if (state.card_refresh_again) {
    // Asked for while this read was under way: its list may be older than the question.
    state.card_refresh_again = false;
    // Returns without looking at a pending "Continue imaging"; that waits for the list requested
    // here, which is certain to have been started after the click.
    request_card_refresh(state);
    return;
  }
  continue_imaging_if_asked(state);
}

void refresh_cards_if_due(AppState& state) {
  // The timed refresh is confined to the Card step and pauses while imaging, a scan or a recovery
  // runs.
  if (state.step != Step::Card || worker_running(state) || state.card_refresh.running()) return;
  if (state.services.now() - state.cards_refreshed_at > kCardRefreshInterval) request_card_refresh(state);
}

// A new image or a reopened rescue: the old findings no longer apply.
void forget_scan(AppState& state) {
  // The background checks are stopped first, while the lists and the reader they were started with
  // are still held by the state; the arrays indexed by file are cleared after that.
  state.verifier.stop();
  state.duplicate_finder.stop();
  state.verdicts.clear();
  state.content_hashes.clear();
  state.duplicate_group.clear();
  state.duplicate_group_files.clear();
  forget_previews(state);
  state.scan_result.reset();
  state.image_reader.reset();
  state.ticks.clear();
  state.shown_rows.clear();
  state.rows_stale = true;
}

bool rescued_something(const AppState& state) {
  return state.map_entries && state.map_entries->bytes_with(BlockStatus::Rescued) > 0;
}

void follow_desktop_theme(AppState& state) {
  // The desktop is asked only when the user follows the system theme, and at most about every ten
  // seconds; the last answer is used in between. The style itself is applied on every frame.
  if (state.theme == ThemePreference::System && state.services.desktop_prefers_dark) {
    const Clock::time_point now = state.services.now();
    if (now - state.desktop_theme_asked_at > kDesktopThemeInterval) {
      state.desktop_dark = state.services.desktop_prefers_dark();
      state.desktop_theme_asked_at = now;
    }
  }
  set_dark(theme_is_dark(state.theme, state.desktop_dark));
  apply_style(is_dark());
}

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// What the user asked for on the page drawn, applied after the frame.
struct PageAsks {
  CardAsk card;
  ImageAsk image;
  ScanAsk scan;
  RecoverAsk recover;
};

// Takes the state as const, so a click can only be returned and not acted on while the window is
// being drawn. The three style variables and one colour pushed here must be popped in equal
// number, after End.
SideBarAsk draw_side_panel(const AppState& state) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->WorkPos);
  ImGui::SetNextWindowSize(ImVec2(kSideBarWidth, view->WorkSize.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 16));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, palette().sidebar);
  ImGui::Begin("##side bar", nullptr, kPanelFlags | ImGuiWindowFlags_NoScrollbar);
  const SideBarAsk asked = side_bar(state);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  return asked;
}

PageAsks draw_central_panel(const AppState& state) {
  PageAsks asked;
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(view->WorkPos.x + kSideBarWidth, view->WorkPos.y));
  // The floor of 1 matters in a very narrow window: at a width of 180 the subtraction gives -20,
  // and Dear ImGui takes a size of 0 as a request to fit the content.
  ImGui::SetNextWindowSize(ImVec2(std::max(view->WorkSize.x - kSideBarWidth, 1.0f), view->WorkSize.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 14));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, palette().page);
  // The Recover page scrolls inside its own table.
  const ImGuiWindowFlags scrolling =
      state.step == Step::Recover ? ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse : 0;
  // Dear ImGui keeps a window's scroll position under its name, so the Recover page has a name of
  // its own and does not inherit the offset of a page that scrolls as a whole.
  ImGui::Begin(state.step == Step::Recover ? "##page recover" : "##page", nullptr, kPanelFlags | scrolling);
  switch (state.step) {
    case Step::Card: asked.card = card_page(state); break;
    case Step::Image: asked.image = image_page(state); break;
    case Step::Scan: asked.scan = scan_page(state); break;
    case Step::Recover: asked.recover = recover_page(state); break;
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  return asked;
}

// Each ask is applied, though only one page was drawn; the other three still hold their default
// values from PageAsks.
void apply(AppState& state, const PageAsks& asked) {
  apply(state, asked.card);
  apply(state, asked.image);
  apply(state, asked.scan);
  apply(state, asked.recover);
}

// A dialog window with a semibold title, centred when it appears.
bool begin_dialog(const char* title, bool* open, float width) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(view->WorkPos.x + view->WorkSize.x * 0.5f, view->WorkPos.y + view->WorkSize.y * 0.4f),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Appearing);
  // The title bar is drawn inside Begin with the font current at that moment. Hence the semibold
  // font is pushed before Begin and the regular one for the content after it.
  ImGui::PushFont(fonts().semibold_16);
  const bool shown = ImGui::Begin(title, open,
                                  ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PushFont(fonts().regular_14);
  // Text wraps 32 pixels short of the full width: a dialog 460 wide wraps 428 from where the
  // cursor starts.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 32);
  return shown;
}

// Undoes begin_dialog in reverse order. It has to be called even when begin_dialog returned false,
// because Dear ImGui wants an End for every Begin and both fonts have been pushed by then.
void end_dialog() {
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  ImGui::End();
  ImGui::PopFont();
}

// The false turns key repeat off, so holding Escape down counts as one press.
bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

void draw_about(AppState& state) {
  if (!state.about_open) return;
  ImGui::SetNextWindowFocus();
  if (begin_dialog("About", &state.about_open, 520)) about_content(state);
  end_dialog();
  if (escape_pressed()) state.about_open = false;
}

void draw_attention(AppState& state) {
  if (!state.attention) return;
  ImGui::SetNextWindowFocus();
  // Without an open flag the window has no close button; the message leaves by OK or Escape.
  if (begin_dialog("Something needs attention", nullptr, 460)) {
    note(NoteKind::Error, *state.attention);
    gap(4);
    if (primary_button("OK")) state.attention.reset();
  }
  end_dialog();
  if (escape_pressed()) state.attention.reset();
}

}  // namespace

// Connects each hook the state calls to the real system. The rest of the code reaches cards,
// dialogs and the clock through these hooks, so another set can be given to start_up instead.
AppServices system_services() {
  AppServices s;
  s.now = [] { return Clock::now(); };
  s.list_cards = [](const StopFlag& stop) { return list_cards(stop); };
  s.is_admin = [] { return relvane::is_admin(); };
  s.disk_of_path = [](const fs::path& p) { return disk_of_path(p); };
  s.drive_space = [](const fs::path& p) { return drive_space(p); };
  s.folder_facts = [](const fs::path& p, const StopFlag& stop) { return folder_facts(p, stop); };
  s.pick_folder = [](const std::string& title) { return desktop_pick_folder(title); };
  s.pick_file = [](const std::string& title, const FileFilter& filter) { return desktop_pick_file(title, filter); };
  s.open_card = card_reader_opener();
  s.imaging_options = [](std::uint32_t extra) { return job_imaging_options(extra); };
  // Whether the desktop can elevate at all is tested first, so that a desktop without that ability
  // gives a readable message rather than a failed attempt.
  s.restart_as_administrator = [](const std::optional<fs::path>& p) -> Result<void> {
    if (!desktop_can_elevate()) return Unexpected(std::string(kNoElevationMessage));
    return relvane::restart_as_administrator(p);
  };
  s.open_with_shell = [](const std::string& target) -> Result<void> {
    if (!desktop_can_open()) return Unexpected(fmt::format(kNoOpenerMessage, target));
    open_with_shell(target);
    return {};
  };
  // Does nothing, but must be callable: restart_elevated calls it without testing whether it is
  // set.
  s.close_window = [] {};
  s.verify_file = verify_found_file;
  s.desktop_prefers_dark = [] { return desktop_prefers_dark(); };
  s.chooser_places = [] { return desktop_places(); };
  return s;
}

AppState start_up(AppServices services, StartOptions options) {
  AppState state;
  state.services = std::move(services);
  state.theme = options.theme;
  // Asked before the look is installed, so that the first frame already has the right colours.
  // Noting the time keeps follow_desktop_theme from asking again at once.
  if (state.theme == ThemePreference::System && state.services.desktop_prefers_dark) {
    state.desktop_dark = state.services.desktop_prefers_dark();
    state.desktop_theme_asked_at = state.services.now();
  }
  install_look(options.font_files ? *options.font_files : system_font_files(), state.theme, state.desktop_dark);
  // The whole wizard works from the keyboard: Tab and the arrows move
  // between controls, Space and Enter press them.
  // (Where a back end maps the keys: the toolkit needs Space for it.)
  if (ImGui::GetIO().KeyMap[ImGuiKey_Space] >= 0) {
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    take_tab_key();
  }
  if (options.make_texture) state.logo = options.make_texture(logo_96_png, logo_96_png_size);
  state.demo_card = std::move(options.demo_card);
  state.program_folder = std::move(options.program_folder);
  state.is_admin = state.services.is_admin();
  // This first list is read on the calling thread, with a stop flag that is never raised, so the
  // Card page has its cards on the first frame. Later refreshes go through a worker.
  state.card_list = state.services.list_cards(StopFlag(false));
  state.cards_refreshed_at = state.services.now();
  // Comes last because it overwrites the step, session and map of the fresh state, or sets the
  // message if the path cannot be opened.
  if (options.open_path) resume_from_path(state, *options.open_path);
  return state;
}

// The order matters. The scan is taken over before verdicts and hashes, because it sizes the
// arrays they are written into, and the rows are rebuilt last, because any of those three can make
// them stale.
void advance(AppState& state) {
  take_over_chooser(state);
  take_over_imaging(state);
  take_over_session_reread(state);
  take_over_scan(state);
  take_over_verdicts(state);
  take_over_hashes(state);
  take_over_recovery(state);
  take_over_preview(state);
  take_over_thumbnails(state);
  take_over_large_preview(state);
  take_over_card_refresh(state);
  refresh_cards_if_due(state);
  refresh_folder_check(state, state.image_folder_check, state.image_folder, state.step == Step::Card);
  refresh_folder_check(state, state.recover_folder_check, state.recover_folder, state.step == Step::Recover);
  // The file list's rows, before the page draws them.
  if (state.step == Step::Recover && state.rows_stale) {
    // Done only on the Recover step. Elsewhere the stale mark simply stays until that page is
    // shown, and several changes cost one rebuild.
    rebuild_rows(state);
    state.rows_stale = false;
  }
}

// Draws one frame and returns the interval suited to the next. The state is brought up to date
// before drawing, so a page does not show a worker that has ended since the last frame.
std::chrono::milliseconds update(AppState& state) {
  follow_desktop_theme(state);
  advance(state);
  ImGui::PushFont(fonts().regular_14);
  begin_tab_order();
  // While a chooser is open the pages stay drawn but take no input.
  const bool chooser_open = state.choosers.open();
  if (chooser_open) ImGui::BeginDisabled();
  const SideBarAsk side_bar_asked = draw_side_panel(state);
  const PageAsks page_asked = draw_central_panel(state);
  if (chooser_open) ImGui::EndDisabled();
  // Drawn after EndDisabled, so the chooser itself takes input while the pages behind it do not.
  draw_own_chooser(state);
  draw_about(state);
  draw_attention(state);
  follow_tab();
  ImGui::PopFont();
  // The page's ask goes first and the side bar's second, so a step chosen in the side bar has the
  // last word.
  apply(state, page_asked);
  apply(state, side_bar_asked);
  const bool waiting = state.preview_job || state.large_job || state.choosers.waiting_for ||
                       state.image_folder_check.asking || state.recover_folder_check.asking ||
                       state.card_refresh.running() || state.session_reread.running() ||
                       (state.choosers.own && state.choosers.own->listing.running());
  if (waiting) return kWorkingFrame;
  // Verdicts coming in show in the file list.
  // Thumbnails being made for the grid show as they come, well within a
  // fifth of a second of the scroll that asked for them.
  if (state.step == Step::Recover && state.grid && state.thumbnail_maker.busy()) return kThumbnailFrame;
  const bool verifying = state.step == Step::Recover && state.verifier.running();
  // The condition groups as (worker running or verifying). A scan in progress with nothing else
  // awaited gives 250 ms, and a window with no work gives 2000 ms.
  return worker_running(state) || verifying ? kProgressFrame : kIdleFrame;
}

// Stops everything before the window goes. Requests to stop are sent ahead of the waiting wherever
// possible, so the jobs wind down side by side and not one after another.
void on_exit(AppState& state) {
  // Reads of the system stop at their next step; they are joined below,
  // after imaging has been stopped as well.
  state.card_refresh.request_stop();
  state.verifier.stop();
  state.duplicate_finder.stop();
  state.image_folder_check.job.request_stop();
  state.recover_folder_check.job.request_stop();
  if (state.imaging_worker) {
    stop_imaging(*state.imaging_worker);
    state.imaging_worker->join();
    state.imaging_worker.reset();
  }
  // Both are told to stop first, then joined: a scan stops at its next
  // check, a recovery finishes and closes the file being saved.
  if (state.scan_worker) state.scan_worker->request_stop();
  if (state.recovery_worker) state.recovery_worker->request_stop();
  state.scan_worker.reset();
  if (state.recovery_worker) {
    // The result is taken before the worker is dropped, so what was saved up to the stop is still
    // known afterwards.
    state.recovery_result = state.recovery_worker->take_result();
    state.recovery_worker.reset();
  }
  // A decode is short; its texture goes while the window still has its context.
  state.preview_job.reset();
  state.large_job.reset();
  forget_previews(state);
  state.card_refresh = {};
  state.image_folder_check.job = {};
  state.recover_folder_check.job = {};
}

// Replaces only the RescueState part; whatever AppState holds besides it survives. The preview
// textures are freed first, while their handles are still known.
void reset(AppState& state) {
  forget_previews(state);
  // A worker cannot be running here: the button is disabled meanwhile.
  static_cast<RescueState&>(state) = RescueState{};
  state.cards_refreshed_at = state.services.now();
}

void resume_from_path(AppState& state, const fs::path& path) {
  // Nothing has been changed yet when this fails, so the rescue held before stays usable beside
  // the message.
  auto opened = open_existing(path);
  if (!opened) {
    state.attention = opened.error();
    return;
  }
  // The image path, the progress and the completed mark are read from the opened rescue before its
  // session and map are moved into the state below.
  state.image_file = image_path(opened->session);
  state.imaging_snapshot = progress_from_map(opened->map);
  state.image_content_notes.clear();
  const bool completed = opened->session.completed;
  // A completed image leads straight to scanning. An unfinished one opens on the Image step as if
  // it had just been stopped, from where it can be continued.
  state.step = completed ? Step::Scan : Step::Image;
  state.imaging_outcome = completed ? std::nullopt : std::optional(ImagingOutcome::stopped());
  state.session = std::move(opened->session);
  state.map_entries = std::move(opened->map);
  state.map_problem = std::move(opened->map_problem);
  forget_scan(state);
  state.recovery_result.reset();
  state.continue_imaging_asked = false;
}

// Null until facts for exactly this folder have arrived, so facts about a folder chosen earlier
// are not shown for the new one. The pointer leads into the check and holds only until that is
// next changed.
const FolderFacts* known_facts(const FolderCheck& check, const std::optional<fs::path>& folder) {
  if (!folder || check.folder != folder || !check.facts) return nullptr;
  return &*check.facts;
}

void open_dropped(AppState& state, const fs::path& path) {
  std::error_code ec;
  // With an error code given, a path that cannot be examined counts as no folder and is handled as
  // a file.
  const bool folder = fs::is_directory(path, ec);
  // An open chooser of our own takes whatever is dropped as typed text, file or folder alike.
  // While a different chooser's answer is awaited, the drop is ignored.
  if (state.choosers.own) {
    state.choosers.own->path_text = platform::path_to_utf8(path);
    state.choosers.own->focus_path = true;
    return;
  }
  if (state.choosers.waiting_for) return;
  if (folder) {
    // A dropped folder has a meaning only on the Card step, as the place for the image, and on the
    // Recover step, as the destination while no recovery runs.
    if (state.step == Step::Card) use_chosen_path(state, ChooserFor::ImageFolder, path);
    if (state.step == Step::Recover && !state.recovery_worker) use_chosen_path(state, ChooserFor::RecoverFolder, path);
    return;
  }
  if (worker_running(state)) {
    state.attention = "Relvane is busy with this rescue. Drop the file again once the work in hand has finished.";
    return;
  }
  use_chosen_path(state, ChooserFor::ImageOrSession, path);
}

// Reads the list on the calling thread and returns with it in place; request_card_refresh is the
// one that does not wait.
void refresh_cards(AppState& state) {
  const StopFlag never(false);
  use_card_list(state, state.services.list_cards(never));
}

// Any number of requests during one read lead to a single further read, started by
// take_over_card_refresh when the current one ends.
void request_card_refresh(AppState& state) {
  if (state.card_refresh.running()) {
    state.card_refresh_again = true;
    return;
  }
  state.card_refresh = Worker<NoProgress, CardList>::start(
      [list = state.services.list_cards](const StopFlag& stop, NoProgress&) { return list(stop); });
}

// Null while the selected file has no decode yet. The pointer leads into the previews vector, so
// it must not be kept across a frame, where taking over a preview can move or erase entries.
const Preview* selected_preview(const AppState& state) {
  if (!state.selected_file) return nullptr;
  for (const Preview& preview : state.previews)
    if (preview.index == *state.selected_file) return &preview;
  return nullptr;
}

bool worker_running(const AppState& state) {
  return state.imaging_worker.has_value() || state.scan_worker.has_value() || state.recovery_worker.has_value();
}

// Reading a card needs administrator rights, except for the demo card, which is matched by full
// equality.
bool may_read(const AppState& state, const CardDescription& card) {
  return state.is_admin || (state.demo_card && *state.demo_card == card);
}

// While a worker runs, only the step being shown stays enabled, besides About. During a scan on
// the Scan step, for example, Card, Image and Recover are all off.
std::array<StepEntry, 5> step_entries(const AppState& state) {
  const bool running = worker_running(state);
  const bool has_session = state.session.has_value();
  std::array<StepEntry, 5> entries{{
      {"Card", "Pick the card to rescue"},
      {"Image", "Copy the card to a file"},
      {"Scan", "Find files in the copy"},
      {"Recover", "Save the files you want"},
      {"About", "What Relvane does, and credits."},
  }};
  // Relies on the values of Step running from 0 in the order of this table; choose_entry makes the
  // same conversion.
  for (std::size_t i = 0; i < 4; ++i) entries[i].selected = state.step == static_cast<Step>(i);
  entries[0].enabled = state.step == Step::Card || !running;
  entries[0].done = has_session;
  entries[1].enabled = running ? entries[1].selected : has_session && !is_external(*state.session);
  entries[1].done = has_session && state.session->completed;
  entries[2].enabled = running ? entries[2].selected : rescued_something(state);
  entries[2].done = state.scan_result != nullptr;
  entries[3].enabled = running ? entries[3].selected : state.scan_result != nullptr;
  // Three things must hold: a recovery has ended, it ended without an error, and it saved at least
  // one file.
  entries[3].done = state.recovery_result && state.recovery_result->has_value() && (*state.recovery_result)->files_saved > 0;
  entries[4].enabled = true;
  return entries;
}

void choose_entry(AppState& state, std::size_t index) {
  // About opens a dialog and leaves the step as it is, and an index above 4 does nothing. Whether
  // the entry is enabled is not tested here.
  if (index == 4) {
    state.about_open = true;
  } else if (index < 4) {
    state.step = static_cast<Step>(index);
  }
}

// Returns true only once imaging has been started. When creating the rescue fails, the message is
// set and the rest of the state is untouched.
bool start_new_rescue(AppState& state) {
  if (!state.chosen_card || !state.image_folder) return false;
  auto rescue = create_rescue(*state.image_folder, *state.chosen_card);
  if (!rescue) {
    state.attention = rescue.error();
    return false;
  }
  state.image_file = image_path(rescue->session);
  state.imaging_snapshot = progress_from_map(rescue->map);
  state.imaging_outcome.reset();
  state.image_content_notes.clear();
  // The session and map are copied here because the originals are moved into the imaging job at
  // the end. The state's copies stay as they were at the start until the session is read again
  // after the run.
  state.session = rescue->session;
  state.map_entries = rescue->map;
  state.map_problem.reset();
  forget_scan(state);
  state.step = Step::Image;
  state.imaging_worker = start_imaging(state.services.open_card, *state.chosen_card, std::move(rescue->session),
                                       std::move(rescue->map), imaging_options_of(state));
  return true;
}

// Does not start imaging itself. It leaves a mark and asks for a fresh card list; when that list
// is in, continue_imaging_if_asked looks for the card and starts the run.
void continue_imaging(AppState& state) {
  if (!state.session || !state.map_entries || worker_running(state)) return;
  state.continue_imaging_asked = true;
  request_card_refresh(state);
}

// Only asks the job to stop. The worker stays in the state until its outcome appears and
// take_over_imaging collects it.
void stop_imaging_if_running(AppState& state) {
  if (state.imaging_worker) stop_imaging(*state.imaging_worker);
}

void start_scan(AppState& state) {
  if (!state.map_entries || worker_running(state)) return;
  // The image is opened before anything is dropped, so a failure leaves the earlier scan result
  // and its checks in place.
  auto reader = open_rescue_image(state.image_file, *state.map_entries);
  if (!reader) {
    state.attention = reader.error();
    return;
  }
  state.verifier.stop();
  state.duplicate_finder.stop();
  state.image_reader = *reader;
  auto progress = std::make_shared<ScanProgress>();
  auto stop = std::make_shared<StopFlag>(false);
  state.scan_result.reset();
  const Clock::time_point now = state.services.now();
  // Started and last changed both begin at now, with nothing done, so quiet_seconds counts from
  // the start of the scan and not from an older one.
  state.scan_pace = Pace{now, now, 0};
  state.scan_worker = ScanWorker::spawn(state.image_reader, state.deep_scan, std::move(stop), std::move(progress));
}

void stop_scan(AppState& state) {
  if (state.scan_worker) state.scan_worker->request_stop();
}

void start_recovery(AppState& state) {
  if (!state.image_reader || !state.scan_result || !state.recover_folder || worker_running(state)) return;
  // Checked again at the moment of starting, since the folder may have changed since the page last
  // showed its facts.
  if (!recover_folder_problems(state).errors.empty()) return;
  const std::vector<FoundFile>& files = state.scan_result->files;
  std::vector<std::size_t> indices;
  // The smaller of the two sizes bounds the loop, so a tick without a file, or a file without a
  // tick, is left out.
  for (std::size_t i = 0; i < std::min(files.size(), state.ticks.size()); ++i)
    if (state.ticks[i]) indices.push_back(i);
  state.recovery_result.reset();
  const Clock::time_point now = state.services.now();
  state.recovery_pace = Pace{now, now, 0};
  // The files as the window knows them, with the verifier's verdicts, so
  // that the report says what the list says.
  auto shared = std::make_shared<std::vector<FoundFile>>(files);
  // Only files the verifier has really judged get its verdict; the others keep the one they came
  // with. The changes go into the copy, since the scan result itself is const.
  for (std::size_t i = 0; i < std::min(shared->size(), state.verdicts.size()); ++i)
    if (state.verdicts[i].outcome != VerifyOutcome::NotChecked) (*shared)[i].verdict = state.verdicts[i];
  state.recovery_worker = start_recovery_worker(state.image_reader, std::move(shared), std::move(indices),
                                                *state.recover_folder);
}

void stop_recovery(AppState& state) {
  if (state.recovery_worker) state.recovery_worker->request_stop();
}

// Any difference counts as movement, a lower figure included. An unchanged figure leaves
// last_change alone, and quiet_seconds measures from there.
void note_progress(Pace& pace, Clock::time_point now, std::uint64_t done) {
  if (done != pace.last_done) {
    pace.last_done = done;
    pace.last_change = now;
  }
}

// Assumes the rest goes at the average speed so far. After 10 s with 200 of 1000 done, it gives 10
// * 800 / 200 = 40 seconds, rounded to the nearest whole one.
std::optional<std::uint64_t> seconds_left(const Pace& pace, Clock::time_point now, std::uint64_t done,
                                          std::uint64_t total) {
  constexpr auto kSettle = std::chrono::seconds(3);
  // Ruling out done = 0 avoids a division by zero, and done >= total would make the unsigned
  // subtraction wrap. The first three seconds give no estimate, as the average is still unsteady.
  if (total == 0 || done == 0 || done >= total || now - pace.started < kSettle) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - pace.started).count();
  const double left = elapsed * static_cast<double>(total - done) / static_cast<double>(done);
  return static_cast<std::uint64_t>(left + 0.5);
}

// Says how long nothing has moved, in whole seconds rounded down: 1.9 s gives no value, 5.9 s
// gives 5. The answer is therefore 2 or more whenever there is one.
std::optional<std::uint64_t> quiet_seconds(const Pace& pace, Clock::time_point now) {
  constexpr auto kQuiet = std::chrono::seconds(2);
  const Clock::duration quiet = now - pace.last_change;
  if (quiet < kQuiet) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
}

void open_with_program(AppState& state, const std::string& target) {
  if (auto opened = state.services.open_with_shell(target); !opened) state.attention = opened.error();
}

// This window closes only when the restart succeeded; after a failure it stays open and shows the
// reason.
void restart_elevated(AppState& state, const std::optional<fs::path>& reopen) {
  auto restarted = state.services.restart_as_administrator(reopen);
  if (restarted) {
    state.services.close_window();
  } else {
    state.attention = restarted.error();
  }
}

}  // namespace relvane::app
