// The demo: starts the server on the default simulated card, plays a news
// lower third out of channel 0 (fill on SDI output 1, key on SDI output 2 in
// the card's numbering 0 and 1), and writes what the two outputs carry as PNG
// files. With --preview it also opens the channel's preview window and keeps
// the graphics (and their clock) running until the window is closed or
// --seconds have passed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "morvane/protocol/messages.hpp"
#include "morvane/sim/inspect.hpp"
#include "scene.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using morvane::test::ServerProcess;

constexpr uint32_t kChannel = 0;
constexpr uint16_t kFillOutput = 0;
constexpr uint16_t kKeyOutput = 1;
constexpr uint32_t kLogoId = 1;

struct Options {
  std::filesystem::path out_dir = "demo-output";
  bool preview = false;
  int seconds = 30;
};

[[noreturn]] void fail(const std::string& what, ServerProcess* server = nullptr) {
  std::fprintf(stderr, "demo: %s\n", what.c_str());
  if (server != nullptr) {
    const std::string log = server->stderr_text();
    if (!log.empty()) std::fprintf(stderr, "server log:\n%s", log.c_str());
  }
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--preview") {
      o.preview = true;
    } else if (a == "--out" && i + 1 < argc) {
      o.out_dir = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      o.seconds = std::atoi(argv[++i]);
    } else {
      fail(fmt::format("unknown argument '{}'; usage: demo [--out DIR] [--preview [--seconds N]]", a));
    }
  }
  return o;
}

void expect_ok(ServerProcess& server, const morvane::ControlCommand& command, const char* what) {
  if (!server.send(command).ok()) fail(fmt::format("{}: server gone", what), &server);
  auto reply = server.read_reply();
  if (!reply.ok()) fail(fmt::format("{}: no reply ({})", what, reply.error().to_string()), &server);
  if (!reply.value().ok()) {
    fail(fmt::format("{}: error {}", what, morvane::error_wire_index(reply.value().error())), &server);
  }
}

void send_list(ServerProcess& server, std::vector<morvane::RenderCommand> list) {
  if (!server.send(morvane::RenderCommandStreamMessage(
                       morvane::SetChannelCommands{kChannel, std::move(list)}))
           .ok() ||
      !server.read_ack().ok()) {
    fail("the server did not acknowledge the command list", &server);
  }
}

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Waits until both outputs show frame `frame` of the channel, so that the
// pictures are the list just sent and not the frame before it.
void wait_for_frame(ServerProcess& server, const morvane::sim::CardView& card, uint32_t frame) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (card.effective_output_frame(kChannel) == frame) return;
    std::this_thread::sleep_for(2ms);
  }
  fail(fmt::format("channel {} never showed frame {}", kChannel, frame), &server);
}

void write_output(ServerProcess& server, const morvane::sim::CardView& card, uint16_t output,
                  const std::filesystem::path& path) {
  const morvane::sim::SdiPicture picture = card.sdi_picture(output);
  if (!picture.ok) fail(fmt::format("SDI output {}: {}", output, picture.error), &server);
  std::string error;
  if (!morvane::sim::write_png(picture.image, path.string(), &error)) {
    fail(fmt::format("writing {}: {}", path.string(), error), &server);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Options options = parse(argc, argv);
  std::filesystem::create_directories(options.out_dir);

  morvane::test::ServerOptions server_options;
  server_options.card_index = 0;
  ServerProcess server(server_options);
  auto started = server.read_reply();
  if (!started.ok() || !started.value().ok()) fail("the server did not start", &server);

  auto card = morvane::sim::CardView::open_from_environment(0);
  if (!card) fail("cannot inspect the simulated card", &server);

  expect_ok(server, morvane::SetFormat{morvane::VideoFormat::Format1080p50a}, "SetFormat 1080p50");
  expect_ok(server, morvane::SetupChannel{kChannel}, "SetupChannel 0");
  expect_ok(server, morvane::RouteOutput{kChannel, kFillOutput, kKeyOutput}, "RouteOutput");
  const morvane::demo::LogoBitmap logo = morvane::demo::make_logo(morvane::demo::kLogoSize);
  expect_ok(server, morvane::AddBitmap{kLogoId, logo.width, logo.height, logo.rgba}, "AddBitmap");

  // A new channel's first list goes to its second frame buffer, 2n + 1.
  send_list(server, morvane::demo::lower_third(kLogoId, nullptr, clock_text().c_str()));
  wait_for_frame(server, *card, 2 * kChannel + 1);

  const auto fill_path = std::filesystem::absolute(options.out_dir / "sdi-output-0-fill.png");
  const auto key_path = std::filesystem::absolute(options.out_dir / "sdi-output-1-key.png");
  write_output(server, *card, kFillOutput, fill_path);
  write_output(server, *card, kKeyOutput, key_path);
  std::printf("SDI output 0 (fill): %s\nSDI output 1 (key):  %s\n", fill_path.c_str(),
              key_path.c_str());
  std::fflush(stdout);

  if (options.preview) {
    expect_ok(server, morvane::ShowPreview{kChannel}, "ShowPreview 0");
    std::printf("Preview window open; close it to stop (or wait %d s).\n", options.seconds);
    std::fflush(stdout);
    // The render thread and the preview take turns at each list, so the
    // graphics keep coming: the clock ticks as on air.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (!server.still_running_after(40ms)) {
        const auto status = server.wait();
        std::printf("The preview window was closed (server: %s).\n",
                    status ? status->to_string().c_str() : "?");
        return status && status->is_exit(0) ? 0 : 1;
      }
      send_list(server, morvane::demo::lower_third(kLogoId, nullptr, clock_text().c_str()));
    }
  }

  expect_ok(server, morvane::Exit{}, "Exit");
  const auto status = server.wait();
  if (!status || !status->is_exit(0)) {
    fail(fmt::format("the server ended with {}", status ? status->to_string() : "a timeout"), &server);
  }
  return 0;
}
