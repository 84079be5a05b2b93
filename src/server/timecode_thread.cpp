#include "server/timecode_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "log/fatal.hpp"
#include "morvane/protocol/replies.hpp"
#include "morvane/wrapper/ntv2_adapter.h"
#include "card/card_handle.hpp"

namespace morvane::server {

namespace {

using Clock = std::chrono::steady_clock;

// One entry per LTC input, in input order: the record, or none when the input
// has no signal or cannot be read.
std::vector<std::optional<RP188>> read_ltc_inputs(CNTV2Card* card, uint32_t num_ltc_inputs) {
  std::vector<std::optional<RP188>> timecodes;
  timecodes.reserve(num_ltc_inputs);
  for (uint32_t k = 0; k < num_ltc_inputs; ++k) {
    std::optional<RP188> entry;
    if (CNTV2Card_LTCInputPresent(card, k)) {
      RP188_STRUCT record{};
      if (CNTV2Card_ReadAnalogLTCInput(card, &record, k)) {
        entry = RP188{record.DBB, record.High, record.Low};
      }
    }
    timecodes.push_back(entry);
  }
  return timecodes;
}

[[noreturn]] void report_write_failed(const IoError& error) {
  fatal(fmt::format("Unable to write timecode report: {}", error.to_string()));
}

// The report period without a card, and the queue that changes it.
struct Pacing {
  LtcFormatReceiver formats;
  // A tenth of a frame once a format is known, so the client's tick stays
  // well inside one frame.
  std::chrono::microseconds period{100'000};

  // One receive, never waiting.
  void take_format() {
    if (auto r = formats.try_recv(); r.message) {
      period = std::chrono::microseconds(10'000'000u / frame_rate_x100(*r.message));
    }
  }
};

// How often a wait for room in the pipe looks at the format queue: a SetFormat
// then waits no longer than this on a client that does not read its reports.
constexpr int kFormatLookMs = 10;

// Writes one encoded report whole, or nothing once `wake` is signalled while
// the pipe has no room. Only this thread writes the pipe, so room seen by
// poll stays there (on Linux a pipe polls writable only with a whole page
// free): a report of at most PIPE_BUF bytes then goes out in one write, whole.
// A longer one may go out in pieces; once begun it is finished, so the client
// never reads a torn report. Returns false when given up.
bool write_report(PipeWriter& pipe, const TimecodeReport& report, const TimecodeWake& wake,
                  Pacing& pacing) {
  VectorSink encoded;
  (void)write_timecode_report(encoded, report);  // a vector sink never fails
  const std::span<const uint8_t> bytes(encoded.bytes());
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd fds[2] = {{pipe.fd(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, done == 0 ? 2 : 1, kFormatLookMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      report_write_failed(IoError::os(errno));
    }
    if (ready == 0) {
      pacing.take_format();
      continue;
    }
    // A broken or bad pipe shows as POLLERR or POLLNVAL; the write names it.
    if (fds[0].revents == 0) return false;  // only the wake
    const ssize_t n = ::write(pipe.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      report_write_failed(IoError::os(errno));
    }
    if (n == 0) report_write_failed(IoError::write_zero());
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sleeps until `deadline` on the monotonic clock, resuming after a signal;
// returns false at once when `wake` is signalled.
bool sleep_until(Clock::time_point deadline, const TimecodeWake& wake) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
    pollfd fd{wake.fd(), POLLIN, 0};
    const int r = ::ppoll(&fd, 1, &timeout, nullptr);
    if (r > 0) return false;
    if (r < 0 && errno != EINTR) {
      fatal(fmt::format("Timecode thread wait failed: {}", IoError::os(errno).to_string()));
    }
  }
}

}  // namespace

TimecodeWake::TimecodeWake() : fd_(::eventfd(0, EFD_CLOEXEC)) {
  if (fd_ < 0) {
    fatal(fmt::format("Unable to make the timecode thread's wake-up: {}",
                      IoError::os(errno).to_string()));
  }
}

TimecodeWake::~TimecodeWake() { ::close(fd_); }

void TimecodeWake::signal() {
  const uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void timecode_thread_main(LtcFormatReceiver ltc_format_receiver, SharedFlag stop_flag,
                          std::shared_ptr<const TimecodeWake> wake,
                          std::shared_ptr<card::CardHandle> card, uint32_t num_ltc_inputs,
                          PipeWriter timecode_pipe) {
  Pacing pacing{std::move(ltc_format_receiver)};
  for (;;) {
    const Clock::time_point start = Clock::now();
    if (stop_flag->load(std::memory_order_relaxed)) break;
    pacing.take_format();

    TimecodeReport report;
    if (card) {
      CNTV2Card* c = card->card();
      report.reference = CNTV2Card_GetReference(c);
      // The field wait paces the loop; a failed or ended wait still reports.
      (void)CNTV2Card_WaitForOutputFieldID(c, NTV2_CHANNEL1, NTV2_FIELD0);
      report.timecodes = read_ltc_inputs(c, num_ltc_inputs);
      if (!write_report(timecode_pipe, report, *wake, pacing)) break;
    } else {
      report.reference = NTV2_REFERENCE_FREERUN;
      if (!write_report(timecode_pipe, report, *wake, pacing)) break;
      // A pass that overran its period (a client slow to read) goes on at once.
      if (!sleep_until(start + pacing.period, *wake)) break;
    }
  }
  pacing.formats = LtcFormatReceiver();
  card.reset();
  { PipeWriter closing = std::move(timecode_pipe); }
}

}  // namespace morvane::server
