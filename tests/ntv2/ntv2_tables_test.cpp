// The simulated card against the device library. What the server asks the
// library without a card (raster geometry, SDI standards, routing look-ups,
// the feature tables of a device model) the simulated card must answer the
// same way, for every format the server accepts and for the model the
// simulated card reports by default.
#include <ntv2devicefeatures.h>
#include <ntv2formatdescriptor.h>
#include <ntv2signalrouter.h>
#include <ntv2utils.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/protocol/messages.hpp"
#include "morvane/sim/device.hpp"
#include "morvane/sim/inspect.hpp"

namespace morvane {
namespace {

std::vector<uint32_t> server_formats() {
  std::vector<uint32_t> out;
  for (uint32_t v = 0; v < kVideoFormatCount; ++v) out.push_back(video_format_to_ntv2(static_cast<VideoFormat>(v)));
  return out;
}

::NTV2VideoFormat lib_format(uint32_t f) { return static_cast<::NTV2VideoFormat>(f); }
::NTV2Channel lib_channel(uint32_t c) { return static_cast<::NTV2Channel>(c); }

TEST(SimAgainstLibrary, FormatDescriptorsOfBothPixelFormatsTheServerUses) {
  for (const ::NTV2FrameBufferFormat fbf : {NTV2_FBF_ARGB, NTV2_FBF_RGBA}) {
    for (const uint32_t f : server_formats()) {
      SCOPED_TRACE(testing::Message() << "format " << f << ", pixel format " << fbf);
      const ::NTV2FormatDescriptor lib(lib_format(f), fbf, NTV2_VANCMODE_OFF);
      const sim::FormatDescriptor sim(f, fbf, NTV2_VANCMODE_OFF);
      EXPECT_EQ(sim.raster_width(), lib.GetRasterWidth());
      EXPECT_EQ(sim.full_raster_height(), lib.GetFullRasterHeight());
      EXPECT_EQ(sim.bytes_per_row(), lib.GetBytesPerRow());
      EXPECT_EQ(sim.total_bytes(), lib.GetTotalBytes());
      EXPECT_EQ(sim.video_format(), static_cast<uint32_t>(lib.GetVideoFormat()));
    }
  }
}

TEST(SimAgainstLibrary, SdiStandardOfEveryFormat) {
  for (const uint32_t f : server_formats()) {
    EXPECT_EQ(sim::standard_from_video_format(f), static_cast<uint32_t>(::GetNTV2StandardFromVideoFormat(lib_format(f))))
        << "format " << f;
  }
}

// Every combination of the look-ups' flags, on every channel the library
// covers and on some it does not.
TEST(SimAgainstLibrary, RoutingLookUps) {
  for (const uint32_t ch : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 100u, 0xFFFFFFFFu}) {
    for (const bool a : {false, true}) {
      for (const bool b : {false, true}) {
        SCOPED_TRACE(testing::Message() << "channel " << ch << ", flags " << a << " " << b);
        EXPECT_EQ(sim::frame_buffer_output_xpt(ch, a, b),
                  static_cast<uint32_t>(::GetFrameBufferOutputXptFromChannel(lib_channel(ch), a, b)));
        EXPECT_EQ(sim::csc_output_xpt(ch, a, b),
                  static_cast<uint32_t>(::GetCSCOutputXptFromChannel(lib_channel(ch), a, b)));
      }
      EXPECT_EQ(sim::csc_input_xpt(ch, a), static_cast<uint32_t>(::GetCSCInputXptFromChannel(lib_channel(ch), a)))
          << "channel " << ch << ", key " << a;
      EXPECT_EQ(sim::sdi_output_input_xpt(ch, a), static_cast<uint32_t>(::GetSDIOutputInputXpt(lib_channel(ch), a)))
          << "channel " << ch << ", second stream " << a;
    }
  }
}

// The device id a default simulated card reports, as the server reads it.
uint32_t default_device_id() {
  const std::string shm = sim::unique_shm_name("ntv2-tables");
  setenv("MORVANE_SIMCARD", sim::simcard_env(shm).c_str(), 1);
  uint32_t id = 0;
  {
    sim::Card card;
    EXPECT_TRUE(card.open(0));
    id = card.get_device_id();
  }
  unsetenv("MORVANE_SIMCARD");
  sim::remove_card(shm);
  return id;
}

TEST(SimAgainstLibrary, FeaturesOfTheDefaultModel) {
  const uint32_t id = default_device_id();
  const auto lib_id = static_cast<::NTV2DeviceID>(id);
  SCOPED_TRACE(testing::Message() << "device id 0x" << std::hex << id << " ("
                                  << ::NTV2DeviceIDToString(lib_id) << ")");
  EXPECT_EQ(sim::device_num_frame_stores(id), ::NTV2DeviceGetNumFrameStores(lib_id));
  EXPECT_EQ(sim::device_num_video_outputs(id), ::NTV2DeviceGetNumVideoOutputs(lib_id));
  EXPECT_EQ(sim::device_has_bidirectional_sdi(id), ::NTV2DeviceHasBiDirectionalSDI(lib_id));
  EXPECT_EQ(sim::device_num_ltc_inputs(id), ::NTV2DeviceGetNumLTCInputs(lib_id));
  EXPECT_EQ(sim::device_can_do_ltc_in_on_ref_port(id), ::NTV2DeviceCanDoLTCInOnRefPort(lib_id));
  for (const uint32_t f : server_formats()) {
    EXPECT_EQ(sim::device_can_do_video_format(id, f), ::NTV2DeviceCanDoVideoFormat(lib_id, lib_format(f)))
        << "format " << f;
  }
}

}  // namespace
}  // namespace morvane
