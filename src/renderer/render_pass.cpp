/*
 * Turns one pass's list of render commands into GPU draws. render_pass walks the list in order and
 * PassRecorder handles each command: shapes and bitmaps each become one small record in an
 * instance buffer plus one draw that reads it, while text goes to the TextRenderer on the same
 * encoder. Slots in the two instance buffers are handed out by counters that live as long as the
 * recorder, so records of one pass do not overlap. The remaining functions fill a viewport size
 * buffer and make the texture that a bitmap command later looks up.
 */
#include "renderer/render_pass.hpp"

#include <cstring>
#include <type_traits>
#include <variant>

#include "gpu/shader_types.hpp"
#include "log/log.hpp"

namespace morvane::renderer {
namespace {

// The record sizes are also the slot strides: record n starts at byte n times the size, so each
// instance buffer must hold its record limit times this many bytes.
constexpr size_t kRectRecordSize = sizeof(shader::ClearRect);
constexpr size_t kBitmapRecordSize = sizeof(shader::Rect);
// Two triangles of three vertices cover one rectangle.
constexpr size_t kTriangleVertices = 6;

// Maps 0..255 onto 0..1, so 255 becomes 1.0 and 51 becomes 0.2. The colour parts are not
// multiplied by alpha here.
shader::Color to_shader_color(Color c) {
  return {static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f,
          static_cast<float>(c.b) / 255.0f, static_cast<float>(c.a) / 255.0f};
}

// Integer to float conversions round to the nearest float.
shader::ClearRect clear_rect(int64_t x, int64_t y, uint64_t width, uint64_t height, Color color,
                             uint64_t radius, bool left, bool right) {
  shader::ClearRect record;
  // Floats hold integers exactly up to 16,777,216; 16,777,217 already becomes 16,777,216.
  record.rect = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
                 static_cast<float>(height)};
  record.color = to_shader_color(color);
  record.corner_radius = static_cast<float>(radius);
  // One radius serves both sides and the flags choose where it applies; square rectangles pass
  // radius 0 with both flags off.
  record.left_radius = left ? 1 : 0;
  record.right_radius = right ? 1 : 0;
  return record;
}

// Visitor over the commands of a single pass. It keeps references only, so whatever it is built
// from must outlive it. A new recorder starts both counters at slot 0 and so writes over the
// records of an earlier pass that used the same RenderState.
class PassRecorder {
 public:
  PassRecorder(RenderState& state, TextRenderer& text_renderer, gpu::RenderCommandEncoder& encoder,
               uint64_t width, uint64_t height, const BitmapTextures& bitmap_textures)
      : state_(state),
        text_renderer_(text_renderer),
        encoder_(encoder),
        width_(width),
        height_(height),
        bitmap_textures_(bitmap_textures) {}

  // A clear is an ordinary rectangle over the whole width and height, drawn at its place in the
  // list, and it uses up a rectangle slot like the others.
  void operator()(const Clear& c) {
    draw_rect(clear_rect(0, 0, width_, height_, c.color, 0, false, false));
  }
  void operator()(const Rect& c) {
    draw_rect(clear_rect(c.x, c.y, c.width, c.height, c.color, 0, false, false));
  }
  void operator()(const RoundedRect& c) {
    draw_rect(clear_rect(c.x, c.y, c.width, c.height, c.color, c.r, true, true));
  }
  void operator()(const RoundedRectLeft& c) {
    draw_rect(clear_rect(c.x, c.y, c.width, c.height, c.color, c.r, true, false));
  }
  void operator()(const RoundedRectRight& c) {
    draw_rect(clear_rect(c.x, c.y, c.width, c.height, c.color, c.r, false, true));
  }
  void operator()(const Text& c) { text_renderer_.render_text(c.text, encoder_, state_); }
  void operator()(const Bitmap& c) {
    auto it = bitmap_textures_.find(c.bitmap);
    // An id without an entry, or with a null texture, draws nothing and takes no slot.
    if (it == bitmap_textures_.end() || !it->second) {
      return;
    }
    // Skipped, not wrapped: a wrapped record could overwrite one that an
    // earlier draw of this pass still has to read.
    if (bitmap_index_ >= kMaxBitmapRecords) {
      return;
    }
    // The command supplies the position only; the size comes from the texture, so a bitmap is
    // drawn at its own dimensions.
    const gpu::Texture& texture = *it->second;
    const shader::Rect record{static_cast<float>(c.x), static_cast<float>(c.y),
                              static_cast<float>(texture.width()),
                              static_cast<float>(texture.height())};
    draw_record(*state_.bitmap_instance_buffer, bitmap_index_ * kBitmapRecordSize, &record,
                kBitmapRecordSize, *state_.color_textured_rect_pipeline, &texture);
    // Counted only after a draw, so skipped bitmaps leave no gaps in the buffer.
    ++bitmap_index_;
  }

