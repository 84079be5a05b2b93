// card_dump [--shm NAME] [--card N] [--state] [--sdi N --out FILE.png]...
//
// Opens a simulated card (by --shm, else by MORVANE_SIMCARD's name) without
// claiming it, prints its state with --state, and for every --sdi/--out pair
// writes the picture that SDI output carries right now.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvane/sim/inspect.hpp"

namespace {

using namespace morvane::sim;

void usage() {
  std::fputs(
      "usage: card_dump [--shm NAME] [--card N] [--state] [--sdi N --out FILE.png]...\n"
      "  --shm NAME   shared-memory name of the card (default: from MORVANE_SIMCARD)\n"
      "  --card N     card index (default 0)\n"
      "  --state      print claim, reference, channels, SDI outputs and routes\n"
      "  --sdi N      SDI output to dump; the next --out names its PNG\n",
      stderr);
}

// Crosspoints print as at least two hex digits, so 5 becomes 0x05; kNoSource becomes a dash, which
// keeps "nothing routed" apart from a real source number.
std::string xpt(uint32_t v) { return v == kNoSource ? "-" : fmt::format("0x{:02x}", v); }

// The model and the claim are read once at the top; the rest is fetched as its line is printed.
// The model's counts bound both loops, so only channels and outputs the card reports are queried.
void print_state(const CardView& card) {
  const Model m = card.model();
  const Claim c = card.claim();
  fmt::print("card {}: device id 0x{:08x}, {} frame stores, {} SDI outputs{}, {} LTC inputs{}, {} frames\n",
             card.shm_name(), m.device_id, m.frame_stores, m.sdi_outputs,
             m.bidirectional_sdi ? " (bidirectional)" : "", m.ltc_inputs,
             m.ltc_on_ref_port ? " (LTC on reference port)" : "", m.frames);
  // A claim can still be held after its process has gone; it is printed all the same, marked as
  // dead.
  if (c.held) {
    fmt::print("claim: app 0x{:08x} pid {}{}\n", c.app_code, c.pid, c.holder_alive ? "" : " (dead)");
  } else {
    fmt::print("claim: none\n");
  }
  fmt::print("reference: {}, LTC input enable: {}, DMA buffers locked: {}\n", card.reference(),
             card.ltc_input_enabled(), card.locked_buffer_count());
  for (uint32_t ch = 0; ch < m.frame_stores; ++ch) {
    const ChannelState s = card.channel(ch);
    fmt::print("channel {}: format {} fbf {} mode {} orientation {} write mode {} {}{} output frame {}",
               ch, s.video_format, s.frame_buffer_format, s.mode, s.orientation, s.register_write_mode,
               s.enabled ? "enabled" : "disabled", s.subscribed ? " subscribed" : "", s.output_frame);
    // The channel's line is still open here: the newline comes with the converter input below, so
    // whatever is added in between must not end the line.
    if (s.pending_frame) fmt::print(" (next {})", *s.pending_frame);
    fmt::print(", converter input {}\n", xpt(card.route(input_xpt(InputXptKind::CscVideoInput, ch))));
  }
  for (uint32_t o = 0; o < m.sdi_outputs; ++o) {
    const SdiOutputState s = card.sdi_output(o);
    fmt::print("SDI {}: {} standard {} A-to-B {} RGB-A {} source {}\n", o, s.transmit ? "transmit" : "receive",
               s.standard, s.level_a_to_b, s.rgb_level_a, xpt(s.source));
  }
}

}  // namespace

// Exit codes: 0 when all went well, 1 when the card could not be opened or a picture could not be
// read or written, 2 for a usage error.
int main(int argc, char** argv) {
  std::string shm;
  uint32_t index = 0;
  bool state = false;
  std::vector<std::pair<uint32_t, std::string>> dumps;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // False on the last argument, so an option lacking its value falls through to the usage branch
    // and argv[++i] stays within argc.
    const bool has_value = i + 1 < argc;
    if (arg == "--shm" && has_value) {
      shm = argv[++i];
    } else if (arg == "--card" && has_value) {
      index = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--state") {
      state = true;
    } else if (arg == "--sdi" && has_value) {
      // The empty path marks a pair still waiting for its --out.
      dumps.emplace_back(static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10)), "");
    } else if (arg == "--out" && has_value && !dumps.empty()) {
      // The path goes to the latest --sdi: "--sdi 0 --out a.png --sdi 1 --out b.png" gives (0,
      // a.png) and (1, b.png). An --out before the first --sdi is a usage error.
      dumps.back().second = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  // With nothing asked for, as in "card_dump --card 1", the state is printed.
  if (!state && dumps.empty()) state = true;

  auto card = shm.empty() ? CardView::open_from_environment(index) : CardView::open(shm, index);
  if (!card) {
    fmt::print(stderr, "card_dump: no simulated card {} at index {}\n", shm.empty() ? "(MORVANE_SIMCARD)" : shm,
               index);
    return 1;
  }
  if (state) print_state(*card);
  // Remembers a failure while the remaining pairs are still tried, so one bad output does not cost
  // the others their PNG.
  int status = 0;
  for (const auto& [output, path] : dumps) {
    if (path.empty()) {
      usage();
      return 2;
    }
    // Each picture is fetched in its pair's turn, after the previous PNG is written, so two
    // outputs may show different frames; the frame number printed below tells which.
    const SdiPicture pic = card->sdi_picture(output);
    std::string error;
    if (!pic.ok) {
      fmt::print(stderr, "card_dump: SDI output {}: {}\n", output, pic.error);
      status = 1;
    } else if (!write_png(pic.image, path, &error)) {
      fmt::print(stderr, "card_dump: {}: {}\n", path, error);
      status = 1;
    } else {
      fmt::print("SDI {}: {} of frame store {} frame {} -> {}\n", output, pic.is_key ? "key" : "fill",
                 pic.frame_store, pic.frame, path);
    }
  }
  return status;
}
