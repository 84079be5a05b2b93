/* Exits 0 when FreeType's COLRv1 calls answer for a font that has a COLRv1
 * graph (argv[1]); 1 when they don't (a FreeType built with them off). */
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_COLOR_H

int main(int argc, char** argv) {
  FT_Library library;
  FT_Face face;
  int found = 0;
  if (argc < 2 || FT_Init_FreeType(&library) != 0) return 2;
  if (FT_New_Face(library, argv[1], 0, &face) != 0) return 3;
  for (FT_Long g = 0; g < face->num_glyphs && !found; ++g) {
    FT_OpaquePaint paint = {NULL, 0};
    FT_COLR_Paint record;
    if (FT_Get_Color_Glyph_Paint(face, (FT_UInt)g, FT_COLOR_NO_ROOT_TRANSFORM, &paint) &&
        FT_Get_Paint(face, paint, &record)) {
      found = 1;
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return found ? 0 : 1;
}
