// The simulated card against the device library, through the adapter the
// server uses. What the server asks the library without a card (raster
// geometry, SDI standards, routing look-ups, the feature tables of a device
// model) the simulated card must answer the same way, for every format the
// server accepts and for the model the simulated card reports by default.
//
// The adapter here is the one over the library; the simulated card's own
// library (morvane_sim) names nothing outside its namespace, so both link
// into one test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "library_line_pitch.hpp"
#include "morvane/protocol/messages.hpp"
#include "morvane/sim/device.hpp"
#include "morvane/sim/inspect.hpp"
#include "morvane/wrapper/ntv2_adapter.h"

namespace morvane {
namespace {

std::vector<uint32_t> server_formats() {
  std::vector<uint32_t> out;
  for (uint32_t v = 0; v < kVideoFormatCount; ++v) out.push_back(video_format_to_ntv2(static_cast<VideoFormat>(v)));
  return out;
}

TEST(SimAgainstLibrary, FormatDescriptorsOfBothPixelFormatsTheServerUses) {
  for (const NTV2FrameBufferFormat fbf : {NTV2_FBF_ARGB, NTV2_FBF_RGBA}) {
    for (const NTV2VideoFormat f : server_formats()) {
      SCOPED_TRACE(testing::Message() << "format " << f << ", pixel format " << fbf);
      NTV2FormatDescriptor* lib = new_NTV2FormatDescriptor3(f, fbf, NTV2_VANCMODE_OFF);
      const sim::FormatDescriptor sim(f, fbf, NTV2_VANCMODE_OFF);
      EXPECT_EQ(sim.raster_width(), NTV2FormatDescriptor_GetRasterWidth(lib));
      EXPECT_EQ(sim.full_raster_height(), NTV2FormatDescriptor_GetFullRasterHeight(lib));
      EXPECT_EQ(sim.bytes_per_row(), test::library_bytes_per_row(f, fbf));
      EXPECT_EQ(sim.total_bytes(), NTV2FormatDescriptor_GetTotalBytes(lib));
      EXPECT_EQ(sim.video_format(), NTV2FormatDescriptor_GetVideoFormat(lib));
      delete_NTV2FormatDescriptor(lib);
    }
  }
}

TEST(SimAgainstLibrary, SdiStandardOfEveryFormat) {
  for (const NTV2VideoFormat f : server_formats()) {
    EXPECT_EQ(sim::standard_from_video_format(f), _GetNTV2StandardFromVideoFormat(f)) << "format " << f;
  }
}

// Every combination of the look-ups' flags, on every channel the library
// covers and on some it does not.
TEST(SimAgainstLibrary, RoutingLookUps) {
  for (const NTV2Channel ch : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 100u, 0xFFFFFFFFu}) {
    for (const bool a : {false, true}) {
      for (const bool b : {false, true}) {
        SCOPED_TRACE(testing::Message() << "channel " << ch << ", flags " << a << " " << b);
        EXPECT_EQ(sim::frame_buffer_output_xpt(ch, a, b), CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(ch, a, b));
        EXPECT_EQ(sim::csc_output_xpt(ch, a, b), CNTV2SignalRouter_GetCSCOutputXptFromChannel(ch, a, b));
      }
      EXPECT_EQ(sim::csc_input_xpt(ch, a), CNTV2SignalRouter_GetCSCInputXptFromChannel(ch, a))
          << "channel " << ch << ", key " << a;
      EXPECT_EQ(sim::sdi_output_input_xpt(ch, a), CNTV2SignalRouter_GetSDIOutputInputXpt(ch, a))
          << "channel " << ch << ", second stream " << a;
    }
  }
}

// The device id a default simulated card reports, as the server reads it.
NTV2DeviceID default_device_id() {
  const std::string shm = sim::unique_shm_name("ntv2-tables");
  setenv("MORVANE_SIMCARD", sim::simcard_env(shm).c_str(), 1);
  NTV2DeviceID id = 0;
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
  const NTV2DeviceID id = default_device_id();
  SCOPED_TRACE(testing::Message() << "device id 0x" << std::hex << id);
  EXPECT_EQ(sim::device_num_frame_stores(id), NTV2Device_GetNumFrameStores(id));
  EXPECT_EQ(sim::device_num_video_outputs(id), NTV2Device_GetNumVideoOutputs(id));
  EXPECT_EQ(sim::device_has_bidirectional_sdi(id), NTV2Device_HasBiDirectionalSDI(id));
  EXPECT_EQ(sim::device_num_ltc_inputs(id), NTV2Device_GetNumLTCInputs(id));
  EXPECT_EQ(sim::device_can_do_ltc_in_on_ref_port(id), NTV2Device_CanDoLTCInOnRefPort(id));
  for (const NTV2VideoFormat f : server_formats()) {
    EXPECT_EQ(sim::device_can_do_video_format(id, f), NTV2Device_CanDoVideoFormat(id, f)) << "format " << f;
  }
}

}  // namespace
}  // namespace morvane
