// Draws an instruction tree (colour_graph.hpp) into a premultiplied colour
// raster with cairo. Threading: the caller's thread; the raster is not shared.
#pragma once

#include <cstdint>
#include <memory>

#include "text/colour_graph.hpp"

struct _cairo_surface;

namespace morvane::text {

// A premultiplied ARGB32 raster: one 32-bit pixel per position with alpha in
// bits 24-31, red 16-23, green 8-15, blue 0-7, so the bytes in memory are
// blue, green, red, alpha (a BGRA8 texture's layout); rows top to bottom,
// `stride` bytes apart (always 4 x width). All pixels start transparent.
class ColourRaster {
 public:
  // Width and height below 0 are taken as 0. Ends the process if the pixel
  // buffer cannot be made.
  ColourRaster(int32_t width, int32_t height);
  ColourRaster(ColourRaster&&) noexcept;
  ColourRaster& operator=(ColourRaster&&) noexcept;
  ~ColourRaster();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t stride() const { return stride_; }
  // The finished pixels, stride x height bytes; valid while the raster lives.
  const uint8_t* data() const;
  // The pixel at (x, y) as 0xAARRGGBB; for tests.
  uint32_t pixel(int32_t x, int32_t y) const;

  _cairo_surface* surface() const { return surface_.get(); }

 private:
  struct SurfaceDeleter {
    void operator()(_cairo_surface* surface) const;
  };
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stride_ = 0;
  std::unique_ptr<_cairo_surface, SurfaceDeleter> surface_;
};

// Draws `instruction` (taken over; every node is released once drawn) into
// `raster` with `transform` as the current transform. A point of the tree is
// placed at (x', height - y') where (x', y') is its transformed position, so
// y grows upwards in the tree and downwards in the raster. `width` and
// `height` are the fill rectangle (0, 0)-(width, height), not truncated.
// Every layer and clip pushed is popped before the call returns.
void render_instructions(RenderInstruction instruction, const Transform& transform, ColourRaster& raster,
                         float width, float height);

}  // namespace morvane::text
