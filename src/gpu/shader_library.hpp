// The compiled shader library embedded in the executable.
#pragma once

#include <cstdint>
#include <span>

namespace morvane::gpu {

// Static bytes for Device::new_library_with_data; never freed.
std::span<const uint8_t> embedded_shader_library();

}  // namespace morvane::gpu
