/*
 * Carries out the client's control commands one after another. control_thread_main decodes a
 * command, handle_control_command picks the matching helper, and the helper's result becomes the
 * reply. The helpers check the request against the Renderer's record, then pass work to other
 * threads through its queues and event proxy, or ask the card directly. Order matters to the
 * client: setting up a channel and routing an output both fail until a format has been set.
 */
#include "server/control_thread.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "log/fatal.hpp"
#include "morvane/protocol/replies.hpp"
#include "morvane/protocol/wire.hpp"
#include "card/format.hpp"
#include "card/routing.hpp"
#include "server/channel_setup.hpp"

namespace morvane::server {

namespace {

using Reply = Result<void, Error>;

void check_write(const IoStatus& status) {
  if (!status) fatal(status.error().to_string());
}

// Without a card every format is accepted. current_format changes only after both queues have
// taken the new format; if the second send fails, the first is not undone.
Reply set_format(Renderer& r, VideoFormat format) {
  if (r.card_handle && !card::can_do_format(*r.card_handle, format)) {
    return failure(Error::UnsupportedFormat);
  }
  card::FormatDescriptorHandle descriptor = card::format_descriptor(format, NTV2_FBF_RGBA);
  // A refused descriptor comes back and is deleted here.
  if (r.format_descriptor_sender.send(std::move(descriptor))) {
    return failure(Error::ConfigurationError);
  }
  if (r.ltc_format_sender.send(format)) return failure(Error::ConfigurationError);
  r.current_format = format;
  return {};
}

// Zero without a card, although SetupChannel still accepts channels then and marks them as
// internal only.
uint32_t channel_count(const Renderer& r) {
  return r.card_handle ? card::frame_store_count(*r.card_handle) : 0;
}

uint32_t output_count(const Renderer& r) {
  return r.card_handle ? card::output_count(*r.card_handle) : 0;
}

Reply route_output(const Renderer& r, const RouteOutput& route) {
  if (!r.card_handle || !r.current_format) return failure(Error::ConfigurationError);
  return card::route_output(*r.card_handle, *r.current_format, route);
}

Reply show_preview(Renderer& r, uint32_t channel) {
  // A comparison with the number of channels set up, not a look-up.
  if (channel >= r.channels->size()) return failure(Error::InvalidChannel);
  // Ok means that the request was posted; the reply does not wait for a window to appear.
  if (r.event_proxy.post(EventLoopUserEvent(WindowSetup{channel}))) {
    return failure(Error::ConfigurationError);
  }
  return {};
}

Reply add_bitmap(Renderer& r, AddBitmap bitmap) {
  // Length before id: a malformed upload neither fails as a duplicate nor
  // takes its id.
  if (!bitmap_length_matches(bitmap.width, bitmap.height, bitmap.data.size())) {
    return failure(Error::InvalidBitmap);
  }
  // Ids are not removed here again, so each can be used once, and it stays taken even if the send
  // below fails.
  if (!r.bitmap_ids.insert(bitmap.id).second) return failure(Error::BitmapAlreadySet);
  BitmapSetup setup{bitmap.id, bitmap.width, bitmap.height, std::move(bitmap.data)};
  if (r.bitmap_setup_sender.send(std::move(setup))) return failure(Error::ConfigurationError);
  return {};
}

[[noreturn]] void exit_server(Renderer& r, PipeWriter& reply) {
  // Runs before the reply, so an Ok tells the client that the render and timecode threads have
  // ended and any card has been handed back. `r` is moved from after this and must not be used.
  Renderer::exit(std::move(r));
  check_write(write_reply(reply, Reply{}));
  // Nothing may run after the reply: the other threads are still going and
  // static destructors would race with them.
  std::_Exit(0);
}

}  // namespace

// A 1920 x 1080 bitmap needs exactly 8,294,400 bytes. A width or height of zero matches only a
// length of zero.
bool bitmap_length_matches(uint64_t width, uint64_t height, uint64_t length) {
  uint64_t pixels = 0;
  uint64_t bytes = 0;
  // Without the overflow checks, 2^32 x 2^32 would wrap to 0 and match an empty upload.
  if (__builtin_mul_overflow(width, height, &pixels)) return false;
  if (__builtin_mul_overflow(pixels, uint64_t{4}, &bytes)) return false;
  return bytes == length;
}

// The command is taken by value so that the visitor can move a bitmap's pixels out of it.
// std::visit needs an overload for each kind of command, so a new kind does not compile until it
// is handled here.
void handle_control_command(Renderer& renderer, ControlCommand command, PipeWriter& reply) {
  struct Visitor {
    Renderer& r;
    PipeWriter& reply;
    void operator()(SetFormat& c) const { check_write(write_reply(reply, set_format(r, c.format))); }
    void operator()(GetChannelCount&) const {
      check_write(write_count_reply(reply, channel_count(r)));
    }
    void operator()(GetOutputCount&) const {
      check_write(write_count_reply(reply, output_count(r)));
    }
    // This can block until the UI thread has recorded the channel; later commands wait unread
    // meanwhile.
    void operator()(SetupChannel& c) const {
      check_write(write_reply(reply, setup_channel(r, c.channel)));
    }
    void operator()(RouteOutput& c) const { check_write(write_reply(reply, route_output(r, c))); }
    void operator()(ShowPreview& c) const {
      check_write(write_reply(reply, show_preview(r, c.channel)));
    }
    // The server keeps no timecode of its own (reports come from the card's
    // LTC inputs), so the record is read and acknowledged, nothing more.
    void operator()(SetTimecode&) const { check_write(write_reply(reply, Reply{})); }
    void operator()(AddBitmap& c) const {
      check_write(write_reply(reply, add_bitmap(r, std::move(c))));
    }
    void operator()(Exit&) const { exit_server(r, reply); }
  };
  std::visit(Visitor{renderer, reply}, command);
}

void control_thread_main(Renderer renderer, PipeWriter reply_pipe) {
  // One reader for the whole loop: bytes it has read ahead belong to the next command and would be
  // lost with a reader made per command.
  BufferedReader input(STDIN_FILENO);
  for (;;) {
    DecodeResult<ControlCommand> command = decode<ControlCommand>(input);
    if (!command) fatal(command.error().to_string());
    handle_control_command(renderer, std::move(command).value(), reply_pipe);
  }
}

void start_control_thread(Renderer renderer, PipeWriter reply_pipe) {
  // The Renderer moves into the thread, which from then on is the one place its unlocked fields
  // may be touched.
  spawn_thread([r = std::move(renderer), reply = std::move(reply_pipe)]() mutable {
    control_thread_main(std::move(r), std::move(reply));
  }).detach();
}

}  // namespace morvane::server
