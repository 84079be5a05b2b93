// End-to-end renderer figures against the simulated card, through a real
// server process:
//  - latency from writing a SetChannelCommands message to the list's frame
//    being the card's effective output frame (p50, p99, max over the lists).
//    Lists are written at random points of the frame period, as a client not
//    synchronised to the card would; the moment the frame takes effect is the
//    card's own frame boundary, not the moment the poll saw it;
//  - lists rendered and DMA-written per second for 1 and 4 channels;
//  - CPU used by the render thread and the main thread while idle with one
//    card channel and its preview window open, with every other thread of the
//    server beside them.
// References printed beside them: the frame period of 1080p50 and a plain
// copy of one frame's bytes.
//
// The card's state sits behind one process-shared lock that the render thread
// also takes for every card call, so the polls here sleep between looks: a
// client thread spinning on that lock, preempted while holding it, stalls the
// real-time render thread behind it.
//
// The render thread (and, with a window open, the main thread) never sleeps
// and runs at SCHED_FIFO: woken on the CPU where this client thread runs, it
// preempts it and keeps that CPU, and the scheduler may leave the client
// queued there for hundreds of milliseconds (until the real-time throttling
// window). So by default the client runs on the last CPU and the server on
// the others; --shared-cpus shows what a client sharing the CPUs sees.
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
#include <map>
#include <random>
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
  if (server != nullptr) {
    std::fprintf(stderr, "%s", server->stderr_text().c_str());
    // exit() runs no destructors here: the server, spinning at real-time
    // priority, would outlive the benchmark.
    ::kill(server->pid(), SIGKILL);
  }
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

constexpr auto kPollInterval = 100us;

template <class F>
void poll_until(F done, ServerProcess& s) {
  const auto end = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > end) fail("timed out waiting for the card", &s);
    std::this_thread::sleep_for(kPollInterval);
  }
}

double ms_between(uint64_t from_ns, uint64_t to_ns) { return (double(to_ns) - double(from_ns)) / 1e6; }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()));
  return v[i];
}

// CPU sets for the client thread and the server process; empty sets when the
// two share every CPU.
struct CpuSplit {
  cpu_set_t client{}, server{};
  bool split = false;
} g_cpus;

void split_cpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return;
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) last = c;
  }
  CPU_ZERO(&g_cpus.client);
  CPU_SET(last, &g_cpus.client);
  g_cpus.server = all;
  CPU_CLR(last, &g_cpus.server);
  if (sched_setaffinity(0, sizeof g_cpus.client, &g_cpus.client) != 0) return;
  g_cpus.split = true;
  std::printf("client thread on CPU %d, server on the other %d CPUs\n", last, CPU_COUNT(&g_cpus.server));
}

// The server's threads inherit the CPUs of the thread that starts it.
std::unique_ptr<ServerProcess> start_server(const morvane::test::ServerOptions& o) {
  if (g_cpus.split) (void)sched_setaffinity(0, sizeof g_cpus.server, &g_cpus.server);
  auto process = std::make_unique<ServerProcess>(o);
  if (g_cpus.split) (void)sched_setaffinity(0, sizeof g_cpus.client, &g_cpus.client);
  return process;
}

struct Server {
  std::string shm = morvane::sim::unique_shm_name("bench");
  std::unique_ptr<ServerProcess> process;
  std::unique_ptr<morvane::sim::CardView> view;

