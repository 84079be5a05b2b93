// Per-draw records read by the shader functions, byte for byte. Pixels of the
// render target, origin top-left, y downwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::shader {

struct Rect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};
static_assert(sizeof(Rect) == 16);

// Straight alpha, each channel 0 to 1.
struct Color {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;
};
static_assert(sizeof(Color) == 16);

// One rectangle of the rect pipeline.
struct ClearRect {
  Rect rect;
  Color color;
  float corner_radius = 0;  // pixels; 0 for a plain rectangle
  uint8_t left_radius = 0;  // 0 or 1: round the left half
  uint8_t right_radius = 0; // 0 or 1: round the right half
  uint8_t padding[2] = {0, 0};
};
static_assert(sizeof(ClearRect) == 40);
static_assert(offsetof(ClearRect, color) == 16);
static_assert(offsetof(ClearRect, corner_radius) == 32);
static_assert(offsetof(ClearRect, left_radius) == 36);
static_assert(offsetof(ClearRect, right_radius) == 37);

// One glyph of the textured rect pipeline: a coverage texture tinted by color.
struct TexturedRect {
  Rect rect;
  Color color;
};
static_assert(sizeof(TexturedRect) == 32);

}  // namespace morvane::shader
