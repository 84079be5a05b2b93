#include "renderer/timecode_thread.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "log/fatal.hpp"
#include "morvane/protocol/replies.hpp"
#include "morvane/wrapper/ntv2_adapter.h"
#include "renderer/render_thread.hpp"
#include "sys/card_handle.hpp"

namespace morvane {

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

void write_report(PipeWriter& pipe, const TimecodeReport& report) {
  IoStatus status = write_timecode_report(pipe, report);
  if (!status.ok()) {
    fatal(fmt::format("Unable to write timecode report: {}", status.error().to_string()));
  }
}

}  // namespace

void timecode_thread_main(LtcFormatReceiver ltc_format_receiver, SharedFlag stop_flag,
                          std::shared_ptr<CardHandle> card, uint32_t num_ltc_inputs,
                          PipeWriter timecode_pipe) {
  // Only paces the reports without a card: a tenth of a frame once a format
  // is known, so the client's tick stays well inside one frame.
  std::chrono::microseconds period(100'000);
  for (;;) {
    const Clock::time_point start = Clock::now();
    if (stop_flag->load(std::memory_order_relaxed)) break;

    if (auto r = ltc_format_receiver.try_recv(); r.message) {
      period = std::chrono::microseconds(10'000'000u / frame_rate_x100(*r.message));
    }

    TimecodeReport report;
    if (card) {
      CNTV2Card* c = card->card();
      report.reference = CNTV2Card_GetReference(c);
      // The field wait paces the loop; a failed or ended wait still reports.
      (void)CNTV2Card_WaitForOutputFieldID(c, NTV2_CHANNEL1, NTV2_FIELD0);
      report.timecodes = read_ltc_inputs(c, num_ltc_inputs);
      write_report(timecode_pipe, report);
    } else {
      report.reference = NTV2_REFERENCE_FREERUN;
      write_report(timecode_pipe, report);
      // A pass that overran its period (a client slow to read) goes on at once.
      sleep_resuming(period - (Clock::now() - start));
    }
  }
  ltc_format_receiver = LtcFormatReceiver();
  card.reset();
  { PipeWriter closing = std::move(timecode_pipe); }
}

}  // namespace morvane
