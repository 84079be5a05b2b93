/* The device adapter: the only way the server reaches the video card.
 *
 * A set of functions with C linkage, each making exactly one call into the
 * device library and returning its result unchanged (no logging, no retries,
 * no checks of its own). Which device library sits behind it is chosen at
 * build time (CMake option MORVANE_CARD_BACKEND); the server sees only this
 * header, whichever it is.
 *
 * Ownership:
 *  - a card comes from CNTV2DeviceScanner_GetDeviceAtIndex and is destroyed
 *    by delete_CNTV2Card (closes the device); the server keeps it in its
 *    CardHandle;
 *  - a format descriptor comes from new_NTV2FormatDescriptor3 and is
 *    destroyed by delete_NTV2FormatDescriptor; the server keeps it in its
 *    FormatDescriptorHandle.
 * A null or deleted card must never be passed to a CNTV2Card_ function.
 *
 * Threads: no function takes a lock of the adapter's own; one card may be
 * used by several threads at once (the device library serialises what needs
 * it). CNTV2Card_DMAWriteFrame blocks until the transfer is done;
 * CNTV2Card_WaitForOutputFieldID blocks until the asked output field begins.
 */
#ifndef MORVANE_WRAPPER_NTV2_ADAPTER_H
#define MORVANE_WRAPPER_NTV2_ADAPTER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque device-library objects. */
typedef struct CNTV2Card CNTV2Card;
typedef struct NTV2FormatDescriptor NTV2FormatDescriptor;

/* The device library's enumerations travel as 32-bit values. */
typedef uint32_t NTV2DeviceID;
typedef uint32_t NTV2Channel;
typedef uint32_t NTV2VideoFormat;
typedef uint32_t NTV2FrameBufferFormat;
typedef uint32_t NTV2Standard;
typedef uint32_t NTV2ReferenceSource;
typedef uint32_t NTV2RegisterWriteMode;
typedef uint32_t NTV2Mode;
typedef uint32_t NTV2VideoFrameBufferOrientation;
typedef uint32_t NTV2FieldID;
typedef uint32_t NTV2VANCMode;
typedef uint32_t NTV2InputCrosspointID;
typedef uint32_t NTV2OutputCrosspointID;

/* One timecode record as the card reads it: frames and seconds in Low,
 * minutes and hours in High, each digit in BCD as in SMPTE LTC. */
typedef struct RP188_STRUCT {
  uint32_t DBB;
  uint32_t Low;
  uint32_t High;
} RP188_STRUCT;

/* Values the server passes or tests. */
#define NTV2_CHANNEL1 ((NTV2Channel)0)

#define NTV2_FORMAT_1080i_5000 ((NTV2VideoFormat)1)
#define NTV2_FORMAT_1080i_5994 ((NTV2VideoFormat)2)
#define NTV2_FORMAT_1080i_6000 ((NTV2VideoFormat)3)
#define NTV2_FORMAT_1080psf_2398 ((NTV2VideoFormat)6)
#define NTV2_FORMAT_1080psf_2400 ((NTV2VideoFormat)7)
#define NTV2_FORMAT_1080p_2997 ((NTV2VideoFormat)8)
#define NTV2_FORMAT_1080p_3000 ((NTV2VideoFormat)9)
#define NTV2_FORMAT_1080p_2500 ((NTV2VideoFormat)10)
#define NTV2_FORMAT_1080p_2398 ((NTV2VideoFormat)11)
#define NTV2_FORMAT_1080p_2400 ((NTV2VideoFormat)12)
#define NTV2_FORMAT_1080p_5000_A ((NTV2VideoFormat)23)
#define NTV2_FORMAT_1080p_5994_A ((NTV2VideoFormat)24)
#define NTV2_FORMAT_1080p_6000_A ((NTV2VideoFormat)25)
#define NTV2_FORMAT_1080psf_2500_2 ((NTV2VideoFormat)28)
#define NTV2_FORMAT_1080psf_2997_2 ((NTV2VideoFormat)29)
#define NTV2_FORMAT_1080psf_3000_2 ((NTV2VideoFormat)30)

/* An ARGB pixel is the bytes blue, green, red, alpha in memory; an RGBA
 * pixel the bytes red, green, blue, alpha. */
#define NTV2_FBF_ARGB ((NTV2FrameBufferFormat)2)
#define NTV2_FBF_RGBA ((NTV2FrameBufferFormat)3)

