// Control-plane round trips through a real server process without a card:
//  - a SetChannelCommands message of a lower-third-sized list to its
//    acknowledgement (decode, map read lock, slot store, ack write);
//  - a GetChannelCount command to its reply;
//  - a SetupChannel to its reply (control, render and UI threads' hand-shake);
//    without card channels the render thread polls its queues every 10 ms,
//    so this one is bounded by that sleep, not by the hand-shake.
// Reference, measured in the same run: the same bytes written through a plain
// pipe to an echo thread in this process, which answers with four bytes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/wire.hpp"
#include "test_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::test::ServerProcess;

[[noreturn]] void fail(const std::string& what, ServerProcess* s = nullptr) {
  std::fprintf(stderr, "bench: %s\n%s", what.c_str(), s ? s->stderr_text().c_str() : "");
  std::exit(1);
}

struct Figures {
  double p50_us;
  double p99_us;
};

Figures measure(int rounds, const std::function<void()>& round_trip) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    round_trip();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// A lower third: background bar, two accents, rounded name plate, texts.
std::vector<morvane::RenderCommand> lower_third() {
  using namespace morvane;
  std::vector<RenderCommand> list = {Clear{Color{0, 0, 0, 0}},
                                     Rect{0, 860, 1920, 160, Color{10, 20, 40, 200}},
                                     RoundedRect{120, 880, 24, 900, 120, Color{200, 30, 30, 255}},
                                     RoundedRectLeft{120, 880, 24, 12, 120, Color{255, 255, 255, 255}},
                                     RoundedRectRight{1008, 880, 24, 12, 120, Color{255, 255, 255, 255}},
                                     Bitmap{1700, 880, 1}};
  for (int i = 0; i < 4; ++i) {
    list.push_back(Text{RenderText{160, 940 + 30 * i, "Anchor name \xF0\x9F\x8E\xA4 line",
                                   Color{255, 255, 255, 255}, 36, FontStyle::Bold,
                                   FontFamily::Roboto, FontAlignment::Left, 800}});
  }
  return list;
}

// Writes `bytes` to a pipe read by an echo thread that answers 4 bytes.
class PipeEcho {
 public:
  explicit PipeEcho(size_t message_bytes) : size_(message_bytes) {
    if (pipe(to_) != 0 || pipe(from_) != 0) fail("pipe");
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(size_);
      for (;;) {
        size_t got = 0;
        while (got < size_) {
          ssize_t n = read(to_[0], buf.data() + got, size_ - got);
          if (n <= 0) return;
          got += static_cast<size_t>(n);
        }
        const uint8_t ack[4] = {0, 0, 0, 0};
        if (write(from_[1], ack, 4) != 4) return;
      }
    });
  }
  ~PipeEcho() {
    close(to_[1]);
    thread_.join();
    close(to_[0]);
    close(from_[0]);
    close(from_[1]);
  }
  void round_trip(const std::vector<uint8_t>& bytes) {
    if (write(to_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("w");
    uint8_t ack[4];
    size_t got = 0;
    while (got < 4) {
      ssize_t n = read(from_[0], ack + got, 4 - got);
      if (n <= 0) fail("echo read");
      got += static_cast<size_t>(n);
    }
  }

 private:
  size_t size_;
  int to_[2];
  int from_[2];
  std::thread thread_;
};

void ok(ServerProcess& s, const morvane::ControlCommand& c) {
  if (!s.send(c).ok()) fail("send", &s);
  auto r = s.read_reply();
  if (!r.ok() || !r.value().ok()) fail("reply", &s);
}

void print(const char* what, Figures f, Figures ref) {
  std::printf("%-44s p50 %8.1f us  p99 %8.1f us   (pipe echo p50 %6.1f us, p99 %6.1f us)\n", what,
              f.p50_us, f.p99_us, ref.p50_us, ref.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  ServerProcess server;
  if (!server.read_reply().ok()) fail("no start-up reply", &server);
  ok(server, morvane::SetFormat{morvane::VideoFormat::Format1080p50a});
  ok(server, morvane::SetupChannel{0});

  const morvane::RenderCommandStreamMessage list =
      morvane::SetChannelCommands{0, lower_third()};
  const std::vector<uint8_t> list_bytes = morvane::encode_to_bytes(list);
  const std::vector<uint8_t> count_bytes =
      morvane::encode_to_bytes(morvane::ControlCommand(morvane::GetChannelCount{}));
  const std::vector<uint8_t> setup_bytes =
      morvane::encode_to_bytes(morvane::ControlCommand(morvane::SetupChannel{1}));

  std::printf("control plane, no card, %d rounds each\n", rounds);
  {
    PipeEcho echo(list_bytes.size());
    const Figures ref = measure(rounds, [&] { echo.round_trip(list_bytes); });
    const Figures f = measure(rounds, [&] {
      if (!server.write_command_pipe(list_bytes).ok() || !server.read_ack().ok()) {
        fail("ack", &server);
      }
    });
    print(fmt::format("list of {} bytes -> acknowledgement", list_bytes.size()).c_str(), f, ref);
  }
  {
    PipeEcho echo(count_bytes.size());
    const Figures ref = measure(rounds, [&] { echo.round_trip(count_bytes); });
    const Figures f = measure(rounds, [&] {
      if (!server.write_stdin(count_bytes).ok() || !server.read_count_reply().ok()) {
        fail("count", &server);
      }
    });
    print("GetChannelCount -> reply", f, ref);
  }
  {
    PipeEcho echo(setup_bytes.size());
    const int setups = std::max(10, rounds / 5);
    const Figures ref = measure(setups, [&] { echo.round_trip(setup_bytes); });
    const Figures f = measure(setups, [&] {
      if (!server.write_stdin(setup_bytes).ok() || !server.read_reply().ok()) {
        fail("setup", &server);
      }
    });
    print("SetupChannel -> reply (three threads)", f, ref);
  }
  ok(server, morvane::Exit{});
  server.wait();
  return 0;
}
