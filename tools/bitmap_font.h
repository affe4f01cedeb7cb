// A tiny 5x7 bitmap font for the labels of the spectrum picture, and the RGB canvas it draws on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
    uint8_t r, g, b;
};

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 3, rows top to bottom
};

void image_init(RgbImage* image, int width, int height, Rgb background);
// Pixels outside the image are ignored.
void image_set(RgbImage* image, int x, int y, Rgb color);
void image_fill_rect(RgbImage* image, int x, int y, int width, int height, Rgb color);

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = 6;  // one blank column between characters

// The 7 rows of a glyph, bit 4 the leftmost column; characters without a glyph give '?'.
const uint8_t* font_glyph(char c);
// Draws text with its top-left corner at (x, y), each font pixel scale x scale.
void draw_text(RgbImage* image, int x, int y, const std::string& text, Rgb color, int scale);
int text_width(const std::string& text, int scale);
