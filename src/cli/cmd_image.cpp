// relvane-cli image: images a card into a new rescue folder, or continues a
// rescue, as the window's "Start imaging" and "Continue imaging" do. On a
// terminal one progress line is redrawn in place; Ctrl-C pauses (the engine
// saves and the program exits with the outcome).
//
// Exit status: 0 Completed, 3 Stopped, 4 CardStoppedResponding, 1 an error.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/terminal.h"
#include "device/card_reader.h"
#include "device/destination_checks.h"
#include "device/discovery.h"
#include "device/drives.h"
#include "imager/imaging_job.h"
#include "imager/session.h"
#include "imager/simulated_card.h"
#include "platform/file.h"
#include "rescue/scanning.h"
#include "util/text.h"

namespace relvane::cli {

namespace {

struct ImageArgs {
  std::string device;
  std::string simulate;
  std::string faults;
  std::uint64_t delay_ms = 0;
  std::optional<std::uint64_t> pull_at;
  std::optional<std::uint64_t> hang_at;
  std::string hangs;
  bool answers_zeros = false;
  std::optional<std::uint64_t> wrap_at;
  std::string simulate_device;
  std::string into;
  std::string continue_from;
  std::uint32_t extra_attempts = 1;
  std::uint64_t save_interval_ms = 15'000;
  std::uint32_t read_timeout_s = static_cast<std::uint32_t>(kDefaultReadTimeout.count());
};

// The card a continued rescue belongs to, looked up by its identity among
// the cards connected now: at the device named when it is there, else
// wherever it came back. Says so when it moved.
Result<CardDescription> card_for_continue(const ImageArgs& args, const std::vector<CardDescription>& cards) {
  auto rescue = open_existing(platform::path_from_utf8(args.continue_from));
  if (!rescue) return Unexpected(rescue.error());
  const CardDescription* card = find_card_by_identity(cards, card_identity(rescue->session), args.device);
  if (!card)
    return Unexpected(std::string(
        "The card for this image is not connected. Insert the same card, wait a few seconds, and try again."));
  if (card->device_path != args.device && !card->device_path.empty())
    std::printf("The card of this rescue is now %s%s; continuing there.\n", card->device_path.c_str(),
                args.device.empty() ? "" : (" (not " + args.device + ")").c_str());
  return *card;
}

// The card to image and how to open it.
struct CardChoice {
  CardDescription card;
  CardOpener opener;
};

// A real card, named by its device: it must be in the card list, and a new
// rescue's folder must pass the Card page's checks before anything is made.
// The sentences of the problems, or the card.
Result<CardChoice, std::vector<std::string>> choose_real_card(const ImageArgs& args) {
  std::vector<std::string> problems;
  if (!is_admin()) problems.emplace_back(kAdminNeededMessage);
  std::optional<CardDescription> chosen;
  const CardList list = list_cards();
  for (const auto& card : list.cards) {
    const std::string windows_path = fmt::format("\\\\.\\PhysicalDrive{}", card.disk_number);
    if (card.device_path == args.device || (card.device_path.empty() && windows_path == args.device)) chosen = card;
  }
  if (!args.continue_from.empty()) {
    auto again = card_for_continue(args, list.cards);
    if (!again) {
      problems.push_back(again.error());
      return Unexpected(std::move(problems));
    }
    chosen = std::move(*again);
  }
  if (!chosen) {
    problems.push_back("There is no card " + args.device + " in the card list. relvane-cli cards lists the cards.");
    return Unexpected(std::move(problems));
  }
  if (args.continue_from.empty()) {
    auto folder = image_folder_problems(*chosen, platform::path_from_utf8(args.into));
    problems.insert(problems.end(), folder.begin(), folder.end());
  }
  if (!problems.empty()) return Unexpected(std::move(problems));
  return CardChoice{std::move(*chosen), card_reader_opener()};
}

// The one place that decides where the card comes from: a real card by its
// device, or a simulated card over an image file.
Result<CardChoice> choose_card(const ImageArgs& args) {
  if (args.simulate.empty()) return Unexpected(std::string("Name the card to image: DEVICE or --simulate IMAGE."));
  const std::filesystem::path image = platform::path_from_utf8(args.simulate);
  FaultPlan plan;
  if (!args.faults.empty()) {
    auto bad = read_fault_map(platform::path_from_utf8(args.faults));
    if (!bad) return Unexpected(bad.error());
    plan.bad_ranges = std::move(*bad);
  }
  plan.delay_per_read = std::chrono::milliseconds(args.delay_ms);
  plan.pull_at = args.pull_at;
  plan.hang_at = args.hang_at;
  if (!args.hangs.empty()) {
    auto hangs = parse_hangs(args.hangs);
    if (!hangs) return Unexpected(hangs.error());
    plan.hangs = std::move(*hangs);
  }
  plan.answers_zeros = args.answers_zeros;
  plan.real_capacity = args.wrap_at;
  auto card = simulated_card_description(image, args.simulate_device);
  if (!card) return Unexpected("Could not open the card for reading: " + card.error());
  if (!args.continue_from.empty()) {
    // The simulated card is the only one connected, under the name given.
    auto again = card_for_continue(args, {*card});
    if (!again) return Unexpected(again.error());
  }
  return CardChoice{std::move(*card), simulated_card_opener(image, std::move(plan))};
}

// The rescue to image: a new one in PARENT, or the one being continued.
Result<Rescue> prepare_rescue(const ImageArgs& args, const CardDescription& card) {
  if (args.continue_from.empty()) return create_rescue(platform::path_from_utf8(args.into), card);
  auto rescue = open_existing(platform::path_from_utf8(args.continue_from));
  if (!rescue) return rescue;
  if (is_external(rescue->session))
    return Unexpected(std::string("This image was made elsewhere; only a Relvane rescue can be continued."));
  if (rescue->session.completed) return Unexpected(std::string("This rescue is already complete."));
  if (card_identity(rescue->session) != identity_of(card))
    return Unexpected(std::string(
        "The card for this image is not connected. Insert the same card, wait a few seconds, and try again."));
  return rescue;
}

std::string time_left_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min {:02} s", seconds / 60, seconds % 60);
  return fmt::format("{} h {:02} min", seconds / 3600, seconds % 3600 / 60);
}

double percent_of(std::uint64_t part, std::uint64_t whole) {
  return static_cast<double>(part) * 100.0 / static_cast<double>(std::max<std::uint64_t>(whole, 1));
}

// The figures of the Image page on one line.
std::string progress_text(const ImagingProgress& p) {
  std::string text = phase_text(p.phase, p.pass);
  if (p.phase == ImagingPhase::Checksum)
    return text + fmt::format("  {:.2f}%", std::min(percent_of(p.checksum_done_bytes, p.card_size), 100.0));
  text += fmt::format("  rescued {:.2f}%", percent_of(p.rescued_bytes, p.card_size));
  const bool early_phase = p.phase == ImagingPhase::CopyReadable || p.phase == ImagingPhase::RevisitSkipped;
  if (early_phase && p.speed > 1.0) {
    text += "  " + size_text(static_cast<std::uint64_t>(p.speed)) + "/s";
    text += "  " + time_left_text(static_cast<std::uint64_t>(static_cast<double>(p.still_to_read_bytes) / p.speed)) +
            " left";
  }
  if (p.read_errors != 0) text += fmt::format("  read errors {}", p.read_errors);
  if (p.timed_out_reads != 0) text += fmt::format("  given up after the time limit {}", p.timed_out_reads);
  if (auto stall = stall_text(p)) text += "  " + *stall;
  return text;
}

const char* headline(const ImagingOutcome& outcome) {
  switch (outcome.kind()) {
    case ImagingOutcome::Kind::Completed: return "Image complete";
    case ImagingOutcome::Kind::Stopped:
    case ImagingOutcome::Kind::CardStoppedResponding: return "Imaging stopped";
    case ImagingOutcome::Kind::Error: return "Imaging ended with an error";
  }
  return "Imaging stopped";
}

// The headline and sentences from the outcome; the figures from what the
// run left on disk (after an error, memory may hold more than was saved).
void print_result(const ImagingProgress& p, const Result<Rescue>& saved) {
  const ImagingOutcome& outcome = *p.outcome;
  std::printf("%s\n", headline(outcome));
  switch (outcome.kind()) {
    case ImagingOutcome::Kind::Stopped:
      std::printf("Imaging is paused. What has been read so far is safe in the image file.\n");
      break;
    case ImagingOutcome::Kind::CardStoppedResponding:
      std::printf(
          "The card stopped responding. Nothing has been marked as lost.\n"
          "Remove the card, insert it again firmly, wait a few seconds, then continue. If this keeps happening, "
          "the card or the reader is failing: try a different reader, and let the card cool down between attempts.\n");
      break;
    case ImagingOutcome::Kind::Error: std::fprintf(stderr, "%s\n", outcome.error_text().c_str()); break;
    case ImagingOutcome::Kind::Completed: break;
  }
  if (!saved) {
    std::fprintf(stderr, "The saved rescue could not be read back: %s\n", saved.error().c_str());
    return;
  }
  const Session& session = saved->session;
  if (session.completed) {
    // What the image's bytes say of the card: blank, or counterfeit.
    for (const std::string& message : image_content_messages(image_path(session), saved->map))
      std::printf("%s\n", message.c_str());
    if (session.unreadable_bytes != 0)
      std::printf("%s could not be read after every attempt. Files that touch those areas will be marked Poor. "
                  "You can remove the card now.\n",
                  size_text(session.unreadable_bytes).c_str());
    else
      std::printf("Every sector of the card was read. You can remove the card now: everything from here uses the image.\n");
  }
  const ImagingProgress figures = progress_from_map(saved->map);
  std::printf("Rescued: %s  (%.2f%%)\n", size_text(figures.rescued_bytes).c_str(),
              percent_of(figures.rescued_bytes, figures.card_size));
  std::printf("Unreadable: %s\n", size_text(figures.unreadable_bytes).c_str());
  std::printf("Still to read: %s\n", size_text(figures.still_to_read_bytes).c_str());
  if (p.read_errors != 0) std::printf("Read errors: %llu\n", static_cast<unsigned long long>(p.read_errors));
  if (p.timed_out_reads != 0)
    std::printf("Reads given up after the time limit: %llu\n", static_cast<unsigned long long>(p.timed_out_reads));
  if (p.slow_areas != 0)
    std::printf("Slow areas read last: %llu\n", static_cast<unsigned long long>(p.slow_areas));
  if (session.sha256) std::printf("SHA-256  %s\n", session.sha256->c_str());
}

int exit_status_of(const ImagingOutcome& outcome) {
  switch (outcome.kind()) {
    case ImagingOutcome::Kind::Completed: return 0;
    case ImagingOutcome::Kind::Stopped: return 3;
    case ImagingOutcome::Kind::CardStoppedResponding: return 4;
    case ImagingOutcome::Kind::Error: return 1;
  }
  return 1;
}

int run_image(const ImageArgs& args) {
  // A continued rescue may name the device the card was at before; the
  // simulated card is then looked for there as a real one would be.
  if (!args.device.empty() && !args.simulate.empty() && args.continue_from.empty()) {
    std::fprintf(stderr, "Name either a card device or --simulate, not both.\n");
    return 2;
  }
  Result<CardChoice> choice = Unexpected(std::string());
  if (args.simulate.empty() && (!args.device.empty() || !args.continue_from.empty())) {
    auto real = choose_real_card(args);
    if (!real) {
      for (const auto& problem : real.error()) std::fprintf(stderr, "%s\n", problem.c_str());
      return 2;
    }
    choice = std::move(*real);
  } else {
    choice = choose_card(args);
  }
  if (!choice) {
    std::fprintf(stderr, "%s\n", choice.error().c_str());
    return 1;
  }
  auto rescue = prepare_rescue(args, choice->card);
  if (!rescue) {
    std::fprintf(stderr, "%s\n", rescue.error().c_str());
    return 1;
  }
  std::printf("%s\n", platform::path_to_utf8(rescue->session.folder).c_str());
  std::fflush(stdout);

  ImagingOptions options = job_imaging_options(args.extra_attempts);
  options.save_interval = std::chrono::milliseconds(args.save_interval_ms);
  options.read_timeout = std::chrono::seconds(args.read_timeout_s);
  const auto interrupted = stop_flag_on_interrupt();
  const std::filesystem::path session_file = session_path(rescue->session);
  ImagingWorker worker =
      start_imaging(choice->opener, choice->card, std::move(rescue->session), std::move(rescue->map), options);

  ProgressLine line;
  bool stop_sent = false;
  auto last_shown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (;;) {
    const ImagingProgress p = worker.progress->copy();
    if (p.outcome) break;
    if (interrupted->load() && !stop_sent) {
      stop_imaging(worker);
      stop_sent = true;
    }
    if (std::chrono::steady_clock::now() - last_shown >= std::chrono::milliseconds(200)) {
      line.show(progress_text(p));
      last_shown = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  line.finish();
  worker.join();

  const ImagingProgress final = worker.progress->copy();
  // Read back what the job left on disk, as the window does after a run.
  print_result(final, open_existing(session_file));
  return exit_status_of(*final.outcome);
}

}  // namespace

void add_image_command(CLI::App& app, int& exit_status) {
  auto args = std::make_shared<ImageArgs>();
  CLI::App* cmd = app.add_subcommand("image", "Copy a card into a rescue folder, or continue a rescue.");
  cmd->add_option("DEVICE", args->device,
                  "The card's device, as relvane-cli cards lists it (for example /dev/sdb or /dev/mmcblk0)");
  cmd->add_option("--simulate", args->simulate, "Image a simulated card that reads from this image file");
  cmd->add_option("--faults", args->faults,
                  "GNU ddrescue map file of the simulated card: areas not marked + are bad sectors");
  cmd->add_option("--delay-ms", args->delay_ms, "Milliseconds each read of the simulated card takes");
  cmd->add_option("--pull-at", args->pull_at, "Byte offset at which the simulated card is pulled out");
  cmd->add_option("--hang-at", args->hang_at, "Byte offset at which a read hangs until it is cancelled");
  cmd->add_option("--hang", args->hangs,
                  "Places where reads of the simulated card stall: POS:MS[,POS:MS...] (POS may end in K, M or G)");
  cmd->add_flag("--zeros", args->answers_zeros, "The simulated card answers every read with zeros");
  cmd->add_option("--wrap-at", args->wrap_at,
                  "The simulated card stores only this many bytes and wraps reads beyond them, as a counterfeit "
                  "card does");
  cmd->add_option("--simulate-device", args->simulate_device, "The device name the simulated card shows");
  cmd->add_option("--read-timeout", args->read_timeout_s,
                  "Seconds a read may take before it is given up and its area tried again later (0 waits as long "
                  "as the card takes; default 5)")
      ->check(CLI::Range(0, 60));
  auto* into = cmd->add_option("--into", args->into, "Folder in which to create the rescue folder");
  auto* cont = cmd->add_option("--continue", args->continue_from, "Session file of the rescue to continue");
  into->excludes(cont);
  cmd->add_option("--extra-attempts", args->extra_attempts, "Extra attempts at unreadable sectors (0 to 3)")
      ->check(CLI::Range(0, 3));
  cmd->add_option("--save-interval-ms", args->save_interval_ms)->group("");
  cmd->callback([args, cmd, &exit_status] {
    if (args->into.empty() && args->continue_from.empty()) throw CLI::RequiredError("--into or --continue");
    (void)cmd;
    exit_status = run_image(*args);
  });
}

}  // namespace relvane::cli
