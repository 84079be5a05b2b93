// The adapter over the AJA NTV2 device library (libajantv2). Each function is
// one library call, with the argument order, fixed arguments and narrowing
// the header describes.
//
// The adapter header names the library's types and constants itself (opaque
// structs, 32-bit enumerations, macros), which clashes with the library's own
// declarations. So the library's headers come first, the adapter's
// declarations follow inside a namespace of their own (C linkage keeps the
// symbols the server links against), and values are cast where they cross.
#include <ntv2card.h>
#include <ntv2devicefeatures.h>
#include <ntv2devicescanner.h>
#include <ntv2formatdescriptor.h>
#include <ntv2signalrouter.h>
#include <ntv2utils.h>

#include <stdbool.h>
#include <stdint.h>

// The library's values of the constants the adapter header defines, taken
// before its macros hide the library's names.
namespace library {
// A macro ignores namespaces, so once the adapter header is included even `::NTV2_CHANNEL1` would
// expand to the adapter's own value. Storing the library's value here first is what gives the
// later assertions two independent sides to compare.
constexpr uint32_t channel1 = ::NTV2_CHANNEL1;
// The position of each entry matters: `same_formats` compares this table with `kAdapterFormats`
// index by index. Entry 5, for example, is 1080p 29.97 in both. A new format goes at the same
// index in both tables.
constexpr uint32_t formats[] = {
    ::NTV2_FORMAT_1080i_5000,    ::NTV2_FORMAT_1080i_5994,    ::NTV2_FORMAT_1080i_6000,
    ::NTV2_FORMAT_1080psf_2398,  ::NTV2_FORMAT_1080psf_2400,  ::NTV2_FORMAT_1080p_2997,
    ::NTV2_FORMAT_1080p_3000,    ::NTV2_FORMAT_1080p_2500,    ::NTV2_FORMAT_1080p_2398,
    ::NTV2_FORMAT_1080p_2400,    ::NTV2_FORMAT_1080p_5000_A,  ::NTV2_FORMAT_1080p_5994_A,
    ::NTV2_FORMAT_1080p_6000_A,  ::NTV2_FORMAT_1080psf_2500_2, ::NTV2_FORMAT_1080psf_2997_2,
    ::NTV2_FORMAT_1080psf_3000_2};
constexpr uint32_t fbf_argb = ::NTV2_FBF_ARGB, fbf_rgba = ::NTV2_FBF_RGBA;
constexpr uint32_t vanc_off = ::NTV2_VANCMODE_OFF;
constexpr uint32_t regwrite_field = ::NTV2_REGWRITE_SYNCTOFIELD, regwrite_frame = ::NTV2_REGWRITE_SYNCTOFRAME,
                   regwrite_immediate = ::NTV2_REGWRITE_IMMEDIATE;
constexpr uint32_t mode_display = ::NTV2_MODE_DISPLAY;
constexpr uint32_t top_down = ::NTV2_FRAMEBUFFER_ORIENTATION_TOPDOWN;
constexpr uint32_t field0 = ::NTV2_FIELD0, field1 = ::NTV2_FIELD1;
constexpr uint32_t standard_1080 = ::NTV2_STANDARD_1080, standard_1080p = ::NTV2_STANDARD_1080p,
                   standard_invalid = ::NTV2_STANDARD_INVALID;
constexpr uint32_t reference_external = ::NTV2_REFERENCE_EXTERNAL, reference_freerun = ::NTV2_REFERENCE_FREERUN;
constexpr uint32_t output_xpt_invalid = ::NTV2_OUTPUT_CROSSPOINT_INVALID;
constexpr uint32_t input_xpt_invalid = ::NTV2_INPUT_CROSSPOINT_INVALID;
}  // namespace library

namespace adapter {
#include "morvane/wrapper/ntv2_adapter.h"
}  // namespace adapter