#define NTV2_VANCMODE_OFF ((NTV2VANCMode)0)

#define NTV2_REGWRITE_SYNCTOFIELD ((NTV2RegisterWriteMode)0)
#define NTV2_REGWRITE_SYNCTOFRAME ((NTV2RegisterWriteMode)1)
#define NTV2_REGWRITE_IMMEDIATE ((NTV2RegisterWriteMode)2)

#define NTV2_MODE_DISPLAY ((NTV2Mode)0)
#define NTV2_FRAMEBUFFER_ORIENTATION_TOPDOWN ((NTV2VideoFrameBufferOrientation)0)

#define NTV2_FIELD0 ((NTV2FieldID)0)
#define NTV2_FIELD1 ((NTV2FieldID)1)

#define NTV2_STANDARD_1080 ((NTV2Standard)0)
#define NTV2_STANDARD_1080p ((NTV2Standard)4)
#define NTV2_STANDARD_INVALID ((NTV2Standard)16)

#define NTV2_REFERENCE_EXTERNAL ((NTV2ReferenceSource)0)
#define NTV2_REFERENCE_FREERUN ((NTV2ReferenceSource)3)

#define NTV2_OUTPUT_CROSSPOINT_INVALID ((NTV2OutputCrosspointID)0xFFu)
#define NTV2_INPUT_CROSSPOINT_INVALID ((NTV2InputCrosspointID)0xFFFFFFFFu)

/* ---- Card discovery, ownership and identity ---- */

/* Opens the index-th local device; null (nothing allocated) when there is none. */
CNTV2Card* CNTV2DeviceScanner_GetDeviceAtIndex(uint32_t index);
/* Closes the device and deletes the object; null does nothing. */
void delete_CNTV2Card(CNTV2Card* card);
bool CNTV2Card_IsDeviceReady(CNTV2Card* card);
/* Claims the card for (application code, process id); false while another
 * live process holds it. */
bool CNTV2Card_AcquireStreamForApplication(CNTV2Card* card, uint32_t app_code, int32_t pid);
bool CNTV2Card_ReleaseStreamForApplication(CNTV2Card* card, uint32_t app_code, int32_t pid);
NTV2DeviceID CNTV2Card_GetDeviceID(CNTV2Card* card);

/* ---- Channel and frame store configuration ---- */

bool CNTV2Card_SubscribeOutputVerticalEvent(CNTV2Card* card, NTV2Channel channel);
bool CNTV2Card_UnsubscribeOutputVerticalEvent(CNTV2Card* card, NTV2Channel channel);
bool CNTV2Card_SetRegisterWriteMode(CNTV2Card* card, NTV2Channel channel, NTV2RegisterWriteMode mode);
bool CNTV2Card_SetVideoFormat(CNTV2Card* card, NTV2VideoFormat format, bool is_retail,
                              bool keep_vanc, NTV2Channel channel);
bool CNTV2Card_SetFrameBufferFormat(CNTV2Card* card, NTV2Channel channel,
                                    NTV2FrameBufferFormat format);
bool CNTV2Card_SetMode(CNTV2Card* card, NTV2Channel channel, NTV2Mode mode);
bool CNTV2Card_SetFrameBufferOrientation(CNTV2Card* card, NTV2Channel channel,
                                         NTV2VideoFrameBufferOrientation orientation);
bool CNTV2Card_EnableChannel(CNTV2Card* card, NTV2Channel channel);
/* With NTV2_REGWRITE_SYNCTOFRAME the new frame goes out from the next frame boundary. */
bool CNTV2Card_SetOutputFrame(CNTV2Card* card, NTV2Channel channel, uint32_t frame);

/* ---- SDI outputs and routing ---- */

bool CNTV2Card_SetSDITransmitEnable(CNTV2Card* card, NTV2Channel channel, bool enable);
bool CNTV2Card_SetSDIOutputStandard(CNTV2Card* card, uint16_t output, NTV2Standard standard);
bool CNTV2Card_SetSDIOutLevelAtoLevelBConversion(CNTV2Card* card, uint16_t output, bool enable);
bool CNTV2Card_SetSDIOutRGBLevelAConversion(CNTV2Card* card, uint16_t output, bool enable);
bool CNTV2Card_HasCanConnectROM(CNTV2Card* card);
bool CNTV2Card_Connect(CNTV2Card* card, NTV2InputCrosspointID input, NTV2OutputCrosspointID output,
                       bool validate);
