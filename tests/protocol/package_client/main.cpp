/*
 * Encodes an Exit command, decodes it again and prints the name of an error, using nothing but the
 * protocol headers.
 */
#include <cstdio>

#include <morvane/protocol/debug.hpp>
#include <morvane/protocol/wire.hpp>

int main() {
  const auto bytes = morvane::encode_to_bytes(morvane::ControlCommand{morvane::Exit{}});
  const auto decoded = morvane::decode_from_bytes<morvane::ControlCommand>(bytes);
  std::printf("%s\n", fmt::format("{}", morvane::Error::DeviceBusy).c_str());
  // Exit has no fields, so its index is the whole message: 4 bytes.
  return bytes.size() == 4 && decoded.ok() ? 0 : 1;
}
