#include "text/text_renderer.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_COLOR_H
#include FT_MODULE_H
#include <hb-ft.h>
#include <hb.h>
#include <fmt/format.h>

#include "gpu/shader_types.hpp"
#include "log/fatal.hpp"
#include "text/embedded_fonts.hpp"
#include "text/emoji.hpp"
#include "text/ft_sys.hpp"
#include "text/colour_graph.hpp"
#include "text/colour_raster.hpp"
#include "text/text_layout.hpp"

namespace morvane {

namespace text {

void FtFaceDeleter::operator()(FT_FaceRec_* face) const {
  FT_Library library = face->glyph->library;
  if (FT_Done_Face(face) != 0) fatal("Failed to drop face");
  if (FT_Done_Library(library) != 0) fatal("Failed to drop library");
}

void HbFontDeleter::operator()(hb_font_t* font) const { hb_font_destroy(font); }

size_t GlyphKeyHash::operator()(const GlyphKey& k) const noexcept {
  // 64-bit mix of the four fields (splitmix finaliser).
  uint64_t h = k.font_index * 0x9E3779B97F4A7C15ull;
  h ^= k.requested_size + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= (static_cast<uint64_t>(k.glyph_id) << 32 | k.fitted_size) + 0x9E3779B97F4A7C15ull +
       (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

bool bitmap_fits_texture(const FT_Glyph_Metrics& metrics) {
  // Whole pixels touched, from the floor of the low edge to the ceiling of
  // the high one, as FreeType sizes the bitmap it renders.
  const auto pixels = [](int64_t low, int64_t extent) {
    const int64_t floor = low & ~int64_t{63};
    const int64_t ceil = (low + extent + 63) & ~int64_t{63};
    return (ceil - floor) / 64;
  };
  return pixels(metrics.horiBearingX, metrics.width) <= kMaxGlyphTextureSide &&
         pixels(metrics.horiBearingY - metrics.height, metrics.height) <= kMaxGlyphTextureSide;
}

}  // namespace text

namespace {

using text::FontEntry;

// FreeType errors in these places cannot be recovered from.
void check_freetype(std::string_view what, FT_Error error) {
  if (error != 0) fatal(fmt::format("{}: {}", what, text::ft_error_name(error)));
}
using text::GlyphKey;

// FreeType allocates with the process's own allocator. One record serves
// every library: it holds no state.
void* ft_alloc(FT_Memory, long size) { return std::malloc(static_cast<size_t>(size)); }
void ft_free(FT_Memory, void* block) { std::free(block); }
void* ft_realloc(FT_Memory, long, long new_size, void* block) {
  return std::realloc(block, static_cast<size_t>(new_size));
}
FT_MemoryRec_ g_ft_memory = {nullptr, ft_alloc, ft_free, ft_realloc};

// Position in the table (index = style + 4 * family, emoji last) of each
// embedded font in storage order.
constexpr size_t kTableIndexOfStored[text::kFontCount] = {0, 2, 1, 3, 4, 6, 5, 7, 8};

constexpr size_t kTexturedRectBytes = sizeof(shader::TexturedRect);
constexpr size_t kRectBytes = sizeof(shader::Rect);

// Sets the face's pixel sizes and brings HarfBuzz up to date, unless the face
// has them already: FreeType would run the font's hinting set-up again for
// nothing.
void set_pixel_sizes(FontEntry& font, uint32_t width, uint32_t height) {
  if (font.pixel_sizes == std::pair{width, height}) return;
  font.pixel_sizes.reset();  // unknown if FreeType fails half-way
  check_freetype("Failed to set pixel sizes",
                       FT_Set_Pixel_Sizes(font.face.get(), width, height));
  font.pixel_sizes = std::pair{width, height};
  hb_ft_font_changed(font.hb_font.get());
}

// A buffer holding the run's whole text, with guessed or stored properties.
hb_buffer_t* run_buffer(const text::TextRun& run, bool guess) {
  hb_buffer_t* buffer = hb_buffer_create();
  const int length = static_cast<int>(run.text.size());
  hb_buffer_add_utf8(buffer, run.text.data(), length, 0, length);
  if (guess) {
    hb_buffer_guess_segment_properties(buffer);
  } else {
    hb_buffer_set_segment_properties(buffer, &run.segment_properties);
  }
  return buffer;
}

struct Pen {
  float x = 0;
  float y = 0;
};

// What render_text knows while it draws one command.
struct DrawContext {
  const RenderText& command;
  gpu::RenderCommandEncoder& encoder;
  RenderState& state;
  uint32_t fitted_size;
  float vertical_stretch;
  shader::Color tint;
};

std::unique_ptr<gpu::Texture> make_texture(gpu::Device& device, uint64_t width, uint64_t height,
                                           gpu::PixelFormat format, const void* bytes,
                                           size_t bytes_per_row) {
  gpu::TextureDescriptor descriptor;
  descriptor.width = width;
  descriptor.height = height;
  descriptor.pixel_format = format;
  std::unique_ptr<gpu::Texture> texture = device.new_texture(descriptor);
  if (texture) {
    gpu::Region region;
    region.size = {width, height, 1};
    texture->replace_region(region, 0, bytes, bytes_per_row);
  }
  return texture;
}

// Writes `record` as record n of `buffer` and draws it with its own draw
// call: one glyph, one instance, six vertices.
template <typename Record>
void draw_record(gpu::RenderCommandEncoder& encoder, const gpu::RenderPipelineState& pipeline,
                 gpu::Buffer& buffer, uint64_t n, const Record& record, const gpu::Texture& texture) {
  const size_t offset = sizeof(Record) * n;
  std::memcpy(static_cast<uint8_t*>(buffer.contents()) + offset, &record, sizeof record);
  buffer.did_modify_range(offset, sizeof(Record));
  encoder.set_render_pipeline_state(pipeline);
  encoder.set_vertex_buffer(buffer, offset, 0);
  encoder.set_fragment_texture(texture, 0);
  encoder.draw_primitives(gpu::PrimitiveType::Triangle, 0, 6, 1);
}

}  // namespace

TextRenderer TextRenderer::create(gpu::Device& device) {
  FT_Library library = nullptr;
  check_freetype("Failed to create FreeType library", FT_New_Library(&g_ft_memory, &library));
  FT_Add_Default_Modules(library);

  TextRenderer renderer;
  renderer.fonts.resize(text::kFontCount);
  const auto& blocks = text::embedded_fonts();
  for (size_t stored = 0; stored < blocks.size(); ++stored) {
    FT_Face face = nullptr;
    const auto& block = blocks[stored];
    const FT_Error error =
        FT_New_Memory_Face(library, block.data.data(), static_cast<FT_Long>(block.data.size()), 0, &face);
    if (error != 0) {
      fatal(fmt::format("Failed to open font {}: {}", block.name, text::ft_error_name(error)));
    }
    check_freetype("Failed to reference FreeType library", FT_Reference_Library(library));
    FontEntry& entry = renderer.fonts[kTableIndexOfStored[stored]];
    entry.face.reset(face);
  }
  for (FontEntry& entry : renderer.fonts) {
    entry.hb_font.reset(hb_ft_font_create(entry.face.get(), nullptr));
  }

  renderer.mono_instance_buffer =
      device.new_buffer(text::kInstanceCapacity * kTexturedRectBytes, gpu::kResourceStorageModeManaged);
  renderer.colour_instance_buffer =
      device.new_buffer(text::kInstanceCapacity * kRectBytes, gpu::kResourceStorageModeManaged);
  if (!renderer.mono_instance_buffer || !renderer.colour_instance_buffer) {
    fatal("Failed to create glyph instance buffers");
  }

  if (FT_Done_Library(library) != 0) fatal("Failed to drop library");
  return renderer;
}

TextRenderer::TextRenderer(TextRenderer&& other) noexcept
    : fonts(std::move(other.fonts)),
      mono_glyph_cache(std::move(other.mono_glyph_cache)),
      mono_glyph_bearings(std::move(other.mono_glyph_bearings)),
      colour_glyph_cache(std::move(other.colour_glyph_cache)),
      mono_instance_buffer(std::move(other.mono_instance_buffer)),
      mono_instance_count(std::exchange(other.mono_instance_count, 0)),
      colour_instance_buffer(std::move(other.colour_instance_buffer)),
      colour_instance_count(std::exchange(other.colour_instance_count, 0)) {
  other.fonts.clear();
}

TextRenderer& TextRenderer::operator=(TextRenderer&& other) noexcept {
  if (this != &other) {
    drop();
    fonts = std::move(other.fonts);
    other.fonts.clear();
    mono_glyph_cache = std::move(other.mono_glyph_cache);
    mono_glyph_bearings = std::move(other.mono_glyph_bearings);
    colour_glyph_cache = std::move(other.colour_glyph_cache);
    mono_instance_buffer = std::move(other.mono_instance_buffer);
    mono_instance_count = std::exchange(other.mono_instance_count, 0);
    colour_instance_buffer = std::move(other.colour_instance_buffer);
    colour_instance_count = std::exchange(other.colour_instance_count, 0);
  }
  return *this;
}

TextRenderer::~TextRenderer() { drop(); }

void TextRenderer::drop() {
  // The order is part of the contract: fonts (each HarfBuzz font before its
  // face), then textures, then buffers.
  for (FontEntry& entry : fonts) {
    entry.hb_font.reset();
    entry.face.reset();
  }
  fonts.clear();
  for (auto& [key, texture] : mono_glyph_cache) texture.reset();
  mono_glyph_cache.clear();
  mono_glyph_bearings.clear();
  for (auto& [key, texture] : colour_glyph_cache) texture.reset();
  colour_glyph_cache.clear();
  mono_instance_buffer.reset();
  colour_instance_buffer.reset();
}

void TextRenderer::reset_instances() {
  mono_instance_count = 0;
  colour_instance_count = 0;
}

namespace {

// One glyph of a text run: cached coverage texture, tinted textured rect.
void draw_plain_glyph(TextRenderer& r, const DrawContext& ctx, size_t font_index, uint32_t glyph_id,
                      Pen pos) {
  FontEntry& font = r.fonts[font_index];
  FT_Face face = font.face.get();
  const GlyphKey key{font_index, ctx.command.size, glyph_id, ctx.fitted_size};
  auto it = r.mono_glyph_cache.find(key);
  if (it != r.mono_glyph_cache.end() && !it->second) return;  // refused before
  // A cached glyph is not loaded again: its bearings were kept with it.
  auto bearings = r.mono_glyph_bearings.find(key);
  text::GlyphBearings loaded;
  if (it == r.mono_glyph_cache.end() || bearings == r.mono_glyph_bearings.end()) {
    check_freetype("Failed to load glyph", FT_Load_Glyph(face, glyph_id, FT_LOAD_DEFAULT));
    loaded = {face->glyph->metrics.horiBearingX, face->glyph->metrics.horiBearingY};
    bearings = r.mono_glyph_bearings.end();
  }
  if (it == r.mono_glyph_cache.end()) {
    // Refused from the metrics, before FreeType renders a bitmap that no
    // texture could hold, and remembered (an entry without a texture), so
    // the glyph costs nothing more on later frames.
    if (!text::bitmap_fits_texture(face->glyph->metrics)) {
      r.mono_glyph_cache.emplace(key, nullptr);
      return;
    }
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    // Outline rendering always gives top-down rows; a bottom-up bitmap
    // (negative pitch) is not something this path can upload, so skip it.
    if (bitmap.pitch <= 0 || bitmap.rows == 0) return;
    const auto pitch = static_cast<uint64_t>(bitmap.pitch);
    std::unique_ptr<gpu::Texture> texture =
        make_texture(*ctx.state.device, pitch, bitmap.rows, gpu::PixelFormat::A8Unorm, bitmap.buffer, pitch);
    if (!texture) return;
    it = r.mono_glyph_cache.emplace(key, std::move(texture)).first;
  }
  if (bearings == r.mono_glyph_bearings.end()) {
    bearings = r.mono_glyph_bearings.insert_or_assign(key, loaded).first;
  }
  const gpu::Texture& texture = *it->second;

  const uint64_t n = r.mono_instance_count;
  if (n >= text::kInstanceCapacity) return;  // full for this pass: skip, never overrun
  shader::TexturedRect record;
  record.rect.x = pos.x + text::truncated_26_6(bearings->second.x);
  record.rect.y = pos.y - text::truncated_26_6(bearings->second.y);
  record.rect.w = static_cast<float>(texture.width());
  record.rect.h = static_cast<float>(texture.height());
  record.color = ctx.tint;
  draw_record(ctx.encoder, *ctx.state.textured_rect_pipeline, *r.mono_instance_buffer, n, record, texture);
  r.mono_instance_count = n + 1;
}

// One glyph of an emoji run: its COLRv1 paint graph rasterised once per key.
void draw_colour_glyph(TextRenderer& r, const DrawContext& ctx, uint32_t glyph_id, Pen pos) {
  FontEntry& font = r.fonts[text::kEmojiFontIndex];
  FT_Face face = font.face.get();
  check_freetype("Failed to load glyph", FT_Load_Glyph(face, glyph_id, FT_LOAD_COLOR));

  FT_ClipBox clip_box;
  if (FT_Get_Color_Glyph_ClipBox(face, glyph_id, &clip_box) == 0) return;
  const FT_Vector bottom_left = clip_box.bottom_left;

  const GlyphKey key{text::kEmojiFontIndex, ctx.command.size, glyph_id, ctx.fitted_size};
  auto it = r.colour_glyph_cache.find(key);
  if (it == r.colour_glyph_cache.end()) {
    const float width = text::from_26_6(clip_box.bottom_right.x) - text::from_26_6(clip_box.top_left.x);
    const float height = text::from_26_6(clip_box.top_left.y) - text::from_26_6(clip_box.bottom_right.y);
    const auto raster_w = text::saturate_cast<int32_t>(width);
    const auto raster_h = text::saturate_cast<int32_t>(height);
    // An empty or inverted clip box leaves nothing to draw, and a raster
    // larger than any texture can hold cannot be drawn either. Both are
    // known from the clip box alone: refused before the paint graph is
    // read, and remembered so later frames skip the glyph at once.
    if (raster_w <= 0 || raster_h <= 0 || raster_w > text::kMaxGlyphTextureSide ||
        raster_h > text::kMaxGlyphTextureSide) {
      r.colour_glyph_cache.emplace(key, nullptr);
      return;
    }
    FT_Palette_Data palette_data;
    if (FT_Palette_Data_Get(face, &palette_data) != 0) return;
    FT_Color* palette = nullptr;
    if (FT_Palette_Select(face, 0, &palette) != 0) return;
    FT_OpaquePaint root{nullptr, 1};
    if (FT_Get_Color_Glyph_Paint(face, glyph_id, FT_COLOR_INCLUDE_ROOT_TRANSFORM, &root) == 0) return;
    std::optional<text::RenderInstruction> tree = text::render_colour_graph_node(
        face, text::FtOpaquePaint::from_ft(root), std::span<const FT_Color>(palette, palette_data.num_palette_entries),
        palette_data.num_palette_entries, ctx.command.color);
    // A graph the converter cannot express cannot be drawn: skip the glyph.
    if (!tree) return;
    text::ColourRaster raster(raster_w, raster_h);
    text::Transform transform;
    transform.m31 = -text::from_26_6(bottom_left.x);
    transform.m32 = -text::from_26_6(bottom_left.y);
    text::render_instructions(std::move(*tree), transform, raster, width, height);
    std::unique_ptr<gpu::Texture> texture =
        make_texture(*ctx.state.device, static_cast<uint64_t>(raster_w), static_cast<uint64_t>(raster_h),
                     gpu::PixelFormat::BGRA8Unorm, raster.data(), 4 * static_cast<size_t>(raster_w));
    if (!texture) return;
    it = r.colour_glyph_cache.emplace(key, std::move(texture)).first;
  }
  if (!it->second) return;
  const gpu::Texture& texture = *it->second;

  const uint64_t n = r.colour_instance_count;
  if (n >= text::kInstanceCapacity) return;  // full for this pass: skip, never overrun
  // The clip box where the font puts it: left edge at the pen plus its
  // left side, top edge its top above the baseline, stretched with the
  // texture when the line is fitted. The rasters are premultiplied.
  shader::Rect record;
  record.x = pos.x + text::from_26_6(bottom_left.x);
  record.y = pos.y - ctx.vertical_stretch * text::from_26_6(clip_box.top_left.y);
  record.w = static_cast<float>(texture.width());
  record.h = ctx.vertical_stretch * static_cast<float>(texture.height());
  draw_record(ctx.encoder, *ctx.state.colour_glyph_pipeline, *r.colour_instance_buffer, n, record, texture);
  r.colour_instance_count = n + 1;
}

// The measuring pass at the faces' current size: the line's width, each run
// rounded up to whole pixels. Keeps each run's guessed segment properties
// for the drawing pass.
float measure_line(std::vector<text::TextRun>& runs, FontEntry& text_font, FontEntry& emoji_font) {
  float total = 0;
  for (text::TextRun& run : runs) {
    hb_font_t* font = (run.is_emoji ? emoji_font : text_font).hb_font.get();
    hb_buffer_t* buffer = run_buffer(run, true);
    hb_buffer_get_segment_properties(buffer, &run.segment_properties);
    hb_shape(font, buffer, nullptr, 0);
    unsigned int count = 0;
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    float width = 0;
    for (unsigned int i = 0; i < count; ++i) width += text::from_26_6(positions[i].x_advance);
    total += std::ceil(width);
    hb_buffer_destroy(buffer);
  }
  return total;
}

// How a line `total` pixels wide fits its box. A line squeezed or stretched
// to fit gets its faces set to the fitted size (the text face keeps the
// requested height).
text::Fit fit_line(const RenderText& command, float total, const text::Alignment& alignment,
                   FontEntry& text_font, FontEntry& emoji_font) {
  if (!alignment.rescale) return text::no_fit(command.size);
  const text::Fit fit = text::fit(command.max_width, total, command.size);
  if (fit.rescaled) {
    set_pixel_sizes(text_font, fit.fitted_size, static_cast<uint32_t>(command.size));
    set_pixel_sizes(emoji_font, 0, fit.fitted_size);
  }
  return fit;
}

// The drawing pass: every glyph of every run from `pen` on, the glyphs of a
// colour face by the colour path, the rest as plain glyphs.
void draw_line(TextRenderer& r, const DrawContext& ctx, const std::vector<text::TextRun>& runs,
               size_t text_index, Pen pen) {
  for (const text::TextRun& run : runs) {
    const size_t index = run.is_emoji ? text::kEmojiFontIndex : text_index;
    FontEntry& font = r.fonts[index];
    const bool colour = (font.face->face_flags & FT_FACE_FLAG_COLOR) != 0;
    hb_buffer_t* buffer = run_buffer(run, false);
    hb_shape(font.hb_font.get(), buffer, nullptr, 0);
    unsigned int count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned int i = 0; i < count; ++i) {
      const Pen pos{pen.x + text::from_26_6(positions[i].x_offset),
                    pen.y + text::from_26_6(positions[i].y_offset)};
      if (colour) {
        draw_colour_glyph(r, ctx, infos[i].codepoint, pos);
      } else {
        draw_plain_glyph(r, ctx, index, infos[i].codepoint, pos);
      }
      pen.x += text::from_26_6(positions[i].x_advance);
      pen.y += text::from_26_6(positions[i].y_advance);
    }
    hb_buffer_destroy(buffer);
  }
}

}  // namespace

void TextRenderer::render_text(const RenderText& command, gpu::RenderCommandEncoder& encoder,
                               RenderState& state) {
  std::vector<text::TextRun> runs;
  if (!command.text.empty()) runs = text::segment_text(command.text);

  const size_t text_index = text::font_index(command.family, command.style);
  FontEntry& text_font = fonts[text_index];
  FontEntry& emoji_font = fonts[text::kEmojiFontIndex];
  const auto size32 = static_cast<uint32_t>(command.size);

  set_pixel_sizes(text_font, 0, size32);
  set_pixel_sizes(emoji_font, 0, size32);
  const float total = measure_line(runs, text_font, emoji_font);
  const auto w = text::saturate_cast<int32_t>(total);
  const auto m = static_cast<int32_t>(static_cast<uint32_t>(command.max_width));
  const text::Alignment alignment = text::align(command.alignment, w, m);
  const text::Fit fit = fit_line(command, total, alignment, text_font, emoji_font);

  // FreeType narrows pixel sizes to 32 bits and caps them at 0xFFFF: a
  // larger size would draw at some other size, so its glyphs are skipped.
  if (command.size > text::kMaxPixelSize) return;

  // x + offset in 64-bit integers (wrapping rather than overflowing), then
  // through f64 to f32.
  const auto pen_x = static_cast<int64_t>(static_cast<uint64_t>(command.x) +
                                          static_cast<uint64_t>(static_cast<int64_t>(alignment.offset)));
  const Pen pen{static_cast<float>(static_cast<double>(pen_x)),
                static_cast<float>(static_cast<double>(command.y))};
  const DrawContext ctx{command,
                        encoder,
                        state,
                        fit.fitted_size,
                        fit.vertical_stretch,
                        {command.color.r / 255.0f, command.color.g / 255.0f, command.color.b / 255.0f,
                         command.color.a / 255.0f}};
  draw_line(*this, ctx, runs, text_index, pen);
}

}  // namespace morvane