namespace adapter {
namespace {

// From here on the bare constant names are the adapter header's. Enumeration values cross by plain
// cast with no translation table, so the two sides must agree on the numbers, and a mismatch stops
// the build instead of selecting another channel at run time. Of the channels, just the first is
// compared.
static_assert(library::channel1 == NTV2_CHANNEL1);
// Same sixteen formats in the same order as `library::formats`, but with the adapter header's
// values.
constexpr NTV2VideoFormat kAdapterFormats[] = {
    NTV2_FORMAT_1080i_5000,    NTV2_FORMAT_1080i_5994,    NTV2_FORMAT_1080i_6000,   NTV2_FORMAT_1080psf_2398,
    NTV2_FORMAT_1080psf_2400,  NTV2_FORMAT_1080p_2997,    NTV2_FORMAT_1080p_3000,   NTV2_FORMAT_1080p_2500,
    NTV2_FORMAT_1080p_2398,    NTV2_FORMAT_1080p_2400,    NTV2_FORMAT_1080p_5000_A, NTV2_FORMAT_1080p_5994_A,
    NTV2_FORMAT_1080p_6000_A,  NTV2_FORMAT_1080psf_2500_2, NTV2_FORMAT_1080psf_2997_2, NTV2_FORMAT_1080psf_3000_2};
// The bound comes from the adapter's table. If that table grew alone, the read past the end of
// `library::formats` would not be a constant expression, and the assertion below would fail to
// compile.
constexpr bool same_formats() {
  for (size_t i = 0; i < sizeof kAdapterFormats / sizeof kAdapterFormats[0]; ++i) {
    if (kAdapterFormats[i] != library::formats[i]) return false;
  }
  return true;
}
static_assert(same_formats());
// The pixel formats reach both `SetFrameBufferFormat` and the format descriptor by cast, so a
// differing value would change the pixel layout and the computed sizes together.
static_assert(library::fbf_argb == NTV2_FBF_ARGB && library::fbf_rgba == NTV2_FBF_RGBA);
static_assert(library::vanc_off == NTV2_VANCMODE_OFF);
static_assert(library::regwrite_field == NTV2_REGWRITE_SYNCTOFIELD &&
              library::regwrite_frame == NTV2_REGWRITE_SYNCTOFRAME &&
              library::regwrite_immediate == NTV2_REGWRITE_IMMEDIATE);
static_assert(library::mode_display == NTV2_MODE_DISPLAY);
static_assert(library::top_down == NTV2_FRAMEBUFFER_ORIENTATION_TOPDOWN);
// `WaitForOutputFieldID` casts the field straight through, so a mismatch here would make a caller
// wait for the wrong field.
static_assert(library::field0 == NTV2_FIELD0 && library::field1 == NTV2_FIELD1);
static_assert(library::standard_1080 == NTV2_STANDARD_1080 && library::standard_1080p == NTV2_STANDARD_1080p &&
              library::standard_invalid == NTV2_STANDARD_INVALID);
// Free run matters twice: callers may set it, and `CNTV2Card_GetReference` reports it when the
// read fails.
static_assert(library::reference_external == NTV2_REFERENCE_EXTERNAL &&
              library::reference_freerun == NTV2_REFERENCE_FREERUN);
// The routing lookups hand library values back unchanged. A caller that compares a result with the
// header's invalid constant gets the right answer only while these values match.
static_assert(library::output_xpt_invalid == NTV2_OUTPUT_CROSSPOINT_INVALID);
static_assert(library::input_xpt_invalid == NTV2_INPUT_CROSSPOINT_INVALID);

// The timecode record is passed field by field, but must hold the same words.
static_assert(sizeof(RP188_STRUCT) == sizeof(::RP188_STRUCT));

::CNTV2Card& lib(CNTV2Card* card) { return *reinterpret_cast<::CNTV2Card*>(card); }
// Valid just for a pointer that came from `new_NTV2FormatDescriptor3`, since the cast merely
// restores the type the object was created with. The result is a reference, so a null pointer must
// not be passed.
const ::NTV2FormatDescriptor& lib(const NTV2FormatDescriptor* d) {
  return *reinterpret_cast<const ::NTV2FormatDescriptor*>(d);
}

::NTV2Channel channel_of(uint32_t v) { return static_cast<::NTV2Channel>(v); }
::NTV2VideoFormat format_of(uint32_t v) { return static_cast<::NTV2VideoFormat>(v); }
::NTV2DeviceID device_of(uint32_t v) { return static_cast<::NTV2DeviceID>(v); }
// The library counts bytes in 32 bits: the low bits are kept.
ULWord bytes_of(uint64_t v) { return static_cast<ULWord>(v); }

}  // namespace

extern "C" {

// Opens the device at the given index. On success the caller owns the returned card and must end
// its life with `delete_CNTV2Card`; on failure the result is null and there is nothing to release.
CNTV2Card* CNTV2DeviceScanner_GetDeviceAtIndex(uint32_t index) {
  auto* card = new ::CNTV2Card;
  // The scanner fills in a card object supplied by the caller, so the object has to exist before
  // it is known whether the index leads to a device.
  if (!::CNTV2DeviceScanner::GetDeviceAtIndex(index, *card)) {
    delete card;
    return nullptr;
  }
  return reinterpret_cast<CNTV2Card*>(card);
}

// The cast back must come before the delete: the header's type is opaque, and deleting through it
// would not run the library's destructor. A null pointer is accepted, because deleting null does
// nothing.
void delete_CNTV2Card(CNTV2Card* card) { delete reinterpret_cast<::CNTV2Card*>(card); }

bool CNTV2Card_IsDeviceReady(CNTV2Card* card) { return lib(card).IsDeviceReady(false); }

// The application code and process id together name the holder of the card. Pass the same pair to
// `CNTV2Card_ReleaseStreamForApplication`.
bool CNTV2Card_AcquireStreamForApplication(CNTV2Card* card, uint32_t app_code, int32_t pid) {
  return lib(card).AcquireStreamForApplication(app_code, pid);
}

bool CNTV2Card_ReleaseStreamForApplication(CNTV2Card* card, uint32_t app_code, int32_t pid) {
  return lib(card).ReleaseStreamForApplication(app_code, pid);
}

// The library's enumeration converts implicitly to the header's integer type. The capability
// queries near the end of the file turn it back with `device_of`, so the id survives the round
// trip unchanged.
NTV2DeviceID CNTV2Card_GetDeviceID(CNTV2Card* card) { return lib(card).GetDeviceID(); }

bool CNTV2Card_SubscribeOutputVerticalEvent(CNTV2Card* card, NTV2Channel channel) {
  return lib(card).SubscribeOutputVerticalEvent(channel_of(channel));
}

bool CNTV2Card_UnsubscribeOutputVerticalEvent(CNTV2Card* card, NTV2Channel channel) {
  return lib(card).UnsubscribeOutputVerticalEvent(channel_of(channel));
}

// The library takes the mode first and the channel second, the reverse of this signature. The
// casts give the two arguments distinct enumeration types, so swapping them in the call would not
// compile.
bool CNTV2Card_SetRegisterWriteMode(CNTV2Card* card, NTV2Channel channel, NTV2RegisterWriteMode mode) {
  return lib(card).SetRegisterWriteMode(static_cast<::NTV2RegisterWriteMode>(mode), channel_of(channel));
}

// `is_retail` and `keep_vanc` are adjacent booleans, so the compiler would accept them in the
// wrong order; keep them as they stand.
bool CNTV2Card_SetVideoFormat(CNTV2Card* card, NTV2VideoFormat format, bool is_retail, bool keep_vanc,
                              NTV2Channel channel) {
  return lib(card).SetVideoFormat(format_of(format), is_retail, keep_vanc, channel_of(channel));
}

// The caller chooses the channel and pixel format alone. The remaining arguments are fixed at
// false and zero, and the zeros need casts because C++ does not convert an integer to an
// enumeration implicitly.
bool CNTV2Card_SetFrameBufferFormat(CNTV2Card* card, NTV2Channel channel, NTV2FrameBufferFormat format) {
  return lib(card).SetFrameBufferFormat(channel_of(channel), static_cast<::NTV2FrameBufferFormat>(format), false,
                                        static_cast<::NTV2VPIDTransferCharacteristics>(0),
                                        static_cast<::NTV2VPIDColorimetry>(0), static_cast<::NTV2VPIDLuminance>(0));
}

bool CNTV2Card_SetMode(CNTV2Card* card, NTV2Channel channel, NTV2Mode mode) {
  return lib(card).SetMode(channel_of(channel), static_cast<::NTV2Mode>(mode), false);
}

bool CNTV2Card_SetFrameBufferOrientation(CNTV2Card* card, NTV2Channel channel,
                                         NTV2VideoFrameBufferOrientation orientation) {
  return lib(card).SetFrameBufferOrientation(channel_of(channel),
                                             static_cast<::NTV2VideoFrameBufferOrientation>(orientation));
}

bool CNTV2Card_EnableChannel(CNTV2Card* card, NTV2Channel channel) {
  return lib(card).EnableChannel(channel_of(channel));
}

bool CNTV2Card_SetOutputFrame(CNTV2Card* card, NTV2Channel channel, uint32_t frame) {
  return lib(card).SetOutputFrame(channel_of(channel), frame);
}

bool CNTV2Card_SetSDITransmitEnable(CNTV2Card* card, NTV2Channel channel, bool enable) {
  return lib(card).SetSDITransmitEnable(channel_of(channel), enable);
}

// `output` is a plain 16-bit output number, not a channel, so it goes through without
// `channel_of`.
bool CNTV2Card_SetSDIOutputStandard(CNTV2Card* card, uint16_t output, NTV2Standard standard) {
  return lib(card).SetSDIOutputStandard(output, static_cast<::NTV2Standard>(standard));
}

bool CNTV2Card_SetSDIOutLevelAtoLevelBConversion(CNTV2Card* card, uint16_t output, bool enable) {
  return lib(card).SetSDIOutLevelAtoLevelBConversion(output, enable);
}

bool CNTV2Card_SetSDIOutRGBLevelAConversion(CNTV2Card* card, uint16_t output, bool enable) {
  return lib(card).SetSDIOutRGBLevelAConversion(output, enable);
}

bool CNTV2Card_HasCanConnectROM(CNTV2Card* card) { return lib(card).HasCanConnectROM(); }

// `input` is the crosspoint that receives the signal and `output` the one that supplies it, so a
// route is written destination first. The casts to two different enumerations keep the pair from
// being swapped unnoticed.
bool CNTV2Card_Connect(CNTV2Card* card, NTV2InputCrosspointID input, NTV2OutputCrosspointID output,
                       bool validate) {
  return lib(card).Connect(static_cast<::NTV2InputCrosspointID>(input), static_cast<::NTV2OutputCrosspointID>(output),
                           validate);
}

// Despite the class name in the symbol, this calls a free library function. It needs no card and
// changes no routing: it looks up a crosspoint id that can then be given to `CNTV2Card_Connect`.
NTV2OutputCrosspointID CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(NTV2Channel channel, bool is_rgb,
                                                                            bool is_425) {
  return ::GetFrameBufferOutputXptFromChannel(channel_of(channel), is_rgb, is_425);
}

NTV2InputCrosspointID CNTV2SignalRouter_GetCSCInputXptFromChannel(NTV2Channel channel, bool is_key_input) {
  return ::GetCSCInputXptFromChannel(channel_of(channel), is_key_input);
}

NTV2OutputCrosspointID CNTV2SignalRouter_GetCSCOutputXptFromChannel(NTV2Channel channel, bool is_key,
                                                                    bool is_rgb) {
  return ::GetCSCOutputXptFromChannel(channel_of(channel), is_key, is_rgb);
}

NTV2InputCrosspointID CNTV2SignalRouter_GetSDIOutputInputXpt(NTV2Channel channel, bool is_ds2) {
  return ::GetSDIOutputInputXpt(channel_of(channel), is_ds2);
}

// The leading `::` selects the library's function. Its result returns as a plain number, which
// callers can compare with the header's standards because the assertions above hold the 1080 and
// invalid values equal.
NTV2Standard _GetNTV2StandardFromVideoFormat(NTV2VideoFormat format) {
  return ::GetNTV2StandardFromVideoFormat(format_of(format));
}

bool CNTV2Card_SetReference(CNTV2Card* card, NTV2ReferenceSource source) {
  return lib(card).SetReference(static_cast<::NTV2ReferenceSource>(source), false);
}

NTV2ReferenceSource CNTV2Card_GetReference(CNTV2Card* card) {
  // The library leaves the value unset when the read fails; as with the
  // simulated card, a failed read reports free run.
  ::NTV2ReferenceSource source = ::NTV2ReferenceSource(library::reference_freerun);
  // The success flag is dropped, so a caller cannot tell a failed read from a card that really is
  // in free run.
  lib(card).GetReference(source);
  return source;
}

// The count is in bytes although the buffer is typed as 32-bit words. `bytes_of` reduces it here
// and in `CNTV2Card_DMABufferUnlock` alike, so equal counts passed to both reach the library as
// equal counts.
bool CNTV2Card_DMABufferLock(CNTV2Card* card, uint32_t* buffer, uint64_t byte_count, bool map, bool rdma) {
  return lib(card).DMABufferLock(buffer, bytes_of(byte_count), map, rdma);
}

bool CNTV2Card_DMABufferUnlock(CNTV2Card* card, uint32_t* buffer, uint64_t byte_count) {
  return lib(card).DMABufferUnlock(buffer, bytes_of(byte_count));
}

bool CNTV2Card_DMABufferUnlockAll(CNTV2Card* card) { return lib(card).DMABufferUnlockAll(); }

// The length is in bytes: a 1920 by 1080 frame at 4 bytes per pixel is 8,294,400 bytes, or
// 2,073,600 words of `buffer`. That fits in 32 bits, whereas a count of 4,294,967,296 would arrive
// as 0.
bool CNTV2Card_DMAWriteFrame(CNTV2Card* card, uint32_t frame, const uint32_t* buffer, uint64_t byte_count) {
  return lib(card).DMAWriteFrame(frame, buffer, bytes_of(byte_count));
}

bool CNTV2Card_WaitForOutputFieldID(CNTV2Card* card, NTV2Channel channel, NTV2FieldID field) {
  return lib(card).WaitForOutputFieldID(static_cast<::NTV2FieldID>(field), channel_of(channel));
}

bool CNTV2Card_SetLTCInputEnable(CNTV2Card* card, bool enable) { return lib(card).SetLTCInputEnable(enable); }

// A failed query and an absent signal both give false. The input number is cut to 16 bits, so
// 65,536 would ask about input 0.
bool CNTV2Card_LTCInputPresent(CNTV2Card* card, uint32_t input) {
  bool present = false;  // stays false when the query fails
  lib(card).GetLTCInputPresent(present, static_cast<UWord>(input));
  return present;
}

bool CNTV2Card_ReadAnalogLTCInput(CNTV2Card* card, RP188_STRUCT* record, uint32_t input) {
  ::RP188_STRUCT r;
  // The local record starts with the caller's words. A read that fails without touching it then
  // hands the same words back, where an unfilled local would copy indeterminate values into the
  // caller's record.
  r.DBB = record->DBB;
  r.Low = record->Low;
  r.High = record->High;
  const bool ok = lib(card).ReadAnalogLTCInput(static_cast<UWord>(input), r);
  // The copy back happens whether or not the read succeeded, so callers must check the result
  // before they use the record.
  record->DBB = r.DBB;
  record->Low = r.Low;
  record->High = r.High;
  return ok;
}

// The capability queries take a device id rather than a card, so they touch no card object; the id
// normally comes from `CNTV2Card_GetDeviceID`.
uint16_t NTV2Device_GetNumVideoOutputs(NTV2DeviceID id) { return ::NTV2DeviceGetNumVideoOutputs(device_of(id)); }
uint16_t NTV2Device_GetNumFrameStores(NTV2DeviceID id) { return ::NTV2DeviceGetNumFrameStores(device_of(id)); }
bool NTV2Device_HasBiDirectionalSDI(NTV2DeviceID id) { return ::NTV2DeviceHasBiDirectionalSDI(device_of(id)); }
bool NTV2Device_CanDoVideoFormat(NTV2DeviceID id, NTV2VideoFormat format) {
  return ::NTV2DeviceCanDoVideoFormat(device_of(id), format_of(format));
}
bool NTV2Device_CanDoLTCInOnRefPort(NTV2DeviceID id) { return ::NTV2DeviceCanDoLTCInOnRefPort(device_of(id)); }
uint16_t NTV2Device_GetNumLTCInputs(NTV2DeviceID id) { return ::NTV2DeviceGetNumLTCInputs(device_of(id)); }

// The caller owns the descriptor and frees it with `delete_NTV2FormatDescriptor`. Unlike opening a
// card, this has no null result to signal an unsuitable combination: the arguments are not checked
// here.
NTV2FormatDescriptor* new_NTV2FormatDescriptor3(NTV2VideoFormat format, NTV2FrameBufferFormat fbf,
                                                NTV2VANCMode vanc) {
  auto* d = new ::NTV2FormatDescriptor(format_of(format), static_cast<::NTV2FrameBufferFormat>(fbf),
                                       static_cast<::NTV2VANCMode>(vanc));
  return reinterpret_cast<NTV2FormatDescriptor*>(d);
}

// As with the card, the library's type is restored first so that the right destructor runs. Null
// is accepted.
void delete_NTV2FormatDescriptor(NTV2FormatDescriptor* descriptor) {
  delete reinterpret_cast<::NTV2FormatDescriptor*>(descriptor);
}

// The size depends on all three constructor arguments. For 1920 by 1080 with 4 bytes per pixel and
// no VANC lines it is 1920 × 4 × 1080 = 8,294,400, the byte count a whole-frame transfer needs.
uint32_t NTV2FormatDescriptor_GetTotalBytes(const NTV2FormatDescriptor* d) { return lib(d).GetTotalBytes(); }
uint32_t NTV2FormatDescriptor_GetRasterWidth(const NTV2FormatDescriptor* d) { return lib(d).GetRasterWidth(); }
// The full height counts any VANC lines as well as the visible ones, so it equals the picture
// height only when the descriptor was made with VANC off.
uint32_t NTV2FormatDescriptor_GetFullRasterHeight(const NTV2FormatDescriptor* d) {
  return lib(d).GetFullRasterHeight();
}
NTV2VideoFormat NTV2FormatDescriptor_GetVideoFormat(const NTV2FormatDescriptor* d) {
  return lib(d).GetVideoFormat();
}

}  // extern "C"
}  // namespace adapter
