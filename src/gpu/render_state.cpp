/*
 * Builds the GPU objects a drawing thread needs before its first frame: a device, the shader
 * library, four render pipelines, a command queue and three managed buffers. RenderState::create
 * runs the steps in dependency order and ends the process through fatal when one fails. Each
 * pipeline goes through prepare_pipeline_state, which reports failure as text instead, so the
 * decision to stop stays with its caller. Error text from the device passes through valid_utf8
 * before it is formatted.
 */
#include "gpu/render_state.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gpu/shader_library.hpp"
#include "log/fatal.hpp"
#include "morvane/protocol/debug.hpp"

namespace morvane {
namespace {

constexpr size_t kViewportSizeBufferLength = 8;
constexpr size_t kRectInstanceBufferLength = 20'000;   // 500 ClearRect of 40 bytes
constexpr size_t kBitmapInstanceBufferLength = 8'000;  // 500 Rect of 16 bytes

// An error description as text: invalid UTF-8 becomes U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t length = 0;
    uint32_t min = 0;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
    }
    // The length test comes first in the loop condition below, so a sequence cut off by the end of
    // the text is refused without reading past it.
    bool ok = length != 0 && i + length <= s.size();
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    uint32_t cp = length == 0 ? 0 : b & (0x7F >> length);
    for (size_t k = 1; ok && k < length; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The bit pattern alone is not enough: C0 80 decodes to 0, below the two-byte minimum of 0x80,
    // and is refused as overlong. Surrogates and values past 0x10FFFF are refused too.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing one byte, not `length`, lets a valid character right after a broken lead byte
      // survive. C0 80 therefore becomes two replacement characters, and the result can outgrow
      // the reserved size.
      ++i;
    }
  }
  return out;
}

}  // namespace

// Looks up the vertex function first, so when both names are missing the error names that one. The
// functions are owned here and only borrowed by the descriptor, so they must outlive the call that
// makes the pipeline.
gpu::MakeResult<gpu::RenderPipelineState> prepare_pipeline_state(
    gpu::Device& device, gpu::Library& library, std::string_view vertex_name,
    std::string_view fragment_name, SourceColour source) {
  auto vertex_function = library.new_function_with_name(vertex_name);
  if (!vertex_function) {
    return failure(fmt::format("Function '{}' does not exist", vertex_name));
  }
  auto fragment_function = library.new_function_with_name(fragment_name);
  if (!fragment_function) {
    return failure(fmt::format("Function '{}' does not exist", fragment_name));
  }
  auto descriptor = std::make_unique<gpu::RenderPipelineDescriptor>();
  descriptor->set_vertex_function(vertex_function.get());
  descriptor->set_fragment_function(fragment_function.get());

  // This failure is returned only if the descriptor has no attachment 0; otherwise the device's
  // answer replaces it.
  gpu::MakeResult<gpu::RenderPipelineState> result = failure(std::string("No color attachment"));
  gpu::RenderPipelineColorAttachmentDescriptor* attachment = descriptor->color_attachment(0);
  if (attachment != nullptr) {
    attachment->pixel_format = gpu::PixelFormat::BGRA8Unorm;
    attachment->blending_enabled = true;
    attachment->rgb_blend_operation = gpu::BlendOperation::Add;
    attachment->alpha_blend_operation = gpu::BlendOperation::Add;
    // Over, with alpha as coverage: a fragment of alpha a over a stored alpha
    // A leaves a + A(1 - a), so an opaque area keys opaque whatever lies
    // under it. Colour multiplies by alpha only when it is not premultiplied
    // already.
    attachment->source_rgb_blend_factor =
        source == SourceColour::Premultiplied ? gpu::BlendFactor::One : gpu::BlendFactor::SourceAlpha;
    // One, not the source alpha, for either kind of source: 0.5 over a stored 0.5 gives 0.5 + 0.5
    // * 0.5 = 0.75, where multiplying by alpha again would give 0.5.
    attachment->source_alpha_blend_factor = gpu::BlendFactor::One;
    attachment->destination_rgb_blend_factor = gpu::BlendFactor::OneMinusSourceAlpha;
    attachment->destination_alpha_blend_factor = gpu::BlendFactor::OneMinusSourceAlpha;
    result = device.new_render_pipeline_state(*descriptor);
    if (!result) result = failure(valid_utf8(result.error()));
  }
  // The pipeline keeps what it needs of these.
  descriptor.reset();
  fragment_function.reset();
  vertex_function.reset();
  return result;
}

// The device's context is current on the calling thread, so everything returned here must be used
// and destroyed on that thread.
RenderState RenderState::create() {
  auto device = gpu::Device::create_system_default();
  if (!device) {
    fatal("Unable to get system default metal device");
  }
  auto made_library = device->new_library_with_data(gpu::embedded_shader_library());
  if (!made_library) {
    fatal(fmt::format("Unable to lead metal library: {}",
                      debug_string(valid_utf8(made_library.error()))));
  }
  std::unique_ptr<gpu::Library> library = std::move(made_library).value();
  // Captures the device and library pointers by reference, so it may be called only before they
  // are moved into the state below.
  auto pipeline = [&](std::string_view vertex_name, std::string_view fragment_name,
                      SourceColour source = SourceColour::Straight) {
    auto result = prepare_pipeline_state(*device, *library, vertex_name, fragment_name, source);
    if (!result) {
      fatal(fmt::format("Unable to prepare metal pipeline state: {}", debug_string(result.error())));
    }
    return std::move(result).value();
  };
  auto rect_pipeline = pipeline("vertex_rect", "fragment_rect");
  auto textured_rect_pipeline = pipeline("vertex_textured_rect", "fragment_textured_rect");
  auto color_textured_rect_pipeline =
      pipeline("vertex_color_textured_rect", "fragment_color_textured_rect");
  // Same shader functions as the pipeline above; only the source colour factor differs, because
  // this one takes colour already multiplied by alpha.
  auto colour_glyph_pipeline = pipeline("vertex_color_textured_rect", "fragment_color_textured_rect",
                                        SourceColour::Premultiplied);
  auto command_queue = device->new_command_queue();
  auto viewport_size_buffer =
      device->new_buffer(kViewportSizeBufferLength, gpu::kResourceStorageModeManaged);
  auto rect_instance_buffer =
      device->new_buffer(kRectInstanceBufferLength, gpu::kResourceStorageModeManaged);
  auto bitmap_instance_buffer =
      device->new_buffer(kBitmapInstanceBufferLength, gpu::kResourceStorageModeManaged);
  // These calls signal failure with a null pointer and no reason, so one check and one message
  // cover all four.
  if (!command_queue || !viewport_size_buffer || !rect_instance_buffer || !bitmap_instance_buffer) {
    fatal("Unable to create metal command queue or buffers");
  }
  RenderState state;
  state.device = std::move(device);
  state.library = std::move(library);
  state.viewport_size_buffer = std::move(viewport_size_buffer);
  state.rect_instance_buffer = std::move(rect_instance_buffer);
  state.bitmap_instance_buffer = std::move(bitmap_instance_buffer);
  state.command_queue = std::move(command_queue);
  state.rect_pipeline = std::move(rect_pipeline);
  state.textured_rect_pipeline = std::move(textured_rect_pipeline);
  state.color_textured_rect_pipeline = std::move(color_textured_rect_pipeline);
  state.colour_glyph_pipeline = std::move(colour_glyph_pipeline);
  return state;
}

}  // namespace morvane
