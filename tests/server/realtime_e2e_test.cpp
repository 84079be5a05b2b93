// The server on a host it shares with other real-time work: only its main and
// render threads run real-time, and a real-time thread of another process
// that never sleeps (a second server's render thread on a multi-card host)
// holds up neither its start nor its first channel set-up.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using e2e::command;
using e2e::eventually;
using e2e::start_server;
using e2e::TestCard;

struct ThreadPolicy {
  pid_t tid = 0;
  int policy = -1;    // SCHED_OTHER, SCHED_FIFO, ...
  int priority = -1;  // the real-time priority, 0 for the other policies
};

// Every thread of `pid`, from /proc/<pid>/task/<tid>/stat.
std::vector<ThreadPolicy> thread_policies(pid_t pid) {
  std::vector<ThreadPolicy> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // the thread has just ended
    // Fields after the name start at field 3; rt_priority is 40, policy 41.
    std::istringstream fields(stat.substr(name_end + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 39) continue;
    out.push_back({static_cast<pid_t>(std::stol(task.path().filename().string())),
                   std::stoi(f[38]), std::stoi(f[37])});
  }
  return out;
}

std::vector<ThreadPolicy> fifo_threads(pid_t pid) {
  std::vector<ThreadPolicy> fifo;
  for (const ThreadPolicy& t : thread_policies(pid)) {
    if (t.policy == SCHED_FIFO) fifo.push_back(t);
  }
  return fifo;
}

// The render thread raises itself once its GPU state and text renderer are
// made, so two real-time threads mean the server's GPU set-up is done.
bool gpu_set_up(pid_t pid) { return fifo_threads(pid).size() == 2; }

TEST(RealtimeE2E, OnlyTheMainAndRenderThreadsRunRealTime) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card("frame_stores=1");
  auto s = start_server(&card);
  ASSERT_TRUE(command(*s, SetFormat{VideoFormat::Format1080p25}).ok());
  ASSERT_TRUE(command(*s, SetupChannel{0}).ok());
  ASSERT_TRUE(command(*s, ShowPreview{0}).ok());
  // Both GPU users at work: the render thread writes the card, the preview
  // draws the list.
  ASSERT_TRUE(s->send(SetChannelCommands{0, {Clear{Color{0, 200, 0, 255}}}}).ok());
  ASSERT_TRUE(s->read_ack().ok());
  ASSERT_TRUE(eventually([&] { return card.view->effective_output_frame(0) == 1; }))
      << s->stderr_text();
  std::this_thread::sleep_for(300ms);

  const std::vector<ThreadPolicy> all = thread_policies(s->pid());
  const std::vector<ThreadPolicy> fifo = fifo_threads(s->pid());
  EXPECT_GT(all.size(), 6u) << "the GPU driver's workers are among them";
  ASSERT_EQ(fifo.size(), 2u) << fifo.size() << " of " << all.size() << " threads run SCHED_FIFO";
  EXPECT_TRUE(fifo[0].tid == s->pid() || fifo[1].tid == s->pid()) << "the main thread is one";
  for (const ThreadPolicy& t : fifo) EXPECT_EQ(t.priority, sched_get_priority_max(SCHED_FIFO));
  EXPECT_TRUE(command(*s, Exit{}).ok());
}

// A process of its own that spins under SCHED_FIFO at the highest priority on
// one CPU and never sleeps. It ends when this object goes, when the test
// process dies, and on its own after `limit` in any case.
class Spinner {
 public:
  Spinner(int cpu, std::chrono::seconds limit) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;
    // The child makes only system calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (sched_setaffinity(0, sizeof one, &one) != 0 ||
        sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
      _exit(1);
    }
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < limit.count());
    _exit(0);
  }
  ~Spinner() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  bool started() const { return pid_ > 0; }
  // True once the child spins real-time (it may still be on its way there).
  bool spinning() const { return sched_getscheduler(pid_) == SCHED_FIFO; }

 private:
  pid_t pid_ = -1;
};

// Keeps every thread of this process (and so the processes it starts) off
// one CPU, and gives each its CPUs back when it goes. All of them: a sanitizer
// runtime's own threads take part in starting a process.
class OffCpu {
 public:
  explicit OffCpu(int cpu) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      cpu_set_t mask;
      if (sched_getaffinity(tid, sizeof mask, &mask) != 0) continue;  // ended meanwhile
      saved_.emplace_back(tid, mask);
      CPU_CLR(cpu, &mask);
      if (sched_setaffinity(tid, sizeof mask, &mask) != 0) ok_ = false;
    }
    ok_ = ok_ && !ec && !saved_.empty();
  }
  ~OffCpu() {
    for (const auto& [tid, mask] : saved_) sched_setaffinity(tid, sizeof mask, &mask);
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
  bool ok_ = true;
};

// A server on `card` with no display: an X server that the scheduler put on
// the spinner's CPU would answer the server's connection late, a delay of the
// X server's own.
e2e::Server start_offscreen(const TestCard& card) {
  test::ServerOptions options;
  options.card_index = 0;
  options.env = {{"MORVANE_SIMCARD", card.env},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"SDL_VIDEODRIVER", std::nullopt}};
  auto server = std::make_unique<test::ServerProcess>(options);
  auto reply = server->read_reply();
  if (!reply.ok() || !reply.value().ok()) ADD_FAILURE() << "no start-up reply: " << server->stderr_text();
  return e2e::Server(std::move(server));
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

TEST(RealtimeE2E, ARealTimeSpinnerOfAnotherProcessHoldsUpNeitherStartNorFirstSetUp) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs a CPU for the spinner and one for the rest";
  int spin_cpu = CPU_SETSIZE - 1;
  while (!CPU_ISSET(spin_cpu, &mine)) --spin_cpu;
  TestCard card("frame_stores=1");

  // How long a start takes here without the spinner.
  auto spawned = std::chrono::steady_clock::now();
  std::optional<e2e::Server> s = start_offscreen(card);
  const std::chrono::milliseconds quiet_start = since(spawned);
  EXPECT_TRUE(command(**s, Exit{}).ok());
  s.reset();

  OffCpu off(spin_cpu);
  ASSERT_TRUE(off.ok());
  Spinner spinner(spin_cpu, 30s);
  ASSERT_TRUE(spinner.started());
  ASSERT_TRUE(eventually([&] { return spinner.spinning(); }, 2s));

  // Waiting for the spinner's CPU would take most of a second at least, at
  // every start; a loaded machine can slow one start as much, so a slow
  // start gets one more try before it counts.
  std::chrono::milliseconds spun_start{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s) {
      EXPECT_TRUE(command(**s, Exit{}).ok());
      s.reset();
    }
    spawned = std::chrono::steady_clock::now();
    s.emplace(start_offscreen(card));
    spun_start = since(spawned);
    if (spun_start < quiet_start + 400ms) break;
  }
  EXPECT_LT(spun_start, quiet_start + 400ms) << "without the spinner: " << quiet_start.count()
                                             << " ms";
  ASSERT_TRUE(command(**s, SetFormat{VideoFormat::Format1080p25}).ok());
  ASSERT_TRUE(eventually([&] { return gpu_set_up((*s)->pid()); }, 10s))
      << "the render thread has not finished its GPU set-up";

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(command(**s, SetupChannel{0}).ok());
  EXPECT_LT(since(sent), 200ms);
  EXPECT_TRUE(command(**s, Exit{}).ok());
}

}  // namespace
}  // namespace morvane
