// SPDX-License-Identifier: MIT
// The RGB canvas the spectrum picture is drawn on, and its text in DejaVu Sans rendered by
// FreeType.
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

// A loaded font face; the FreeType handles stay opaque here.
struct TextFont {
    void* library = nullptr;  // FT_Library
    void* face = nullptr;     // FT_Face
};

// Loads DejaVu Sans (fonts-dejavu-core; $KELVRA_FONT names another file). False, with the font
// left empty, when no font file loads: text then draws nothing.
bool text_font_open(TextFont* font);
void text_font_close(TextFont* font);

// Text of pixel height size_px, anti-aliased onto the image, its box's top-left corner at (x, y).
void draw_text(RgbImage* image, const TextFont& font, int x, int y, const std::string& text,
               Rgb color, int size_px);
// Width of the text's box in pixels (0 without a font).
int text_width(const TextFont& font, const std::string& text, int size_px);
