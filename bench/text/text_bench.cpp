// One 40-character text line at 48 px drawn into a 1920 x 1080 pass: the CPU
// cost of render_text cold (fresh caches) and warm, glyphs per second warm,
// and, as the reference measured in the same run, an empty pass's time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "text/text_renderer.hpp"
#include "text_pass.hpp"

using namespace morvane;

namespace {

// Times the same pass in three series, with no text, with a new TextRenderer for each pass, and
// with one renderer kept throughout, then prints the medians side by side. Each pass goes through
// run_pass, which waits for completion before it returns, so passes don't overlap. The series
// share one RenderState and one target, and differ only in the renderer handed in.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// Counts only time the calling thread spends running: blocking in a wait adds nothing, and neither
// does work on other threads. 2 s and 500,000 ns give 2000.5.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double wall_ms() {
  timespec ts{};
  // The monotonic clock isn't set back when the system time is changed, so differences stay valid.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  double text_cpu_ms = 0;  // render_text alone, this thread's CPU
  double pass_cpu_ms = 0;  // the whole pass to completion, this thread's CPU
  double pass_wall_ms = 0;
};

// One pass: clear, optionally one text command, commit and wait.
Timing run_pass(RenderState& state, gpu::Texture& target, TextRenderer* text, const RenderText& command) {
  Timing t;
  const double cpu0 = thread_cpu_ms();
  const double wall0 = wall_ms();
  gpu::RenderPassDescriptor pass;
  pass.color_attachment(0)->texture = &target;
  pass.color_attachment(0)->load_action = gpu::LoadAction::Clear;
  pass.color_attachment(0)->store_action = gpu::StoreAction::Store;
  std::unique_ptr<gpu::CommandBuffer> commands = state.command_queue->command_buffer();
  std::unique_ptr<gpu::RenderCommandEncoder> encoder = commands->render_command_encoder(pass);
  encoder->set_vertex_buffer(*state.viewport_size_buffer, 0, 1);
  // A null renderer gives the empty reference pass, and text_cpu_ms then stays 0.
  if (text != nullptr) {
    // Done before every text pass; main relies on it when it takes the count left after the last
    // pass as the glyphs of one line.
    text->reset_instances();
    const double c = thread_cpu_ms();
    text->render_text(command, *encoder, state);
    t.text_cpu_ms = thread_cpu_ms() - c;
  }
  encoder->end_encoding();
  commands->commit();
  // Both pass times are read after this wait, so the wall time includes it, while the CPU time
  // grows only by what this thread runs.
  commands->wait_until_completed();
  t.pass_cpu_ms = thread_cpu_ms() - cpu0;
  t.pass_wall_ms = wall_ms() - wall0;
  return t;
}

// Takes a copy, so the caller's order is kept. The input must not be empty. With 15 values it
// picks index 7, the true middle; with 300 it picks index 150, the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Summary {
  double text_cpu = 0;
  double pass_cpu = 0;
  double pass_wall = 0;
};
// Each column gets its own median, so the three figures of one Summary may come from different
// passes.
Summary summarise(const std::vector<Timing>& ts) {
  std::vector<double> a, b, c;
  for (const Timing& t : ts) {
    a.push_back(t.text_cpu_ms);
    b.push_back(t.pass_cpu_ms);
    c.push_back(t.pass_wall_ms);
  }
  return {median(a), median(b), median(c)};
}

}  // namespace

int main() {
  RenderState state = RenderState::create();
  std::unique_ptr<gpu::Texture> target = text::testing::new_pass_target(state, kWidth, kHeight);

  RenderText command;
  command.x = 100;
  command.y = 540;
  command.text = "The quick brown fox jumps over a lazy do";  // 40 characters
  command.color = {255, 255, 255, 255};
  command.size = 48;
  command.max_width = 1720;

  constexpr int kCold = 15;
  constexpr int kWarm = 300;
  constexpr int kPlain = 300;

  for (int i = 0; i < 20; ++i) run_pass(state, *target, nullptr, command);  // settle the driver
  std::vector<Timing> plain;
  for (int i = 0; i < kPlain; ++i) plain.push_back(run_pass(state, *target, nullptr, command));

  std::vector<Timing> cold;
  for (int i = 0; i < kCold; ++i) {
    // Created outside run_pass, so the cost of building the renderer is not part of the cold
    // figures.
    TextRenderer text = TextRenderer::create(*state.device);
    cold.push_back(run_pass(state, *target, &text, command));
  }

  TextRenderer text = TextRenderer::create(*state.device);
  // Fills the caches; its timing is dropped so that the warm series holds no cold pass.
  run_pass(state, *target, &text, command);
  std::vector<Timing> warm;
  for (int i = 0; i < kWarm; ++i) warm.push_back(run_pass(state, *target, &text, command));
  const uint64_t glyphs = text.mono_instance_count;

  const Summary p = summarise(plain);
  const Summary c = summarise(cold);
  const Summary w = summarise(warm);
  std::printf("text line: %zu characters, %llu glyphs drawn, 48 px, into %ux%u (medians)\n",
              command.text.size(), static_cast<unsigned long long>(glyphs), kWidth, kHeight);
  std::printf("%-34s %12s %14s %14s\n", "", "render_text", "pass CPU", "pass wall");
  std::printf("%-34s %12s %11.3f ms %11.3f ms\n", "reference: empty pass", "-", p.pass_cpu, p.pass_wall);
  std::printf("%-34s %9.3f ms %11.3f ms %11.3f ms\n", "cold (empty caches)", c.text_cpu, c.pass_cpu,
              c.pass_wall);
  std::printf("%-34s %9.3f ms %11.3f ms %11.3f ms\n", "warm", w.text_cpu, w.pass_cpu, w.pass_wall);
  // The median is in milliseconds, hence the division: 35 glyphs in 0.05 ms would print 700000.
  std::printf("warm glyphs per second (render_text CPU): %.0f\n",
              static_cast<double>(glyphs) / (w.text_cpu / 1e3));
  std::printf("warm pass minus empty pass (CPU): %.3f ms\n", w.pass_cpu - p.pass_cpu);
  return 0;
}