/* Pure look-ups; NTV2_*_CROSSPOINT_INVALID for a channel they do not cover. */
NTV2OutputCrosspointID CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(NTV2Channel channel,
                                                                            bool is_rgb,
                                                                            bool is_425);
NTV2InputCrosspointID CNTV2SignalRouter_GetCSCInputXptFromChannel(NTV2Channel channel,
                                                                  bool is_key_input);
NTV2OutputCrosspointID CNTV2SignalRouter_GetCSCOutputXptFromChannel(NTV2Channel channel,
                                                                    bool is_key, bool is_rgb);
NTV2InputCrosspointID CNTV2SignalRouter_GetSDIOutputInputXpt(NTV2Channel channel, bool is_ds2);
/* NTV2_STANDARD_INVALID for a format without a standard. */
NTV2Standard _GetNTV2StandardFromVideoFormat(NTV2VideoFormat format);

/* ---- Reference, DMA, field waits and LTC ---- */

bool CNTV2Card_SetReference(CNTV2Card* card, NTV2ReferenceSource source);
/* The current reference source; free run (NTV2_REFERENCE_FREERUN) when the
 * read fails, since the library then leaves its value unset. */
NTV2ReferenceSource CNTV2Card_GetReference(CNTV2Card* card);
bool CNTV2Card_DMABufferLock(CNTV2Card* card, uint32_t* buffer, uint64_t byte_count, bool map,
                             bool rdma);
bool CNTV2Card_DMABufferUnlock(CNTV2Card* card, uint32_t* buffer, uint64_t byte_count);
bool CNTV2Card_DMABufferUnlockAll(CNTV2Card* card);
/* Host to card into frame `frame`; byte_count is narrowed to 32 bits. Returns when done. */
bool CNTV2Card_DMAWriteFrame(CNTV2Card* card, uint32_t frame, const uint32_t* buffer,
                             uint64_t byte_count);
/* Blocks until the next start of output field `field` of `channel`; a wait
 * that fails returns false once the driver's wait has timed out. */
bool CNTV2Card_WaitForOutputFieldID(CNTV2Card* card, NTV2Channel channel, NTV2FieldID field);
bool CNTV2Card_SetLTCInputEnable(CNTV2Card* card, bool enable);
/* Whether the input sees a signal (false also when the query fails). input is
 * narrowed to 16 bits. */
bool CNTV2Card_LTCInputPresent(CNTV2Card* card, uint32_t input);
/* Fills *record (DBB, Low, High); input is narrowed to 16 bits. */
bool CNTV2Card_ReadAnalogLTCInput(CNTV2Card* card, RP188_STRUCT* record, uint32_t input);

/* ---- Feature queries by device model (no card needed) ---- */

uint16_t NTV2Device_GetNumVideoOutputs(NTV2DeviceID id);
uint16_t NTV2Device_GetNumFrameStores(NTV2DeviceID id);
bool NTV2Device_HasBiDirectionalSDI(NTV2DeviceID id);
bool NTV2Device_CanDoVideoFormat(NTV2DeviceID id, NTV2VideoFormat format);
bool NTV2Device_CanDoLTCInOnRefPort(NTV2DeviceID id);
uint16_t NTV2Device_GetNumLTCInputs(NTV2DeviceID id);

/* ---- Raster geometry ---- */

/* Owned by the caller; a format the library does not know gives a descriptor
 * whose sizes are 0. */
NTV2FormatDescriptor* new_NTV2FormatDescriptor3(NTV2VideoFormat format, NTV2FrameBufferFormat fbf,
                                                NTV2VANCMode vanc);
/* Null does nothing. */
void delete_NTV2FormatDescriptor(NTV2FormatDescriptor* descriptor);
uint32_t NTV2FormatDescriptor_GetTotalBytes(const NTV2FormatDescriptor* descriptor);
uint32_t NTV2FormatDescriptor_GetRasterWidth(const NTV2FormatDescriptor* descriptor);
uint32_t NTV2FormatDescriptor_GetFullRasterHeight(const NTV2FormatDescriptor* descriptor);
NTV2VideoFormat NTV2FormatDescriptor_GetVideoFormat(const NTV2FormatDescriptor* descriptor);

#ifdef __cplusplus
}
#endif

#endif /* MORVANE_WRAPPER_NTV2_ADAPTER_H */
