// The adapter over the simulated card. Each function is one call into the
// device library, with the argument order, fixed arguments and narrowing the
// header describes.
#include "morvane/sim/device.hpp"
#include "morvane/wrapper/ntv2_adapter.h"

// Defines the type the adapter header leaves opaque. Because it derives from the simulated card,
// the functions below call its methods directly, without the casts the hardware adapter needs.
// Being final, it is deleted through its exact type, so the base needs no virtual destructor.
struct CNTV2Card final : morvane::sim::Card {};

// Completes the opaque descriptor type in the same way. The using declaration inherits the base
// constructors, which lets `new_NTV2FormatDescriptor3` build one from its three arguments.
struct NTV2FormatDescriptor final : morvane::sim::FormatDescriptor {
  using FormatDescriptor::FormatDescriptor;
};

namespace sim = morvane::sim;

extern "C" {

// Follows the same ownership rule as the hardware adapter: a card that opens belongs to the caller
// until `delete_CNTV2Card`, and a failed open yields null.
CNTV2Card* CNTV2DeviceScanner_GetDeviceAtIndex(uint32_t index) {
  auto* card = new CNTV2Card;
  // Construction and opening are separate steps, so a card that does not open has to be deleted
  // here or it would leak.
  if (!card->open(index)) {
    delete card;
    return nullptr;
  }
  return card;
}

void delete_CNTV2Card(CNTV2Card* card) { delete card; }

// The fixed false matches the argument the hardware adapter passes, so both ask the same question.
bool CNTV2Card_IsDeviceReady(CNTV2Card* card) { return card->is_device_ready(false); }

bool CNTV2Card_AcquireStreamForApplication(CNTV2Card* card, uint32_t app_code, int32_t pid) {
  return card->acquire_stream_for_application(app_code, pid);
}

bool CNTV2Card_ReleaseStreamForApplication(CNTV2Card* card, uint32_t app_code, int32_t pid) {
  return card->release_stream_for_application(app_code, pid);
}

NTV2DeviceID CNTV2Card_GetDeviceID(CNTV2Card* card) { return card->get_device_id(); }

bool CNTV2Card_SubscribeOutputVerticalEvent(CNTV2Card* card, NTV2Channel channel) {
  return card->subscribe_output_vertical_event(channel);
}

bool CNTV2Card_UnsubscribeOutputVerticalEvent(CNTV2Card* card, NTV2Channel channel) {
  return card->unsubscribe_output_vertical_event(channel);
}

// The mode goes before the channel, the reverse of this signature, as in the device library.
bool CNTV2Card_SetRegisterWriteMode(CNTV2Card* card, NTV2Channel channel, NTV2RegisterWriteMode mode) {
  return card->set_register_write_mode(mode, channel);
}

bool CNTV2Card_SetVideoFormat(CNTV2Card* card, NTV2VideoFormat format, bool is_retail, bool keep_vanc,
                              NTV2Channel channel) {
  return card->set_video_format(format, is_retail, keep_vanc, channel);
}

// The false and the three zeros stand where the hardware adapter passes its own fixed arguments;
// change them in both adapters together.
bool CNTV2Card_SetFrameBufferFormat(CNTV2Card* card, NTV2Channel channel, NTV2FrameBufferFormat format) {
  return card->set_frame_buffer_format(channel, format, false, 0, 0, 0);
}

bool CNTV2Card_SetMode(CNTV2Card* card, NTV2Channel channel, NTV2Mode mode) {
  return card->set_mode(channel, mode, false);
}

bool CNTV2Card_SetFrameBufferOrientation(CNTV2Card* card, NTV2Channel channel,
                                         NTV2VideoFrameBufferOrientation orientation) {
  return card->set_frame_buffer_orientation(channel, orientation);
}

bool CNTV2Card_EnableChannel(CNTV2Card* card, NTV2Channel channel) { return card->enable_channel(channel); }

bool CNTV2Card_SetOutputFrame(CNTV2Card* card, NTV2Channel channel, uint32_t frame) {
  return card->set_output_frame(channel, frame);
}

bool CNTV2Card_SetSDITransmitEnable(CNTV2Card* card, NTV2Channel channel, bool enable) {
  return card->set_sdi_transmit_enable(channel, enable);
}

bool CNTV2Card_SetSDIOutputStandard(CNTV2Card* card, uint16_t output, NTV2Standard standard) {
  return card->set_sdi_output_standard(output, standard);
}

bool CNTV2Card_SetSDIOutLevelAtoLevelBConversion(CNTV2Card* card, uint16_t output, bool enable) {
  return card->set_sdi_out_level_a_to_level_b_conversion(output, enable);
}

bool CNTV2Card_SetSDIOutRGBLevelAConversion(CNTV2Card* card, uint16_t output, bool enable) {
  return card->set_sdi_out_rgb_level_a_conversion(output, enable);
}

bool CNTV2Card_HasCanConnectROM(CNTV2Card* card) { return card->has_can_connect_rom(); }

// Both crosspoint ids are plain integers in this header and no casts separate them here, so the
// compiler would not notice a swap. The receiving input comes first, then the source output.
bool CNTV2Card_Connect(CNTV2Card* card, NTV2InputCrosspointID input, NTV2OutputCrosspointID output,
                       bool validate) {
  return card->connect(input, output, validate);
}

// This and the next three lookups call free functions of the simulator, so they work without a
// card. The ids they return are what `CNTV2Card_Connect` takes.
NTV2OutputCrosspointID CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(NTV2Channel channel, bool is_rgb,
                                                                            bool is_425) {
  return sim::frame_buffer_output_xpt(channel, is_rgb, is_425);
}

NTV2InputCrosspointID CNTV2SignalRouter_GetCSCInputXptFromChannel(NTV2Channel channel, bool is_key_input) {
  return sim::csc_input_xpt(channel, is_key_input);
}

NTV2OutputCrosspointID CNTV2SignalRouter_GetCSCOutputXptFromChannel(NTV2Channel channel, bool is_key,
                                                                    bool is_rgb) {
  return sim::csc_output_xpt(channel, is_key, is_rgb);
}

NTV2InputCrosspointID CNTV2SignalRouter_GetSDIOutputInputXpt(NTV2Channel channel, bool is_ds2) {
  return sim::sdi_output_input_xpt(channel, is_ds2);
}

NTV2Standard _GetNTV2StandardFromVideoFormat(NTV2VideoFormat format) {
  return sim::standard_from_video_format(format);
}

// The second argument is fixed at false, as in the hardware adapter.
bool CNTV2Card_SetReference(CNTV2Card* card, NTV2ReferenceSource source) {
  return card->set_reference(source, false);
}

NTV2ReferenceSource CNTV2Card_GetReference(CNTV2Card* card) {
  // The library leaves the value unset when the read fails; ours starts at
  // free run so a failed read reports that.
  NTV2ReferenceSource source = NTV2_REFERENCE_FREERUN;
  // The returned success flag is ignored, so free run can mean either the actual setting or a
  // failed read.
  card->get_reference(source);
  return source;
}

// The byte count is handed over as it came, without the explicit 32-bit cast found in
// `CNTV2Card_DMAWriteFrame`. Use the same buffer and count for the matching unlock.
bool CNTV2Card_DMABufferLock(CNTV2Card* card, uint32_t* buffer, uint64_t byte_count, bool map, bool rdma) {
  return card->dma_buffer_lock(buffer, byte_count, map, rdma);
}

bool CNTV2Card_DMABufferUnlock(CNTV2Card* card, uint32_t* buffer, uint64_t byte_count) {
  return card->dma_buffer_unlock(buffer, byte_count);
}

bool CNTV2Card_DMABufferUnlockAll(CNTV2Card* card) { return card->dma_buffer_unlock_all(); }

// The cast keeps the low 32 bits, as the hardware adapter does: 8,294,400 passes unchanged, while
// 4,294,967,296 becomes 0.
bool CNTV2Card_DMAWriteFrame(CNTV2Card* card, uint32_t frame, const uint32_t* buffer, uint64_t byte_count) {
  return card->dma_write_frame(frame, buffer, static_cast<uint32_t>(byte_count));
}

// Field first, then channel: the order is turned round from this signature.
bool CNTV2Card_WaitForOutputFieldID(CNTV2Card* card, NTV2Channel channel, NTV2FieldID field) {
  return card->wait_for_output_field_id(field, channel);
}

bool CNTV2Card_SetLTCInputEnable(CNTV2Card* card, bool enable) { return card->set_ltc_input_enable(enable); }

// The input number is narrowed to 16 bits, and the query's own result is dropped, so false covers
// both no signal and a failed query.
bool CNTV2Card_LTCInputPresent(CNTV2Card* card, uint32_t input) {
  bool present = false;  // stays false when the query fails
  card->get_ltc_input_present(present, static_cast<uint16_t>(input));
  return present;
}

bool CNTV2Card_ReadAnalogLTCInput(CNTV2Card* card, RP188_STRUCT* record, uint32_t input) {
  // The initialisers are positional, so their order must stay DBB, low, high. Starting from the
  // caller's words means that a read which leaves `r` alone gives the record back unchanged.
  sim::Rp188 r{record->DBB, record->Low, record->High};
  const bool ok = card->read_analog_ltc_input(static_cast<uint16_t>(input), r);
  // Copied back even after a failed read; `ok` is what tells the caller whether the words are a
  // new timecode.
  record->DBB = r.dbb;
  record->Low = r.low;
  record->High = r.high;
  return ok;
}

// These queries depend on the device id alone, so they can be asked without holding a card.
uint16_t NTV2Device_GetNumVideoOutputs(NTV2DeviceID id) { return sim::device_num_video_outputs(id); }
uint16_t NTV2Device_GetNumFrameStores(NTV2DeviceID id) { return sim::device_num_frame_stores(id); }
bool NTV2Device_HasBiDirectionalSDI(NTV2DeviceID id) { return sim::device_has_bidirectional_sdi(id); }
bool NTV2Device_CanDoVideoFormat(NTV2DeviceID id, NTV2VideoFormat format) {
  return sim::device_can_do_video_format(id, format);
}
bool NTV2Device_CanDoLTCInOnRefPort(NTV2DeviceID id) { return sim::device_can_do_ltc_in_on_ref_port(id); }
uint16_t NTV2Device_GetNumLTCInputs(NTV2DeviceID id) { return sim::device_num_ltc_inputs(id); }

// The caller owns the result and releases it with `delete_NTV2FormatDescriptor`. The arguments go
// to the simulator's constructor without a check here.
NTV2FormatDescriptor* new_NTV2FormatDescriptor3(NTV2VideoFormat format, NTV2FrameBufferFormat fbf,
                                                NTV2VANCMode vanc) {
  return new NTV2FormatDescriptor(format, fbf, vanc);
}

// The pointer has the exact type that was created, so no cast is needed, and null is harmless.
void delete_NTV2FormatDescriptor(NTV2FormatDescriptor* descriptor) { delete descriptor; }

// The descriptor getters read through the pointer directly, so it must be non-null and not yet
// deleted.
uint32_t NTV2FormatDescriptor_GetTotalBytes(const NTV2FormatDescriptor* d) { return d->total_bytes(); }
uint32_t NTV2FormatDescriptor_GetRasterWidth(const NTV2FormatDescriptor* d) { return d->raster_width(); }
uint32_t NTV2FormatDescriptor_GetFullRasterHeight(const NTV2FormatDescriptor* d) {
  return d->full_raster_height();
}
NTV2VideoFormat NTV2FormatDescriptor_GetVideoFormat(const NTV2FormatDescriptor* d) { return d->video_format(); }

}  // extern "C"
