// End-to-end renderer figures against the simulated card, through a real
// server process:
//  - latency from writing a SetChannelCommands message to the list's frame
//    being the card's effective output frame (p50, p99 over the lists);
//  - lists rendered and DMA-written per second for 1 and 4 channels;
//  - CPU used by the render thread and the main thread while idle with one
//    card channel and its preview window open.
// References printed beside them: the frame period of 1080p50 and a plain
// copy of one frame's bytes.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "morvane/protocol/messages.hpp"
#include "morvane/sim/inspect.hpp"
#include "scene.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvane::test::ServerProcess;

constexpr uint32_t kLogoId = 1;

[[noreturn]] void fail(const std::string& what, ServerProcess* server = nullptr) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  if (server != nullptr) std::fprintf(stderr, "%s", server->stderr_text().c_str());
  std::exit(1);
}

void ok(ServerProcess& s, const morvane::ControlCommand& c, const char* what) {
  if (!s.send(c).ok()) fail(what, &s);
  auto r = s.read_reply();
  if (!r.ok() || !r.value().ok()) fail(what, &s);
}

void send_list(ServerProcess& s, uint32_t channel, std::vector<morvane::RenderCommand> list) {
  if (!s.send(morvane::RenderCommandStreamMessage(morvane::SetChannelCommands{channel, std::move(list)})).ok() ||
      !s.read_ack().ok()) {
    fail("command list not acknowledged", &s);
  }
}

uint32_t latest_frame(const morvane::sim::CardView& v, uint32_t ch) {
  const auto s = v.channel(ch);
  return s.pending_frame ? *s.pending_frame : s.output_frame;
}

template <class F>
void spin_until(F done, ServerProcess& s) {
  const auto end = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > end) fail("timed out waiting for the card", &s);
    sched_yield();
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()));
  return v[i];
}

struct Server {
  std::string shm = morvane::sim::unique_shm_name("bench");
  std::unique_ptr<ServerProcess> process;
  std::unique_ptr<morvane::sim::CardView> view;

  explicit Server(uint32_t channels) {
    morvane::test::ServerOptions o;
    o.card_index = 0;
    o.env.emplace_back("MORVANE_SIMCARD", morvane::sim::simcard_env(shm));
    process = std::make_unique<ServerProcess>(o);
    auto r = process->read_reply();
    if (!r.ok() || !r.value().ok()) fail("server did not start", process.get());
    view = morvane::sim::CardView::open(shm, 0);
    if (!view) fail("no simulated card", process.get());
    ok(*process, morvane::SetFormat{morvane::VideoFormat::Format1080p50a}, "SetFormat");
    for (uint32_t ch = 0; ch < channels; ++ch) ok(*process, morvane::SetupChannel{ch}, "SetupChannel");
    const auto logo = morvane::demo::make_logo(morvane::demo::kLogoSize);
    ok(*process, morvane::AddBitmap{kLogoId, logo.width, logo.height, logo.rgba}, "AddBitmap");
  }
  ~Server() {
    if (process->send(morvane::ControlCommand(morvane::Exit{})).ok()) (void)process->read_reply();
    process->wait();
    view.reset();
    morvane::sim::remove_card(shm);
  }
};

std::vector<morvane::RenderCommand> scene(int i) {
  const std::string headline = fmt::format("Morvane Evening News #{}", i);
  return morvane::demo::lower_third(kLogoId, headline.c_str());
}

void latency(int lists) {
  Server server(1);
  std::vector<double> ms;
  ms.reserve(lists);
  uint32_t expected = 1;  // the first list goes to frame 2n + 1
  for (int i = 0; i < lists; ++i) {
    const auto t0 = Clock::now();
    send_list(*server.process, 0, scene(i));
    spin_until([&] { return server.view->effective_output_frame(0) == expected; }, *server.process);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    expected = 1 - expected;
  }
  std::printf("latency, write SetChannelCommands -> effective output frame, %d lists of a lower third:\n", lists);
  std::printf("  p50 %.2f ms, p99 %.2f ms, max %.2f ms (frame period 20.00 ms)\n", percentile(ms, 50),
              percentile(ms, 99), percentile(ms, 100));
}

void throughput(uint32_t channels, int rounds) {
  Server server(channels);
  std::vector<uint32_t> expected(channels);
  for (uint32_t ch = 0; ch < channels; ++ch) expected[ch] = 2 * ch + 1;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (uint32_t ch = 0; ch < channels; ++ch) send_list(*server.process, ch, scene(i));
    // Each list is rendered, written and its switch requested.
    spin_until([&] {
      for (uint32_t ch = 0; ch < channels; ++ch) {
        if (latest_frame(*server.view, ch) != expected[ch]) return false;
      }
      return true;
    }, *server.process);
    for (uint32_t ch = 0; ch < channels; ++ch) expected[ch] ^= 1;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double lists = double(rounds) * channels;
  std::printf("throughput, %u channel%s: %.1f lists/s (%.2f ms per list; 1080p50 needs 50 per channel, 20.00 ms)\n",
              channels, channels == 1 ? "" : "s", lists / s, 1000.0 * s / lists);
}

// utime + stime of one thread, in clock ticks.
long long thread_ticks(pid_t pid, const std::string& tid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  if (f.size() < 40) return -1;
  return std::stoll(f[11]) + std::stoll(f[12]);  // fields 14 and 15
}
int thread_policy(pid_t pid, const std::string& tid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  return f.size() > 38 ? std::stoi(f[38]) : -1;  // field 41
}

void idle_cpu() {
  Server server(1);
  ok(*server.process, morvane::ShowPreview{0}, "ShowPreview");
  send_list(*server.process, 0, scene(0));
  std::this_thread::sleep_for(1s);
  const pid_t pid = server.process->pid();
  const std::string main_tid = std::to_string(pid);
  std::string render_tid;
  if (DIR* d = opendir(fmt::format("/proc/{}/task", pid).c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string t = e->d_name;
      if (t[0] == '.' || t == main_tid) continue;
      if (thread_policy(pid, t) == SCHED_FIFO) render_tid = t;  // the only other FIFO thread
    }
    closedir(d);
  }
  if (render_tid.empty()) fail("render thread not found", server.process.get());
  const long hz = sysconf(_SC_CLK_TCK);
  const long long m0 = thread_ticks(pid, main_tid), r0 = thread_ticks(pid, render_tid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const long long m1 = thread_ticks(pid, main_tid), r1 = thread_ticks(pid, render_tid);
  std::printf("idle CPU, one card channel and one preview window, over %.1f s:\n", s);
  std::printf("  render thread %.0f%% of a core, main thread %.0f%% of a core\n",
              100.0 * double(r1 - r0) / hz / s, 100.0 * double(m1 - m0) / hz / s);
}

void copy_reference() {
  std::vector<uint8_t> a(1920 * 1080 * 4, 1), b(a.size());
  const int n = 50;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    a[i] = static_cast<uint8_t>(i);
    std::memcpy(b.data(), a.data(), a.size());
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
  std::printf("reference: plain copy of one 1920 x 1080 x 4 frame (8,294,400 bytes): %.2f ms (b[7] %u)\n", ms,
              b[7]);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int lists = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::printf("frame period of 1080p50: 20.00 ms\n");
  copy_reference();
  latency(lists);
  throughput(1, std::max(lists / 4, 10));
  throughput(4, std::max(lists / 16, 10));
  idle_cpu();
  return 0;
}
