// The simulated card's device library: what the device adapter calls. One
// method per device-library call the adapter makes, with the same arguments
// and results.
//
// A Card is one process's open connection to a card whose state lives in
// shared memory, so several processes (the server, a second server, tests,
// tools) see one card. The card set and each card's model come from the
// environment variable MORVANE_SIMCARD (see the README); fault injection from
// its "fail" key makes named operations return false.
//
// Threads: every method may be called from several threads at once; state
// changes happen under the card's process-shared lock. dma_write_frame and
// wait_for_output_field_id block the caller (the copy; the wait until the
// field begins, or for the driver's 50 ms timeout when it fails) without
// holding that lock.
#pragma once

#include <cstdint>
#include <memory>

namespace morvane::sim {

struct SharedCard;

struct Rp188 {
  uint32_t dbb = 0;
  uint32_t low = 0;   // frames, seconds (BCD)
  uint32_t high = 0;  // minutes, hours (BCD)
};

class Card {
 public:
  Card();  // not open: every call but open() fails
  virtual ~Card();  // closes the card
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Opens the index-th card of MORVANE_SIMCARD; false when there is none.
  bool open(uint32_t index);

  bool is_device_ready(bool check_valid);
  bool acquire_stream_for_application(uint32_t app_code, int32_t pid);
  bool release_stream_for_application(uint32_t app_code, int32_t pid);
  uint32_t get_device_id();

  bool subscribe_output_vertical_event(uint32_t channel);
  bool unsubscribe_output_vertical_event(uint32_t channel);
  bool set_register_write_mode(uint32_t mode, uint32_t channel);
  bool set_video_format(uint32_t format, bool is_retail, bool keep_vanc, uint32_t channel);
  bool set_frame_buffer_format(uint32_t channel, uint32_t format, bool is_retail,
                               uint32_t transfer, uint32_t colorimetry, uint32_t luminance);
  bool set_mode(uint32_t channel, uint32_t mode, bool is_retail);
  bool set_frame_buffer_orientation(uint32_t channel, uint32_t orientation);
  bool enable_channel(uint32_t channel);
  bool set_output_frame(uint32_t channel, uint32_t frame);

  bool set_sdi_transmit_enable(uint32_t channel, bool enable);
  bool set_sdi_output_standard(uint16_t output, uint32_t standard);
  bool set_sdi_out_level_a_to_level_b_conversion(uint16_t output, bool enable);
  bool set_sdi_out_rgb_level_a_conversion(uint16_t output, bool enable);
  bool has_can_connect_rom();
  bool connect(uint32_t input_xpt, uint32_t output_xpt, bool validate);

  bool set_reference(uint32_t source, bool keep_framepulse);
  bool get_reference(uint32_t& source);
  bool dma_buffer_lock(const void* buffer, uint64_t bytes, bool map, bool rdma);
  bool dma_buffer_unlock(const void* buffer, uint64_t bytes);
  bool dma_buffer_unlock_all();
  bool dma_write_frame(uint32_t frame, const uint32_t* buffer, uint32_t bytes);
  bool wait_for_output_field_id(uint32_t field, uint32_t channel);
  bool set_ltc_input_enable(bool enable);
  bool get_ltc_input_present(bool& present, uint16_t input);
  bool read_analog_ltc_input(uint16_t input, Rp188& record);

 private:
  std::unique_ptr<SharedCard> shared_;
};

// Feature queries by device id; an unknown id has no features.
uint16_t device_num_video_outputs(uint32_t device_id);
uint16_t device_num_frame_stores(uint32_t device_id);
bool device_has_bidirectional_sdi(uint32_t device_id);
bool device_can_do_video_format(uint32_t device_id, uint32_t format);
bool device_can_do_ltc_in_on_ref_port(uint32_t device_id);
uint16_t device_num_ltc_inputs(uint32_t device_id);

// Pure crosspoint and standard look-ups (numbering in inspect.hpp).
uint32_t frame_buffer_output_xpt(uint32_t channel, bool is_rgb, bool is_425);
uint32_t csc_input_xpt(uint32_t channel, bool is_key_input);
uint32_t csc_output_xpt(uint32_t channel, bool is_key, bool is_rgb);
uint32_t sdi_output_input_xpt(uint32_t channel, bool is_ds2);
uint32_t standard_from_video_format(uint32_t format);

// Raster geometry of a video format in a frame buffer format.
class FormatDescriptor {
 public:
  FormatDescriptor(uint32_t format, uint32_t frame_buffer_format, uint32_t vanc_mode);
  virtual ~FormatDescriptor() = default;
  uint32_t total_bytes() const { return bytes_per_row_ * height_; }
  uint32_t raster_width() const { return width_; }
  uint32_t full_raster_height() const { return height_; }
  uint32_t bytes_per_row() const { return bytes_per_row_; }
  uint32_t video_format() const { return format_; }

 private:
  uint32_t format_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t bytes_per_row_ = 0;
};

// Resets the per-process call counters of fault injection.
void reset_fault_counters();

}  // namespace morvane::sim
