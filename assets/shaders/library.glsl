// The shader library: three pairs of functions that place a rectangle given in
// target pixels and colour it. Each draw is six vertices (two triangles) and
// reads one record at vertex buffer 0 and the viewport size (two u32, width
// then height) at vertex buffer 1. Records are read by byte offset:
//   Rect:         x 0, y 4, w 8, h 12 (f32)
//   ClearRect:    rect 0, color 16 (r, g, b, a f32), corner_radius 32 (f32),
//                 left_radius byte 36, right_radius byte 37
//   TexturedRect: rect 0, color 16
// This common part is shared by every function; each section after it is one
// function.

struct Rect {
  float x;
  float y;
  float w;
  float h;
};

Rect read_rect(int offset) {
  return Rect(vertex_buffer_0_f32(offset), vertex_buffer_0_f32(offset + 4),
              vertex_buffer_0_f32(offset + 8), vertex_buffer_0_f32(offset + 12));
}

vec4 read_colour(int offset) {
  return vec4(vertex_buffer_0_f32(offset), vertex_buffer_0_f32(offset + 4),
              vertex_buffer_0_f32(offset + 8), vertex_buffer_0_f32(offset + 12));
}

vec2 viewport_size() {
  return vec2(float(vertex_buffer_1_u32(0)), float(vertex_buffer_1_u32(4)));
}

// The rectangle's corner for this vertex, in clip space (+y at the top).
vec4 place_rect(Rect rect, int vid) {
  vec2 viewport = viewport_size();
  float left = rect.x / (viewport.x * 0.5) - 1.0;
  float right = left + rect.w / (viewport.x * 0.5);
  float top = 1.0 - rect.y / (viewport.y * 0.5);
  float bottom = top - rect.h / (viewport.y * 0.5);
  int corner = vid % 6;
  bool is_right = corner == 0 || corner == 2 || corner == 4;
  bool is_top = corner == 0 || corner == 1 || corner == 3;
  return vec4(is_right ? right : left, is_top ? top : bottom, 0.0, 1.0);
}

// First texture row at the top of the rectangle, the whole texture stretched over it.
vec2 corner_texture_coord(int vid) {
  int corner = vid % 6;
  bool is_right = corner == 0 || corner == 2 || corner == 4;
  bool is_top = corner == 0 || corner == 1 || corner == 3;
  return vec2(is_right ? 1.0 : 0.0, is_top ? 0.0 : 1.0);
}

#pragma morvane_function vertex vertex_rect
flat out vec4 colour;
flat out vec2 size;
flat out vec2 center;
flat out float corner_radius;
flat out uint left_radius;
flat out uint right_radius;

vec4 vertex_rect(int vid) {
  Rect rect = read_rect(0);
  colour = read_colour(16);
  size = vec2(rect.w, rect.h);
  center = vec2(rect.x + rect.w * 0.5, rect.y + rect.h * 0.5);
  corner_radius = vertex_buffer_0_f32(32);
  uint flags = vertex_buffer_0_u32(36);
  left_radius = flags & 0xffu;
  right_radius = (flags >> 8) & 0xffu;
  return place_rect(rect, vid);
}

#pragma morvane_function fragment fragment_rect
flat in vec4 colour;
flat in vec2 size;
flat in vec2 center;
flat in float corner_radius;
flat in uint left_radius;
flat in uint right_radius;

vec4 fragment_rect(vec2 p) {
  float r = corner_radius;
  // Radius 0 is the same for the whole quad: plain rectangles skip the
  // distance arithmetic altogether.
  if (!(r > 0.0)) {
    return colour;
  }
  bool rounded_half = (p.x < center.x && left_radius != 0u) || (p.x >= center.x && right_radius != 0u);
  if (!rounded_half) {
    return colour;
  }
  // Signed distance from the rounded outline, negative inside; alpha fades
  // over the last pixel inside it.
  vec2 q = abs(p - center) - size * 0.5 + vec2(r, r);
  float d = length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - r;
  float t = clamp(d + 1.0, 0.0, 1.0);
  return vec4(colour.rgb, colour.a * (1.0 - t * t * (3.0 - 2.0 * t)));
}

#pragma morvane_function vertex vertex_textured_rect
flat out vec4 colour;
out vec2 texture_coord;

vec4 vertex_textured_rect(int vid) {
  colour = read_colour(16);
  texture_coord = corner_texture_coord(vid);
  return place_rect(read_rect(0), vid);
}

#pragma morvane_function fragment fragment_textured_rect
flat in vec4 colour;
in vec2 texture_coord;

// A coverage (alpha-only) texture tinted with the record's colour.
vec4 fragment_textured_rect(vec2 p) {
  float coverage = sample_fragment_texture_0(texture_coord).a;
  return vec4(colour.rgb, colour.a * coverage);
}

#pragma morvane_function vertex vertex_color_textured_rect
out vec2 texture_coord;

vec4 vertex_color_textured_rect(int vid) {
  texture_coord = corner_texture_coord(vid);
  return place_rect(read_rect(0), vid);
}

#pragma morvane_function fragment fragment_color_textured_rect
in vec2 texture_coord;

vec4 fragment_color_textured_rect(vec2 p) {
  return sample_fragment_texture_0(texture_coord);
}