  explicit Server(uint32_t channels) {
    morvane::test::ServerOptions o;
    o.card_index = 0;
    o.env.emplace_back("MORVANE_SIMCARD", morvane::sim::simcard_env(shm));
    process = start_server(o);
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
  const uint64_t period_ns = server.view->frame_period_ns(0);
  std::mt19937 random(5);
  std::uniform_int_distribution<uint64_t> phase(0, period_ns - 1);
  std::vector<double> acked, requested, effective;
  acked.reserve(lists);
  requested.reserve(lists);
  effective.reserve(lists);
  int seen_pending = 0;
  uint32_t expected = 1;  // the first list goes to frame 2n + 1
  for (int i = 0; i < lists; ++i) {
    auto list = scene(i);
    const uint64_t at = server.view->next_frame_boundary(0, morvane::sim::CardView::now_ns()) + phase(random);
    std::this_thread::sleep_for(std::chrono::nanoseconds(at - morvane::sim::CardView::now_ns()));
    const uint64_t t0 = morvane::sim::CardView::now_ns();
    send_list(*server.process, 0, std::move(list));
    acked.push_back(ms_between(t0, morvane::sim::CardView::now_ns()));
    // The switch is requested once the frame is written; it takes effect at
    // the boundary the card gives it.
    std::optional<uint64_t> takes_effect;
    poll_until([&] {
      const auto c = server.view->channel(0);
      if (c.pending_frame && *c.pending_frame == expected) {
        takes_effect = c.pending_at_ns;
        return true;
      }
      return c.output_frame == expected;
    }, *server.process);
    const uint64_t t1 = morvane::sim::CardView::now_ns();
    requested.push_back(ms_between(t0, t1));
    if (takes_effect) {
      ++seen_pending;
      effective.push_back(ms_between(t0, *takes_effect));
      poll_until([&] { return server.view->effective_output_frame(0) == expected; }, *server.process);
    } else {
      effective.push_back(ms_between(t0, t1));  // already in effect when seen: an upper bound
    }
    expected = 1 - expected;
  }
  const double period_ms = double(period_ns) / 1e6;
  std::printf("latency, %d lists of a lower third written at random points of the frame (frame period %.2f ms):\n",
              lists, period_ms);
  std::printf("  write SetChannelCommands -> effective output frame: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(effective, 50), percentile(effective, 99), percentile(effective, 100));
  std::printf("  write -> output switch seen requested (polled every %lld us): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              static_cast<long long>(kPollInterval.count()), percentile(requested, 50), percentile(requested, 99),
              percentile(requested, 100));
  std::printf("  write -> acknowledgement read: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(acked, 50),
              percentile(acked, 99), percentile(acked, 100));
  std::string slow;
  for (std::size_t k = 0; k < effective.size(); ++k) {
    if (effective[k] > 2 * period_ms) {
      slow += fmt::format(" #{} ({:.1f} ack, {:.1f} seen)", k, acked[k], requested[k]);
    }
  }
  if (!slow.empty()) std::printf("  lists over two frame periods:%s\n", slow.c_str());
  std::printf("  (%d of %d switches seen before their boundary; the rest are counted when seen)\n", seen_pending,
              lists);
}

void throughput(uint32_t channels, int rounds) {
  Server server(channels);
  std::vector<uint32_t> expected(channels);
  for (uint32_t ch = 0; ch < channels; ++ch) expected[ch] = 2 * ch + 1;
  std::vector<std::vector<morvane::RenderCommand>> prepared;
  for (int i = 0; i < rounds; ++i) prepared.push_back(scene(i));
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (uint32_t ch = 0; ch < channels; ++ch) send_list(*server.process, ch, prepared[i]);
    // Each list is rendered, written and its switch requested.
    poll_until([&] {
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

// One thread's line of /proc/<pid>/task/<tid>/stat, split after the name.
std::vector<std::string> thread_stat(pid_t pid, pid_t tid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 2));
  return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

struct ThreadSample {
  long long ticks = 0;  // utime + stime
  int policy = -1;
};

// Every thread of the process, by tid. f[0] is field 3 of the stat line.
std::map<pid_t, ThreadSample> sample_threads(pid_t pid) {
  std::map<pid_t, ThreadSample> out;
  if (DIR* d = opendir(fmt::format("/proc/{}/task", pid).c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = std::atoi(e->d_name);
      const auto f = thread_stat(pid, tid);
      if (f.size() < 39) continue;  // ended meanwhile
      out[tid] = ThreadSample{std::stoll(f[11]) + std::stoll(f[12]), std::stoi(f[38])};  // fields 14, 15, 41
    }
    closedir(d);
  }
  return out;
}

void idle_cpu() {
  Server server(1);
  ok(*server.process, morvane::ShowPreview{0}, "ShowPreview");
  send_list(*server.process, 0, scene(0));
  std::this_thread::sleep_for(1s);
  const pid_t pid = server.process->pid();
  const auto before = sample_threads(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto after = sample_threads(pid);
  // Threads have no names. The main thread has tid == pid. The server's own
  // threads start on the default policy and only the render thread raises
  // itself to SCHED_FIFO; the GPU's workers made later for the main thread's
  // context inherit its FIFO. So the render thread is the first FIFO thread
  // after main in start order (rising tid).
  pid_t render_tid = 0;
  for (const auto& [tid, sample] : before) {
    if (tid != pid && sample.policy == SCHED_FIFO) {
      render_tid = tid;
      break;
    }
  }
  if (render_tid == 0 || !before.count(pid)) fail("render thread not found", server.process.get());
  const long hz = sysconf(_SC_CLK_TCK);
  auto percent = [&](pid_t tid) {
    const auto a = after.find(tid), b = before.find(tid);
    if (a == after.end() || b == before.end()) return 0.0;
    return 100.0 * double(a->second.ticks - b->second.ticks) / double(hz) / s;
  };
  std::printf("idle CPU, one card channel and one preview window, over %.1f s:\n", s);
  std::printf("  render thread %.0f%% of a core, main thread %.0f%% of a core\n", percent(render_tid),
              percent(pid));
  std::string others;
  for (const auto& [tid, sample] : before) {
    if (tid == pid || tid == render_tid) continue;
    others += fmt::format(" {}{} {:.0f}%", tid - pid, sample.policy == SCHED_FIFO ? " fifo" : "", percent(tid));
  }
  std::printf("  other threads (tid - pid, policy, CPU):%s\n", others.c_str());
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
  int lists = 1000;
  bool shared_cpus = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shared-cpus") == 0) {
      shared_cpus = true;
    } else {
      lists = std::max(1, std::atoi(argv[i]));
    }
  }
  if (shared_cpus) {
    std::printf("client thread and server share every CPU\n");
  } else {
    split_cpus();
  }
  std::printf("frame period of 1080p50: 20.00 ms\n");
  copy_reference();
  latency(lists);
  throughput(1, std::max(lists / 4, 10));
  throughput(4, std::max(lists / 16, 10));
  idle_cpu();
  return 0;
}
