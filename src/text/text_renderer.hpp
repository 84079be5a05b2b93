// One drawing thread's text state: the nine embedded fonts, glyph texture
// caches and glyph instance buffers. Built, used and dropped on one thread:
// the one whose GPU device it was made with. Nothing in it is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <unordered_map>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "morvane/protocol/types.hpp"

struct FT_FaceRec_;
struct FT_Glyph_Metrics_;
struct hb_font_t;

namespace morvane {

namespace text {

struct FtFaceDeleter {
  // FT_Done_Face, then the face's library reference; ends the process with
  // "Failed to drop face" / "Failed to drop library" when FreeType refuses.
  void operator()(FT_FaceRec_* face) const;
};
struct HbFontDeleter {
  void operator()(hb_font_t* font) const;
};

// One font of the table: a FreeType face on an embedded block (the face holds
// one reference to the renderer's FreeType library; its glyph slot is where
// every glyph of the face is loaded) and a HarfBuzz font over that face.
// After any size change of `face`, hb_ft_font_changed(hb_font) must follow.
struct FontEntry {
  std::unique_ptr<FT_FaceRec_, FtFaceDeleter> face;
  std::unique_ptr<hb_font_t, HbFontDeleter> hb_font;
  // The pixel sizes last given to `face` (width, height); none before the
  // first. Setting the same sizes again changes nothing, so it is skipped.
  std::optional<std::pair<uint32_t, uint32_t>> pixel_sizes;
};

// Key of both glyph caches.
struct GlyphKey {
  uint64_t font_index = 0;      // into TextRenderer::fonts
  uint64_t requested_size = 0;  // RenderText::size
  uint32_t glyph_id = 0;        // glyph index in that face, as shaped
  uint32_t fitted_size = 0;     // horizontal pixel size the face had when rendered
  friend bool operator==(const GlyphKey&, const GlyphKey&) = default;
};

struct GlyphKeyHash {
  size_t operator()(const GlyphKey& k) const noexcept;
};

using GlyphCache = std::unordered_map<GlyphKey, std::unique_ptr<gpu::Texture>, GlyphKeyHash>;

// A plain glyph's horizontal bearings (26.6) as FreeType gave them when its
// texture was cached: the same key always loads the same metrics, so a
// cached glyph is drawn without loading it again.
struct GlyphBearings {
  long x = 0;
  long y = 0;
};
using GlyphBearingCache = std::unordered_map<GlyphKey, GlyphBearings, GlyphKeyHash>;

// Table order: index = style + 4 * family for text, 8 for emoji.
inline constexpr size_t kFontCount = 9;
inline constexpr size_t kEmojiFontIndex = 8;
inline size_t font_index(FontFamily family, FontStyle style) {
  return static_cast<size_t>(style) + 4 * static_cast<size_t>(family);
}

// Glyph records each instance buffer holds per render pass. Glyphs past this
// many of a kind in one pass are skipped (pen still advancing), never written
// past the buffer.
inline constexpr size_t kInstanceCapacity = 1000;

// The widest and tallest glyph texture made, plain or colour; a glyph whose
// bitmap or raster would be larger is skipped. Over twice the height of any
// raster the server draws, and it bounds what one text command can cost:
// every layer of a colour glyph is a CPU surface of the raster's size, and a
// plain glyph of 16,384 px is a quarter-gigabyte bitmap, either of which
// would hold the render thread for seconds.
inline constexpr int32_t kMaxGlyphTextureSide = 4096;

// The largest pixel size FreeType takes as it is. Text at a larger size
// measures and aligns, but none of its glyphs is drawn.
inline constexpr uint64_t kMaxPixelSize = 0xFFFF;

// Whether the coverage bitmap of a loaded outline glyph, from its metrics
// (26.6), stays within kMaxGlyphTextureSide on both sides: the bitmap spans
// the whole pixels its bearings and size touch.
bool bitmap_fits_texture(const FT_Glyph_Metrics_& metrics);

}  // namespace text

class TextRenderer {
 public:
  // The nine fonts, and the instance buffers on the thread's device. Ends
  // the process on any FreeType failure (the message names the FreeType
  // error) or when the device cannot make an instance buffer.
  static TextRenderer create(gpu::Device& device);

  TextRenderer(TextRenderer&&) noexcept;
  TextRenderer& operator=(TextRenderer&&) noexcept;
  // Drops the fonts in table order (HarfBuzz font, face, library reference;
  // the last frees the library), then the mono and colour glyph textures,
  // then the mono and colour instance buffers.
  ~TextRenderer();

  // Both glyph instance counters to 0; once before each pass's first command.
  void reset_instances();

  // Draws one text command into the open pass: segments it into emoji and
  // text runs, sizes and measures them, aligns and fits them into
  // `max_width`, and draws each glyph with its own draw call, caching glyph
  // textures on the device of `state`. Relies on the viewport size being bound
  // at vertex buffer index 1 and on reset_instances at the start of the pass.
  // The records it writes must stay untouched until the pass's command buffer
  // has completed. A FreeType error while sizing the faces or loading a glyph
  // ends the process; other glyph failures skip the glyph.
  void render_text(const RenderText& text, gpu::RenderCommandEncoder& encoder, RenderState& state);

  // In table order (see text::font_index).
  std::vector<text::FontEntry> fonts;
  // An entry without a texture is a glyph refused as too large, kept so that
  // later frames skip it at no cost.
  text::GlyphCache mono_glyph_cache;    // A8Unorm coverage textures
  text::GlyphBearingCache mono_glyph_bearings;  // of the glyphs in mono_glyph_cache
  text::GlyphCache colour_glyph_cache;  // BGRA8Unorm premultiplied colour rasters
  std::unique_ptr<gpu::Buffer> mono_instance_buffer;  // 1000 TexturedRect of 32 bytes
  uint64_t mono_instance_count = 0;  // records written since the last reset
  std::unique_ptr<gpu::Buffer> colour_instance_buffer;  // 1000 Rect of 16 bytes
  uint64_t colour_instance_count = 0;

 private:
  TextRenderer() = default;
  void drop();
};

}  // namespace morvane
