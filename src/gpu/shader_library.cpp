/*
 * Presents the bytes between two external symbols as a span without copying; the end is exclusive.
 */
#include "gpu/shader_library.hpp"

extern "C" const uint8_t morvane_shader_library_start[];
extern "C" const uint8_t morvane_shader_library_end[];

namespace morvane::gpu {

std::span<const uint8_t> embedded_shader_library() {
  return {morvane_shader_library_start, morvane_shader_library_end};
}

}  // namespace morvane::gpu