 private:
  void draw_rect(const shader::ClearRect& record) {
    // Clears and all rectangle kinds share this count. Once it reaches the limit, later ones in
    // the pass are dropped while text and bitmaps still go through.
    if (rect_index_ >= kMaxRectRecords) {
      return;  // see the bitmap case
    }
    draw_record(*state_.rect_instance_buffer, rect_index_ * kRectRecordSize, &record,
                kRectRecordSize, *state_.rect_pipeline, nullptr);
    ++rect_index_;
  }

  // Writes one record, reports its bytes and draws it; pipeline and vertex
  // buffer 0 are set for every draw since text draws in between change them.
  void draw_record(gpu::Buffer& buffer, size_t offset, const void* record, size_t size,
                   const gpu::RenderPipelineState& pipeline, const gpu::Texture* texture) {
    std::memcpy(static_cast<uint8_t*>(buffer.contents()) + offset, record, size);
    buffer.did_modify_range(offset, size);
    encoder_.set_render_pipeline_state(pipeline);
    // Binding at the record's own offset puts that record at the start of buffer 0, so one
    // instance per draw is enough. The third bitmap of a pass, for example, is bound at 2 *
    // kBitmapRecordSize.
    encoder_.set_vertex_buffer(buffer, offset, 0);
    // Rectangles pass null and leave the fragment texture slot as it was.
    if (texture != nullptr) {
      encoder_.set_fragment_texture(*texture, 0);
    }
    encoder_.draw_primitives(gpu::PrimitiveType::Triangle, 0, kTriangleVertices, 1);
  }

  RenderState& state_;
  TextRenderer& text_renderer_;
  gpu::RenderCommandEncoder& encoder_;
  uint64_t width_;
  uint64_t height_;
  const BitmapTextures& bitmap_textures_;
  size_t rect_index_ = 0;
  size_t bitmap_index_ = 0;
};

}  // namespace

void render_pass(RenderState& state, TextRenderer& text_renderer,
                 gpu::RenderCommandEncoder& encoder, const std::vector<RenderCommand>& commands,
                 uint64_t width, uint64_t height, const BitmapTextures& bitmap_textures) {
  // The TextRenderer outlives the pass, so its instances have to be reset before the first text
  // command, just as the recorder's counters start at 0.
  text_renderer.reset_instances();
  PassRecorder recorder(state, text_renderer, encoder, width, height, bitmap_textures);
  for (const RenderCommand& command : commands) {
    // The same recorder is visited each time, which is what carries the slot counters from one
    // command to the next.
    std::visit(recorder, command);
  }
}

// Writes width, then height, as 32-bit little-endian values whatever the host's byte order: 1920
// (0x780) becomes the bytes 80 07 00 00. The buffer must have room for at least 8 bytes.
void update_viewport_size_buffer(gpu::Buffer& buffer, uint32_t width, uint32_t height) {
  auto* bytes = static_cast<uint8_t*>(buffer.contents());
  const uint32_t size[2] = {width, height};
  for (size_t i = 0; i < 2; ++i) {
    for (size_t k = 0; k < 4; ++k) {
      bytes[i * 4 + k] = static_cast<uint8_t>(size[i] >> (8 * k));
    }
  }
  buffer.did_modify_range(0, 8);
}

std::unique_ptr<gpu::Texture> setup_texture(gpu::Device& device, const BitmapSetup& bitmap) {
  gpu::TextureDescriptor descriptor;
  descriptor.width = bitmap.width;
  descriptor.height = bitmap.height;
  descriptor.pixel_format = gpu::PixelFormat::RGBA8Unorm;
  std::unique_ptr<gpu::Texture> texture = device.new_texture(descriptor);
  if (!texture) {
    LOG_WARN(log::kTargetRenderer, "Unable to create a texture of {} x {} for bitmap {}",
             bitmap.width, bitmap.height, bitmap.num);
    // An empty texture takes the place of the one that could not be made. This second attempt is
    // not checked, so the result can be null, which the bitmap case of the recorder tolerates.
    texture = device.new_texture(gpu::TextureDescriptor{0, 0, gpu::PixelFormat::RGBA8Unorm});
    return texture;
  }
  // The length was checked on arrival; checked again so that no upload ever
  // reads past the data.
  if (bitmap.width > 0 && bitmap.height > 0 &&
      bitmap.data.size() / 4 / bitmap.width >= bitmap.height) {
    // The test above divides instead of multiplying, so huge dimensions cannot overflow it: a 2 x
    // 3 bitmap with 24 bytes gives 24 / 4 / 2 = 3 rows, just enough. With too little data the
    // texture is returned without an upload.
    texture->replace_region(gpu::Region{gpu::Origin{0, 0, 0}, gpu::Size{bitmap.width, bitmap.height, 1}},
                            0, bitmap.data.data(), bitmap.width * 4);
  }
  return texture;
}

}  // namespace morvane::renderer
