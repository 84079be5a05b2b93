// The shared body of the decoder fuzz targets: decode messages of type T one
// after another from the input until it is used up or a decode fails, and
// abort when a decoded message does not encode back to exactly the bytes it
// was decoded from, or those bytes decode to a different message.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "morvane/protocol/io.hpp"
#include "morvane/protocol/wire.hpp"

namespace morvane::fuzz {

[[noreturn]] inline void mismatch(const char* what, size_t offset, size_t length) {
  std::fprintf(stderr, "round trip: %s for the message at bytes %zu..%zu\n", what, offset, offset + length);
  std::abort();
}

// `visit` sees every decoded message.
template <class T, class Visit>
void decode_round_trip(const uint8_t* data, size_t size, Visit&& visit) {
  const std::span<const uint8_t> input(data, size);
  SpanSource source(input);
  size_t offset = 0;
  while (source.remaining() > 0) {
    DecodeResult<T> decoded = decode<T>(source);
    if (!decoded) {
      // The message text is what the server would log; build it too.
      const std::string text = decoded.error().to_string();
      if (text.empty()) mismatch("empty decode error text", offset, 0);
      return;
    }
    const size_t end = size - source.remaining();
    const std::span<const uint8_t> consumed = input.subspan(offset, end - offset);
    const std::vector<uint8_t> encoded = encode_to_bytes(*decoded);
    if (!std::equal(encoded.begin(), encoded.end(), consumed.begin(), consumed.end())) {
      mismatch("re-encoded bytes differ", offset, consumed.size());
    }
    DecodeResult<T> again = decode_from_bytes<T>(encoded);
    if (!again || !(*again == *decoded)) mismatch("re-decoded message differs", offset, consumed.size());
    visit(*decoded);
    offset = end;
  }
}

}  // namespace morvane::fuzz
