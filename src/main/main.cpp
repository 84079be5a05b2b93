// The server's entry: start-up in twelve numbered steps, one section each, all
// on the main thread. Nothing but the signal thread runs before step 8, and the
// client hears nothing before step 9. The main thread makes its GPU state (step
// 12's first half) before step 8 raises it to real-time priority: the GPU
// driver's worker threads, started there, then keep the default policy.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "card/card_startup.hpp"
#include "log/fatal.hpp"
#include "log/log.hpp"
#include "main/startup.hpp"
#include "morvane/protocol/debug.hpp"
#include "morvane/protocol/replies.hpp"
#include "server/command_thread.hpp"
#include "server/control_thread.hpp"
#include "draw/preview.hpp"
#include "server/renderer.hpp"
#include "text/colour_support.hpp"

namespace morvane {
namespace {

// Step 3: the command line. An invalid argument, or fewer than four, ends the
// process: without its pipes the server has no way to tell the client.
Arguments read_arguments(int argc, char** argv) {
  auto parsed = parse_arguments({argv + (argc > 0 ? 1 : 0), argv + argc});
  if (!parsed.ok()) fatal("invalid arguments: " + parsed.error());
  return std::move(parsed).value();
}

// Step 9: the start-up reply, success, on reply_pipe.
void write_startup_reply(PipeWriter& reply_pipe) {
  if (auto written = write_reply(reply_pipe, {}); !written.ok()) {
    fatal("failed to write the start-up reply: " + written.error().to_string());
  }
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
  using namespace morvane;

  // Step 1: process set-up (standard descriptors, SIGPIPE).
  prepare_process();

  // Step 2: logger, from MORVANE_LOG.
  log::init_from_environment();

  // Step 3: arguments; the descriptors are wrapped in their pipe ends.
  const Arguments arguments = read_arguments(argc, argv);
  StartupPipes pipes = take_pipes(arguments);

  // Not a step of its own: a FreeType without colour glyphs is said once,
  // here, since the server still draws everything else.
  if (auto problem = text::colour_glyph_problem()) LOG_ERROR(log::kTargetText, "{}", *problem);

  // Step 4: termination-signal handler and its thread.
  start_signal_thread();

  // Step 5: window event loop (created here, on the main thread, once). Held
  // by pointer so that the card-failure path can release it before the pipes.
  auto event_loop = std::make_unique<draw::UiEventLoop>();

  // Step 6: card start-up, when arguments.card_index is set. start_card has
  // already given the card back when it fails.
  std::optional<card::CardStartup> card;
  if (arguments.card_index) {
    auto started = card::start_card(*arguments.card_index);
    if (!started.ok()) {
      // The card is already given back; then the event loop goes, then the
      // pipes in this order.
      event_loop.reset();
      pipes.ack_pipe.close();
      pipes.command_pipe.close();
      pipes.reply_pipe.close();
      pipes.timecode_pipe.close();
      LOG_ERROR(log::kTargetServer, "Error starting renderer: {}", to_string(started.error()));
      return 0;
    }
    card = std::move(started).value();
  }

  // Step 7: shared state and Renderer. The Renderer takes start-up's reference
  // to the card: at exit it must be the card handle's last holder.
  const uint32_t num_ltc_inputs = card ? card->num_ltc_inputs : 0;
  server::Renderer::Created created = server::Renderer::create(
      event_loop->create_proxy(),
      card ? std::optional<card::SharedCard>(std::move(card->card)) : std::nullopt);
  card.reset();

  // Step 12, first half: the UI thread's GPU state and text renderer, made
  // while the main thread still runs at the default policy, which the threads
  // the GPU driver starts for it inherit.
  draw::PreviewState preview = draw::PreviewState::create();

  // Step 8: Renderer::run: the main thread to real-time priority, then the
  // timecode and render threads.
  created.renderer.run(std::move(created.receivers), std::move(pipes.timecode_pipe),
                       num_ltc_inputs);

  // Step 9: start-up reply.
  write_startup_reply(pipes.reply_pipe);

  // Step 10: command thread, never joined.
  server::start_command_thread(created.renderer.channels, created.renderer.hold_flag,
                       std::move(pipes.command_pipe), std::move(pipes.ack_pipe));

  // Step 11: control thread, never joined; it owns the Renderer from here on.
  server::start_control_thread(std::move(created.renderer), std::move(pipes.reply_pipe));

  // Step 12: UI thread: the event loop runs until its handler asks for exit;
  // then the process ends at once (the other threads are still running, so no
  // static destructor may run).
  std::_Exit(draw::run_preview_loop(*event_loop, preview));
}
