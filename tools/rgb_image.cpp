// SPDX-License-Identifier: MIT
#include "rgb_image.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>

namespace {

// Draws pixels, rectangles and FreeType text into an RGB buffer of three bytes per pixel, row by
// row from the top. image_init has to size the buffer before anything is drawn; drawing outside it
// is ignored pixel by pixel. text_font_open tries the file named by KELVRA_FONT and then these
// paths in order, and keeps the library and face in the TextFont until text_font_close. Drawing
// and measuring both get that face through face_of, which sets its size each time.
constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
};

FT_Face face_of(const TextFont& font, int size_px) {
    FT_Face face = static_cast<FT_Face>(font.face);
    // A width of 0 tells FreeType to use the height for both. The size stays on the shared face,
    // so it is set again for each text.
    if (face == nullptr || FT_Set_Pixel_Sizes(face, 0, FT_UInt(size_px)) != 0) return nullptr;
    return face;
}

void blend(RgbImage* image, int x, int y, Rgb color, int coverage) {
    if (x < 0 || y < 0 || x >= image->width || y >= image->height || coverage == 0) return;
    uint8_t* p = &image->pixels[(size_t(y) * image->width + x) * 3];
    // Mixes old and new by coverage from 0 to 255: red 255 over 0 at coverage 51 gives (0 * 204 +
    // 255 * 51) / 255 = 51.
    p[0] = uint8_t((p[0] * (255 - coverage) + color.r * coverage) / 255);
    p[1] = uint8_t((p[1] * (255 - coverage) + color.g * coverage) / 255);
    p[2] = uint8_t((p[2] * (255 - coverage) + color.b * coverage) / 255);
}

}  // namespace

void image_init(RgbImage* image, int width, int height, Rgb background) {
    image->width = width;
    image->height = height;
    // resize keeps the old bytes of an image used before, so the loop below paints every pixel.
    image->pixels.resize(size_t(width) * height * 3);
    for (size_t i = 0; i < image->pixels.size(); i += 3) {
        image->pixels[i] = background.r;
        image->pixels[i + 1] = background.g;
        image->pixels[i + 2] = background.b;
    }
}

void image_set(RgbImage* image, int x, int y, Rgb color) {
    if (x < 0 || y < 0 || x >= image->width || y >= image->height) return;
    uint8_t* p = &image->pixels[(size_t(y) * image->width + x) * 3];
    p[0] = color.r;
    p[1] = color.g;
    p[2] = color.b;
}

void image_fill_rect(RgbImage* image, int x, int y, int width, int height, Rgb color) {
    for (int j = y; j < y + height; ++j) {
        // image_set clips each pixel, so a rectangle may hang over the edge; a width or height of
        // zero or less draws nothing.
        for (int i = x; i < x + width; ++i)
            image_set(image, i, j, color);
    }
}

bool text_font_open(TextFont* font) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return false;
    const char* chosen = std::getenv("KELVRA_FONT");
    FT_Face face = nullptr;
    if (chosen != nullptr && chosen[0] != '\0') FT_New_Face(library, chosen, 0, &face);
    for (const char* path : kFontFiles) {
        // Opens a path only while no face is loaded, so a KELVRA_FONT file that fails to open
        // falls back to this list.
        if (face == nullptr) FT_New_Face(library, path, 0, &face);
    }
    if (face == nullptr) {
        FT_Done_FreeType(library);
        return false;
    }
    font->library = library;
    font->face = face;
    return true;
}

void text_font_close(TextFont* font) {
    // The face goes first, because FT_Done_FreeType also destroys the faces of its library and
    // would leave this pointer dangling.
    if (font->face != nullptr) FT_Done_Face(static_cast<FT_Face>(font->face));
    if (font->library != nullptr) FT_Done_FreeType(static_cast<FT_Library>(font->library));
    // With both pointers null a second close does nothing, and drawing or measuring with the
    // closed font does nothing either.
    font->face = nullptr;
    font->library = nullptr;
}

void draw_text(RgbImage* image, const TextFont& font, int x, int y, const std::string& text,
               Rgb color, int size_px) {
    FT_Face face = face_of(font, size_px);
    if (face == nullptr) return;
    // y is the top of the line, while glyphs are placed from the baseline. FreeType counts in 1/64
    // pixel, so an ascender of 832 moves it down 832 >> 6 = 13 pixels.
    const int baseline = y + int(face->size->metrics.ascender >> 6);
    int pen = x;
    for (const char c : text) {
        // Each byte is taken as one character code, and the cast keeps bytes above 127 from
        // turning negative. The load overwrites the face's one glyph slot, so the glyph is drawn
        // before the next one is loaded.
        if (FT_Load_Char(face, FT_ULong(static_cast<unsigned char>(c)), FT_LOAD_RENDER) != 0) {
            continue;
        }
        const FT_GlyphSlot glyph = face->glyph;
        const FT_Bitmap& bitmap = glyph->bitmap;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            for (unsigned col = 0; col < bitmap.width; ++col) {
                blend(image, pen + glyph->bitmap_left + int(col),
                      baseline - glyph->bitmap_top + int(row), color,
                      bitmap.buffer[row * unsigned(bitmap.pitch) + col]);
            }
        }
        // Moves on by the advance, not the bitmap width, so a space takes up room although it
        // draws nothing.
        pen += int(glyph->advance.x >> 6);
    }
}

int text_width(const TextFont& font, const std::string& text, int size_px) {
    FT_Face face = face_of(font, size_px);
    if (face == nullptr) return 0;
    int width = 0;
    for (const char c : text) {
        if (FT_Load_Char(face, FT_ULong(static_cast<unsigned char>(c)), FT_LOAD_DEFAULT) == 0) {
            // Cuts each advance to whole pixels before adding, as draw_text does, so the sum
            // matches where its pen ends.
            width += int(face->glyph->advance.x >> 6);
        }
    }
    return width;
}
