// The layer and drawables of the GL backend: a drawable is a texture of the
// layer's device; presenting reads its pixels back and hands them to the
// presenter. Textures of finished drawables are kept for the next ones, so a
// window redrawn every frame allocates nothing.
#include <cmath>
#include <limits>
#include <vector>

#include "gpu/gl/objects.hpp"

namespace morvane::gpu::gl {
namespace {

// Upper limit of idle textures; one returned beyond it is destroyed with its drawable.
constexpr size_t kKeptTextures = 3;

// Shared by the layer and its drawables, so a drawable that outlives its layer still has a place
// to return its texture to. The textures in idle have the current width and height: other sizes
// are not taken back, and a size change empties the list.
struct LayerCore {
  std::shared_ptr<Context> context;
  PixelFormat pixel_format = PixelFormat::BGRA8Unorm;
  uint32_t width = 0;
  uint32_t height = 0;
  std::function<void(const PresentedFrame&)> presenter;
  std::vector<std::unique_ptr<GlTexture>> idle;
  std::vector<uint8_t> pixels;
};

// Converting a double outside the range of uint32_t is undefined, so both ends are handled before
// the cast. 1279.9 gives 1279, 0.5 and -3 give 0, and 1e10 gives 4294967295.
uint32_t drawable_extent(double value) {
  if (!(value > 0)) {
    return 0;  // also NaN
  }
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

class GlDrawable final : public Drawable, public PresentTarget {
 public:
  GlDrawable(std::shared_ptr<LayerCore> core, std::unique_ptr<GlTexture> texture)
      : core_(std::move(core)), texture_(std::move(texture)) {}
  ~GlDrawable() override {
    // The layer may have been resized while this drawable was out: an 800x600 texture is dropped
    // once the layer is 1024x768.
    if (texture_->width() == core_->width && texture_->height() == core_->height &&
        core_->idle.size() < kKeptTextures) {
      core_->idle.push_back(std::move(texture_));
    }
  }
  Texture& texture() override { return *texture_; }
  GlTexture& present_texture() override { return *texture_; }

  void present() override {
    if (!core_->presenter) {
      return;
    }
    const size_t bytes_per_row = texture_->width() * 4;
    // A 1920x1080 target needs 7680 bytes a row and 8294400 in all. The next present writes to the
    // same buffer, so a presenter that needs the pixels after it returns must copy them.
    core_->pixels.resize(bytes_per_row * texture_->height());
    texture_->get_bytes(core_->pixels.data(), bytes_per_row,
                        Region{{0, 0, 0}, {texture_->width(), texture_->height(), 1}}, 0);
    core_->presenter(PresentedFrame{core_->pixels.data(), static_cast<uint32_t>(texture_->width()),
                                    static_cast<uint32_t>(texture_->height()), bytes_per_row});
  }

 private:
  std::shared_ptr<LayerCore> core_;
  std::unique_ptr<GlTexture> texture_;
};

class GlLayer final : public Layer {
 public:
  void set_device(Device& device) override {
    auto* gl_device = dynamic_cast<GlDevice*>(&device);
    // Kept textures belong to the former context. A device of another backend leaves the context
    // null, and next_drawable then returns nullptr.
    core_->idle.clear();
    core_->context = gl_device != nullptr ? gl_device->context() : nullptr;
  }
  // Drawables are BGRA8 whatever is asked: the only format the drawing
  // pipelines render to.
  void set_pixel_format(PixelFormat format) override { core_->pixel_format = format; }
  void set_presents_with_transaction(bool) override {}
  void set_drawable_size(double width, double height) override {
    const uint32_t w = drawable_extent(width);
    const uint32_t h = drawable_extent(height);
    if (w != core_->width || h != core_->height) {
      core_->idle.clear();
      core_->width = w;
      core_->height = h;
    }
  }
  std::unique_ptr<Drawable> next_drawable() override {
    if (!core_->context || core_->width == 0 || core_->height == 0 ||
        core_->width > static_cast<uint32_t>(core_->context->max_texture_size) ||
        core_->height > static_cast<uint32_t>(core_->context->max_texture_size)) {
      return nullptr;
    }
    std::unique_ptr<GlTexture> texture;
    if (!core_->idle.empty()) {
      // A reused texture is not cleared here, so it can still hold an earlier frame until it is
      // drawn over.
      texture = std::move(core_->idle.back());
      core_->idle.pop_back();
    } else {
      texture = std::make_unique<GlTexture>(
          core_->context, TextureDescriptor{core_->width, core_->height, PixelFormat::BGRA8Unorm});
      if (texture->id() == 0) {
        return nullptr;
      }
    }
    return std::make_unique<GlDrawable>(core_, std::move(texture));
  }
  void set_presenter(std::function<void(const PresentedFrame&)> presenter) override {
    core_->presenter = std::move(presenter);
  }

 private:
  std::shared_ptr<LayerCore> core_ = std::make_shared<LayerCore>();
};

}  // namespace
}  // namespace morvane::gpu::gl

namespace morvane::gpu {

// The new layer has no device and a size of 0x0, so next_drawable returns nullptr until both are
// set.
std::unique_ptr<Layer> new_layer() { return std::make_unique<gl::GlLayer>(); }

}  // namespace morvane::gpu
