#include "draw/render_pass.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <variant>

#include "gpu/shader_types.hpp"
#include "log/log.hpp"

namespace morvane::draw {
namespace {

constexpr size_t kRectRecordSize = sizeof(shader::ClearRect);
constexpr size_t kBitmapRecordSize = sizeof(shader::Rect);
constexpr size_t kTriangleVertices = 6;

shader::Color to_shader_colour(Color c) {
  return {static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f,
          static_cast<float>(c.b) / 255.0f, static_cast<float>(c.a) / 255.0f};
}

// Edges further than this (plus the corner radius) outside the target are
// moved in to that distance. Shapes within it keep their geometry as sent.
constexpr int64_t kEdgeMargin = 65'536;

// Wide enough for x + width of any command, exactly.
__extension__ typedef __int128 Wide;

// One axis of a shape, [low, high) in exact integers.
struct Span {
  Wide low;
  Wide high;
};

// Moves each edge lying more than `margin` outside [0, extent] to that
// distance. What a pixel inside the target shows depends on an edge only
// through its pixel's distance beyond the nearer edge; once that is below
// -margin (margin > radius + 1) the pixel is a full pixel inside and away
// from any corner either way, so nothing visible changes.
Span clamp_span(Span s, Wide extent, Wide margin) {
  return {std::max(s.low, -margin), std::min(s.high, extent + margin)};
}

// The record of a rectangle, plain or rounded (`left` and `right` round the
// halves either side of its centre), made from the exact integer geometry so
// that far-off edges neither lose nor shift what the target shows: f32 holds
// every coordinate up to the margin exactly, and none beyond 2^24.
shader::ClearRect clear_rect(int64_t x, int64_t y, uint64_t width, uint64_t height, Color colour,
                             uint64_t radius, bool left, bool right, uint64_t target_width,
                             uint64_t target_height) {
  const Wide w = target_width;
  const Wide h = target_height;
  Span sx{x, Wide{x} + width};
  Span sy{y, Wide{y} + height};
  const bool rounded = radius > 0 && (left || right);
  const Wide margin = (rounded ? Wide{radius} : Wide{0}) + kEdgeMargin;
  if (sx.high <= 0 || sx.low >= w || sy.high <= 0 || sy.low >= h) {
    sx = sy = {0, 0};  // nothing of it on the target: an empty quad
  } else if (sx.low >= -margin && sx.high <= w + margin) {
    sy = clamp_span(sy, h, margin);
  } else {
    sy = clamp_span(sy, h, margin);
    // Which half a pixel lies in decides whether it is rounded; when only
    // one half is, the centre must stay where it is for every pixel of the
    // target. Twice the centre against the pixel centres k + 0.5:
    const Wide centre2 = sx.low + sx.high;
    if (rounded && left != right && centre2 > 1 && centre2 <= 2 * w - 1) {
      // The centre lies on the target: keep it, and move both edges
      // symmetrically, each still beyond the margin.
      const Wide half2 = std::min(sx.high - sx.low, 2 * (w + margin));
      sx = {(centre2 - half2) / 2, (centre2 + half2) / 2};
      if ((centre2 - half2) % 2 != 0) {
        // A half-integer centre: widen by half a pixel on each side, in
        // whole pixels, which keeps the centre.
        sx = {(centre2 - half2 - 1) / 2, (centre2 + half2 + 1) / 2};
      }
    } else {
      if (rounded && left != right) {
        // Every pixel of the target is in one half: rounded all over or not.
        const bool target_rounded = centre2 <= 1 ? right : left;
        left = right = target_rounded;
        if (!target_rounded) radius = 0;
      }
      sx = clamp_span(sx, w, margin);
    }
  }
  shader::ClearRect record;
  // Integer to float conversions round to the nearest float.
  record.rect = {static_cast<float>(sx.low), static_cast<float>(sy.low), static_cast<float>(sx.high - sx.low),
                 static_cast<float>(sy.high - sy.low)};
  record.color = to_shader_colour(colour);
  record.corner_radius = static_cast<float>(radius);
  record.left_radius = left ? 1 : 0;
  record.right_radius = right ? 1 : 0;
  return record;
}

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

  void operator()(const Clear& c) {
    draw_rect(clear_rect(0, 0, width_, height_, c.color, 0, false, false, width_, height_));
  }
  void operator()(const Rect& c) {
    draw_rect(clear_rect(c.x, c.y, c.width, c.height, c.color, 0, false, false, width_, height_));
  }
  void operator()(const RoundedRect& c) {
    draw_rect(clear_rect(c.x, c.y, c.width, c.height, c.color, c.r, true, true, width_, height_));
  }
  void operator()(const RoundedRectLeft& c) {
    draw_rect(clear_rect(c.x, c.y, c.width, c.height, c.color, c.r, true, false, width_, height_));
  }
  void operator()(const RoundedRectRight& c) {
    draw_rect(clear_rect(c.x, c.y, c.width, c.height, c.color, c.r, false, true, width_, height_));
  }
  void operator()(const Text& c) { text_renderer_.render_text(c.text, encoder_, state_); }
  void operator()(const Bitmap& c) {
    auto it = bitmap_textures_.find(c.bitmap);
    if (it == bitmap_textures_.end() || !it->second) {
      return;
    }
    // Skipped, not wrapped: a wrapped record could overwrite one that an
    // earlier draw of this pass still has to read.
    if (bitmap_index_ >= kMaxBitmapRecords) {
      return;
    }
    const gpu::Texture& texture = *it->second;
    const shader::Rect record{static_cast<float>(c.x), static_cast<float>(c.y),
                              static_cast<float>(texture.width()),
                              static_cast<float>(texture.height())};
    draw_record(*state_.bitmap_instance_buffer, bitmap_index_ * kBitmapRecordSize, &record,
                kBitmapRecordSize, *state_.color_textured_rect_pipeline, &texture);
    ++bitmap_index_;
  }

 private:
  void draw_rect(const shader::ClearRect& record) {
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
    encoder_.set_vertex_buffer(buffer, offset, 0);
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
  text_renderer.reset_instances();
  PassRecorder recorder(state, text_renderer, encoder, width, height, bitmap_textures);
  for (const RenderCommand& command : commands) {
    std::visit(recorder, command);
  }
}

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
    texture = device.new_texture(gpu::TextureDescriptor{0, 0, gpu::PixelFormat::RGBA8Unorm});
    return texture;
  }
  // The length was checked on arrival; checked again so that no upload ever
  // reads past the data.
  if (bitmap.width > 0 && bitmap.height > 0 &&
      bitmap.data.size() / 4 / bitmap.width >= bitmap.height) {
    texture->replace_region(gpu::Region{gpu::Origin{0, 0, 0}, gpu::Size{bitmap.width, bitmap.height, 1}},
                            0, bitmap.data.data(), bitmap.width * 4);
  }
  return texture;
}

}  // namespace morvane::draw
