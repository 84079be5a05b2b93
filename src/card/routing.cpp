/*
 * Puts a channel's colour-space converter output on an SDI output, and its key on a second one
 * when asked. The request is checked first; then connectors that can go both ways are turned to
 * transmit, each output is configured, and the crosspoints are connected last, fill before key.
 */
#include "card/routing.hpp"

#include "card/format.hpp"
#include "log/log.hpp"

namespace morvane::card {

namespace {

void step(const char* text) { LOG_INFO(log::kTargetRenderer, "{}", text); }

// Standard and both level conversions of one output; the key's texts differ.
bool configure_output(CNTV2Card* card, uint16_t output, NTV2Standard standard, bool key) {
  step(key ? "setting key SDI standard" : "setting SDI standard");
  if (!CNTV2Card_SetSDIOutputStandard(card, output, standard)) return false;
  step(key ? "setting key SDI Level A to Level B conversion"
           : "setting SDI Level A to Level B conversion");
  if (!CNTV2Card_SetSDIOutLevelAtoLevelBConversion(card, output, false)) return false;
  step(key ? "setting key SDI RGB Level A conversion" : "setting SDI RGB Level A conversion");
  return CNTV2Card_SetSDIOutRGBLevelAConversion(card, output, false);
}

// Converter output `is_key` of `channel` into the SDI output's input.
bool connect(CNTV2Card* card, uint32_t channel, uint16_t output, bool is_key) {
  step(is_key ? "getting CrossPoint for CSC key" : "getting CrossPoint for CSC");
  // Both signals come from the same converter: is_key picks its key output, otherwise its video
  // output, whose input configure_frame_store feeds from the frame buffer.
  const NTV2OutputCrosspointID from =
      CNTV2SignalRouter_GetCSCOutputXptFromChannel(channel, is_key, false);
  if (from == NTV2_OUTPUT_CROSSPOINT_INVALID) return false;
  step(is_key ? "getting CrossPoint for key SDI" : "getting CrossPoint for SDI");
  const NTV2InputCrosspointID to = CNTV2SignalRouter_GetSDIOutputInputXpt(output, false);
  if (to == NTV2_INPUT_CROSSPOINT_INVALID) return false;
  step("connecting CrossPoints");
  // Where the card carries a ROM of possible connections, Connect is asked to check against it and
  // refuses an impossible one; elsewhere it connects unchecked.
  const bool validate = CNTV2Card_HasCanConnectROM(card);
  return CNTV2Card_Connect(card, to, from, validate);
}

}  // namespace

Result<void, Error> route_output(const SharedCard& shared, VideoFormat format,
                                 const RouteOutput& route) {
  const NTV2Standard standard = _GetNTV2StandardFromVideoFormat(ntv2_format(format));
  // Tested before the outputs, so a request with both a bad format and a bad output gets
  // ConfigurationError.
  if (standard == NTV2_STANDARD_INVALID) return failure(Error::ConfigurationError);
  const NTV2DeviceID device = shared.device_id;
  // Outputs count from 0: on a card with 4 of them, 3 passes and 4 is refused.
  if (route.sdi_output >= NTV2Device_GetNumVideoOutputs(device)) {
    return failure(Error::InvalidOutput);
  }
  if (route.key_output && *route.key_output >= NTV2Device_GetNumVideoOutputs(device)) {
    return failure(Error::InvalidOutput);
  }

  CNTV2Card* card = shared.card->card();
  const Result<void, Error> failed = failure(Error::ConfigurationError);
  step("checking if device has BiDi SDI");
  // A connector that works both ways may be set as an input, so it has to be switched to transmit
  // before a signal can leave it.
  if (NTV2Device_HasBiDirectionalSDI(device)) {
    step("setting output SDI direction");
    if (!CNTV2Card_SetSDITransmitEnable(card, route.sdi_output, true)) return failed;
    if (route.key_output) {
      step("setting key SDI direction");
      if (!CNTV2Card_SetSDITransmitEnable(card, *route.key_output, true)) return failed;
    }
  }
  if (!configure_output(card, route.sdi_output, standard, false)) return failed;
  if (route.key_output && !configure_output(card, *route.key_output, standard, true)) {
    return failed;
  }
  if (!connect(card, route.channel, route.sdi_output, false)) return failed;
  if (route.key_output && !connect(card, route.channel, *route.key_output, true)) return failed;
  return {};
}

}  // namespace morvane::card
