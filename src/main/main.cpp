// The server's entry: start-up, all on the main thread, in an order that the
// client can rely on. Nothing but the signal thread runs before the Renderer
// starts its threads, and the client hears nothing before the start-up reply,
// which comes only once the card (if any) is claimed and the render and
// timecode threads run. The main thread makes its GPU state before it is
// raised to real-time priority: the GPU driver's worker threads, started
// there, then keep the default policy.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "card/card_startup.hpp"
#include "draw/preview.hpp"
#include "log/fatal.hpp"
#include "log/log.hpp"
#include "main/startup.hpp"
#include "morvane/protocol/debug.hpp"
#include "morvane/protocol/replies.hpp"
#include "server/command_thread.hpp"
#include "server/control_thread.hpp"
#include "server/renderer.hpp"
#include "text/colour_support.hpp"

namespace morvane {
namespace {

// An invalid argument, or fewer than four, ends the process: without its
// pipes the server has no way to tell the client.
Arguments read_arguments(int argc, char** argv) {
  auto parsed = parse_arguments({argv + (argc > 0 ? 1 : 0), argv + argc});
  if (!parsed.ok()) fatal("invalid arguments: " + parsed.error());
  return std::move(parsed).value();
}

// The start-up reply, success, on reply_pipe.
void write_startup_reply(PipeWriter& reply_pipe) {
  if (auto written = write_reply(reply_pipe, {}); !written.ok()) {
    fatal("failed to write the start-up reply: " + written.error().to_string());
  }
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
  using namespace morvane;

  // The allocator, the standard descriptors and SIGPIPE first: before any
  // thread or large allocation, and before anything writes into a
  // descriptor the client did not give or meets a gone reader.
  prepare_process();
  log::init_from_environment();

  const Arguments arguments = read_arguments(argc, argv);
  StartupPipes pipes = take_pipes(arguments);

  // A FreeType without colour glyphs is said once, here, since the server
  // still draws everything else.
  if (auto problem = text::colour_glyph_problem()) LOG_ERROR(log::kTargetText, "{}", *problem);

  start_signal_thread();

  // The window event loop must be made on the main thread, once. Held by
  // pointer so that the card-failure path can release it before the pipes.
  auto event_loop = std::make_unique<draw::UiEventLoop>();

  // A card given on the command line is opened and claimed before anything
  // is shared; start_card has already given the card back when it fails.
  std::optional<card::CardStartup> opened;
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
    opened = std::move(started).value();
  }

  // The Renderer takes start-up's reference to the card: at exit it must be
  // the card handle's last holder.
  const uint32_t num_ltc_inputs = opened ? opened->num_ltc_inputs : 0;
  server::Renderer::Created created = server::Renderer::create(
      event_loop->create_proxy(),
      opened ? std::optional<card::SharedCard>(std::move(opened->card)) : std::nullopt);
  opened.reset();

  // The UI thread's GPU state and text renderer, made while the main thread
  // still runs at the default policy, which the threads the GPU driver
  // starts for it inherit.
  draw::PreviewState preview = draw::PreviewState::create();

  // The main thread to real-time priority, then the timecode and render
  // threads.
  created.renderer.run(std::move(created.receivers), std::move(pipes.timecode_pipe),
                       num_ltc_inputs);

  write_startup_reply(pipes.reply_pipe);

  // The command and control threads are never joined; the control thread
  // owns the Renderer from here on.
  server::start_command_thread(created.renderer.channels, created.renderer.hold_flag,
                               std::move(pipes.command_pipe), std::move(pipes.ack_pipe));
  server::start_control_thread(std::move(created.renderer), std::move(pipes.reply_pipe));

  // The main thread becomes the UI thread: the event loop runs until its
  // handler asks for exit; then the process ends at once (the other threads
  // are still running, so no static destructor may run).
  std::_Exit(draw::run_preview_loop(*event_loop, preview));
}
