// SPDX-License-Identifier: MIT
#include "spectrum_picture.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host_files.h"

namespace {

// Draws a run's averaged spectrum and its waterfall into an RGB image and writes such an image as
// PNG. spectrum_picture_render picks the dB scale from the averaged bins and hands it to both
// panel drawers, which share the pixel layout below, the column-to-bin mapping and the frequency
// axis. The font is opened before the first text is measured and closed after the last.
// png_write_rgb is a separate step that only reads the finished pixels.
constexpr int kLeft = 84;
constexpr int kPlotWidth = 1024;
constexpr int kRight = 24;
constexpr int kSpectrumTop = 52;
constexpr int kPanelHeight = 320;
// The 44 pixels between the panels hold the upper panel's tick labels and its axis caption. With
// these numbers the waterfall starts at 416 and the whole picture is 1132 by 784.
constexpr int kWaterfallTop = kSpectrumTop + kPanelHeight + 44;
constexpr int kBottom = 48;

constexpr Rgb kBackground{16, 18, 24};
constexpr Rgb kPanel{0, 0, 0};
constexpr Rgb kGrid{48, 52, 64};
constexpr Rgb kAxisText{200, 204, 214};
constexpr Rgb kTrace{255, 214, 64};
constexpr Rgb kTraceFill{70, 60, 20};
constexpr Rgb kLoMark{90, 160, 255};

// A step of 1, 2 or 5 times a power of ten that cuts span into at most max_ticks pieces.
double nice_step(double span, int max_ticks) {
    // span must be above zero, since its logarithm is taken. For 2.4e6 in 10 pieces raw is 240000
    // and decade 100000; 1 and 2 are too small, so the step is 500000.
    const double raw = span / max_ticks;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * decade >= raw) return m * decade;
    }
    return 10.0 * decade;
}

constexpr int kSmallText = 12;  // pixel heights of the labels and the title
constexpr int kLargeText = 20;

std::string format_number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    // A value that rounds to zero from below prints as "-0": it is zero.
    std::string out = text;
    // The search finds nothing only when the text is made of minus, zeros and point, so "-0.00"
    // loses its sign and "-0.01" keeps it.
    if (out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    return out;
}

// The LO in the axis's unit with the decimals it needs (at most 6 below the unit).
std::string format_frequency(double hz, double unit_hz) {
    std::string text = format_number(hz / unit_hz, unit_hz >= 1e6 ? 6 : unit_hz >= 1e3 ? 3 : 0);
    // Zeros are stripped only behind a decimal point: "433.920000" becomes "433.92" and
    // "100.000000" becomes "100", while a plain "100" in Hz must keep its zeros.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

double unit_of(const std::string& unit) {
    return unit == "MHz" ? 1e6 : unit == "kHz" ? 1e3 : 1.0;
}

Rgb waterfall_color(double t) {
    // Black, blue, cyan, yellow, white: weak signals stay dark, strong ones stand out.
    static const Rgb stops[] = {
        {0, 0, 0}, {20, 30, 160}, {0, 190, 230}, {250, 230, 30}, {255, 255, 255}};
    // The four gaps between the five stops each take a quarter of the range. At 0.375 the scaled
    // value is 1.5, halfway from stop 1 to stop 2, which gives {10, 110, 195}.
    t = std::clamp(t, 0.0, 1.0) * 4.0;
    // At full scale the scaled value is 4; holding i at 3 with f at 1 yields the last stop and
    // keeps i + 1 inside the table.
    const int i = std::min(3, int(t));
    const double f = t - i;
    auto mix = [f](uint8_t a, uint8_t b) { return uint8_t(std::lround(a + (b - a) * f)); };
    return {mix(stops[i].r, stops[i + 1].r), mix(stops[i].g, stops[i + 1].g),
            mix(stops[i].b, stops[i + 1].b)};
}

// The bins that pixel column x of the plot covers.
void column_bins(int x, int bins, int* first, int* last) {
    *first = int(int64_t(x) * bins / kPlotWidth);
    *last = std::max(*first, int(int64_t(x + 1) * bins / kPlotWidth) - 1);
}

void draw_frequency_axis(RgbImage* image, const TextFont& font, int panel_top,
                         const SpectrumPictureInput& input) {
    std::string unit;
    const double low = double(input.lo_hz) - input.rate_hz / 2.0;
    for (const FrequencyTick& tick : frequency_ticks(input.lo_hz, input.rate_hz, 10, &unit)) {
        // The lower band edge falls on the panel's first column and the upper edge on its last,
        // hence kPlotWidth - 1. A tick at the LO lands at 511.5, rounded to 512, the same column
        // as the LO mark in draw_spectrum.
        const int x = kLeft + int(std::lround((tick.hz - low) / input.rate_hz * (kPlotWidth - 1)));
        for (int y = panel_top; y < panel_top + kPanelHeight; ++y) {
            if (y % 3 == 0) image_set(image, x, y, kGrid);
        }
        image_fill_rect(image, x, panel_top + kPanelHeight, 1, 4, kAxisText);
        const int width = text_width(font, tick.label, kSmallText);
        // Labels are centred on their tick but pushed inwards near the borders, so that they stay
        // 2 pixels inside the image.
        const int left = std::clamp(x - width / 2, 2, image->width - width - 2);
        draw_text(image, font, left, panel_top + kPanelHeight + 5, tick.label, kAxisText,
                  kSmallText);
    }
}

void draw_spectrum(RgbImage* image, const TextFont& font, const SpectrumPictureInput& input,
                   double top_db, double bottom_db) {
    const int bins = int(input.average_db.size());
    image_fill_rect(image, kLeft, kSpectrumTop, kPlotWidth, kPanelHeight, kPanel);
    // A range of 100 dB gets lines every 10 dB, a range of 120 dB every 20 dB, so the labels do
    // not crowd.
    const double db_step = (top_db - bottom_db) > 100.0 ? 20.0 : 10.0;
    // The small addend keeps a quotient that rounding left just below a whole number from losing
    // its last line.
    const int db_ticks = int(std::floor((top_db - bottom_db) / db_step + 1e-9));
    for (int tick = 0; tick <= db_ticks; ++tick) {
        const double db = top_db - tick * db_step;
        const int y = kSpectrumTop +
                      int(std::lround((top_db - db) / (top_db - bottom_db) * (kPanelHeight - 1)));
        for (int x = kLeft; x < kLeft + kPlotWidth; ++x) {
            if (x % 3 == 0) image_set(image, x, y, kGrid);
        }
        const std::string label = format_number(db, 0);
        draw_text(image, font, kLeft - 8 - text_width(font, label, kSmallText), y - kSmallText / 2,
                  label, kAxisText, kSmallText);
    }
    // The grid goes in before the trace, so the trace and its fill cover it.
    draw_frequency_axis(image, font, kSpectrumTop, input);
    const int lo_x = kLeft + kPlotWidth / 2;
    for (int y = kSpectrumTop; y < kSpectrumTop + kPanelHeight; y += 2) {
        image_set(image, lo_x, y, kLoMark);
    }
    // Without bins the panel keeps its grid and labels; going on would index an empty vector.
    if (bins == 0) return;
    auto y_of = [&](double db) {
        // Levels beyond the scale are drawn on the panel's edge rather than outside it.
        const double t = std::clamp((top_db - db) / (top_db - bottom_db), 0.0, 1.0);
        return kSpectrumTop + int(std::lround(t * (kPanelHeight - 1)));
    };
    int previous_y = -1;
    for (int x = 0; x < kPlotWidth; ++x) {
        int first = 0;
        int last = 0;
        // With 4096 bins each column covers 4 of them; with 512 bins two neighbouring columns show
        // the same one.
        column_bins(x, bins, &first, &last);
        // The strongest bin of the column: a narrow tone must not vanish between pixels.
        double db = input.average_db[size_t(first)];
        for (int k = first + 1; k <= last; ++k)
            db = std::max(db, input.average_db[size_t(k)]);
        const int y = y_of(db);
        image_fill_rect(image, kLeft + x, y + 1, 1, kSpectrumTop + kPanelHeight - y - 1,
                        kTraceFill);
        // The trace in this column spans from the previous column's level to its own, so steep
        // flanks stay connected: from y 100 to y 140 it fills 41 pixels. The first column has no
        // predecessor and gets a single pixel.
        const int from = previous_y < 0 ? y : std::min(previous_y, y);
        const int to = previous_y < 0 ? y : std::max(previous_y, y);
        image_fill_rect(image, kLeft + x, from, 1, to - from + 1, kTrace);
        previous_y = y;
    }
}

void draw_waterfall(RgbImage* image, const TextFont& font, const SpectrumPictureInput& input,
                    double top_db, double bottom_db) {
    const int bins = int(input.average_db.size());
    image_fill_rect(image, kLeft, kWaterfallTop, kPlotWidth, kPanelHeight, kPanel);
    if (input.row_count > 0 && bins > 0) {
        for (int y = 0; y < kPanelHeight; ++y) {
            // Rows are picked by nearest position, not averaged: 80 rows are each drawn 4 pixels
            // high, and of 640 rows every second one is shown.
            const int row = int(int64_t(y) * input.row_count / kPanelHeight);
            // Rows lie one after another with as many values as average_db has bins, so both must
            // come from the same FFT size. The size_t product keeps the offset from overflowing
            // int.
            const float* powers = input.rows + size_t(row) * bins;
            for (int x = 0; x < kPlotWidth; ++x) {
                int first = 0;
                int last = 0;
                column_bins(x, bins, &first, &last);
                double p = powers[first];
                for (int k = first + 1; k <= last; ++k)
                    p = std::max(p, double(powers[k]));
                // Zero power has no finite logarithm and is given -200 dB instead.
                const double db = p > 0.0 ? 10.0 * std::log10(p) : -200.0;
                image_set(image, kLeft + x, kWaterfallTop + y,
                          waterfall_color((db - bottom_db) / (top_db - bottom_db)));
            }
        }
    }
    // Drawn after the colours, which would otherwise paint over the dotted grid lines.
    draw_frequency_axis(image, font, kWaterfallTop, input);
    // Time runs downwards from the start of the stream.
    const double total_s = input.row_count * input.row_seconds;
    // With no rows there is no time scale, and nice_step must not be given zero. For 25 s the step
    // is 5 s, giving ticks from 0 to 25.
    if (total_s > 0.0) {
        const double step = nice_step(total_s, 6);
        const int time_ticks = int(std::floor(total_s / step + 1e-9));
        for (int tick = 0; tick <= time_ticks; ++tick) {
            const double t = tick * step;
            const int y = kWaterfallTop + int(std::lround(t / total_s * (kPanelHeight - 1)));
            image_fill_rect(image, kLeft - 5, y, 5, 1, kAxisText);
            const std::string label = format_number(t, step < 1.0 ? (step < 0.1 ? 2 : 1) : 0);
            draw_text(image, font, kLeft - 8 - text_width(font, label, kSmallText),
                      y - kSmallText / 2, label, kAxisText, kSmallText);
        }
    }
}

}  // namespace

std::vector<FrequencyTick> frequency_ticks(int64_t lo_hz, double rate_hz, int max_ticks,
                                           std::string* unit) {
    const double half = rate_hz / 2.0;
    const double low = double(lo_hz) - half;
    const double high = double(lo_hz) + half;
    // The edge furthest from zero picks the unit, so one unit serves the whole axis.
    const double largest = std::max(std::fabs(low), std::fabs(high));
    *unit = largest >= 1e6 ? "MHz" : largest >= 1e3 ? "kHz" : "Hz";
    const double unit_hz = unit_of(*unit);
    const double step = nice_step(rate_hz, max_ticks);
    // One decimal is added for each power of ten the step lies below the unit: 500 kHz on a MHz
    // axis is 0.5, which needs 1. The addend stops an exact power such as 0.001 from rounding down
    // to an extra decimal.
    const int decimals = std::max(0, -int(std::floor(std::log10(step / unit_hz) + 1e-9)));
    std::vector<FrequencyTick> ticks;
    // Ticks are whole multiples of the step, counted in integers so that no error builds up. For
    // 100 MHz and a rate of 2.4 MHz, k runs from 198 to 202, which is 99.0 to 101.0 MHz. The
    // tolerance keeps a tick lying exactly on a band edge.
    const int64_t first = int64_t(std::ceil(low / step - 1e-9));
    const int64_t last = int64_t(std::floor(high / step + 1e-9));
    for (int64_t k = first; k <= last; ++k) {
        const double hz = double(k) * step;
        ticks.push_back({hz, format_number(hz / unit_hz, decimals)});
    }
    return ticks;
}

bool spectrum_picture_render(const SpectrumPictureInput& input, RgbImage* image) {
    image_init(image, kLeft + kPlotWidth + kRight, kWaterfallTop + kPanelHeight + kBottom,
               kBackground);
    TextFont font;
    // A missing font does not stop the drawing; it only decides the return value.
    const bool have_font = text_font_open(&font);
    double top_db = 0.0;
    double bottom_db = -100.0;
    if (!input.average_db.empty()) {
        std::vector<double> sorted = input.average_db;
        std::sort(sorted.begin(), sorted.end());
        const double peak = sorted.back();
        // The level that a tenth of the bins lie below stands for the noise floor, so a few very
        // deep bins do not stretch the scale.
        const double floor_db = sorted[sorted.size() / 10];
        // A peak of -12.3 dB gives a top of 0, and a floor of -87 dB gives a bottom of -100. The
        // top is at least 5 dB above the peak.
        top_db = std::ceil((peak + 5.0) / 10.0) * 10.0;
        bottom_db = std::floor((floor_db - 10.0) / 10.0) * 10.0;
        // The range is held between 40 and 160 dB, so the divisions by it in the drawers cannot be
        // by zero, even for a flat spectrum.
        bottom_db = std::clamp(bottom_db, top_db - 160.0, top_db - 40.0);
    }
    draw_text(image, font, kLeft, 6, input.title, kAxisText, kLargeText);
    draw_text(image, font, kLeft, 30, input.subtitle, kAxisText, kSmallText);
    draw_spectrum(image, font, input, top_db, bottom_db);
    // The waterfall's colours span the spectrum's scale less its top 10 dB of headroom.
    draw_waterfall(image, font, input, top_db - 10.0, bottom_db);

    draw_text(image, font, 8, kSpectrumTop - 16, "dBFS", kAxisText, kSmallText);
    draw_text(image, font, 8, kWaterfallTop - 16, "time (s)", kAxisText, kSmallText);
    std::string unit;
    // Called only for the unit; the same arguments as in draw_frequency_axis make the caption
    // agree with the tick labels.
    frequency_ticks(input.lo_hz, input.rate_hz, 10, &unit);
    const std::string axis = "Frequency (" + unit + "), LO " +
                             format_frequency(double(input.lo_hz), unit_of(unit)) + " " + unit +
                             " at the centre";
    const int axis_left = kLeft + (kPlotWidth - text_width(font, axis, kSmallText)) / 2;
    draw_text(image, font, axis_left, kSpectrumTop + kPanelHeight + 22, axis, kAxisText,
              kSmallText);
    draw_text(image, font, axis_left, kWaterfallTop + kPanelHeight + 22, axis, kAxisText,
              kSmallText);
    text_font_close(&font);
    return have_font;
}

bool png_write_rgb(const std::string& path, const RgbImage& image, std::string* error_text) {
    // The row pointers refer straight into image.pixels, 3 bytes per pixel. The vector is built
    // outside the callback, so a longjmp never skips its destructor. libpng's interface takes
    // non-const pointers, hence the cast.
    std::vector<png_bytep> rows(size_t(image.height));
    for (int y = 0; y < image.height; ++y) {
        rows[size_t(y)] = const_cast<png_bytep>(&image.pixels[size_t(y) * image.width * 3]);
    }
    return write_replacing(
        path,
        [&](std::FILE* file) {
            // libpng's default handler prints to stderr; the caller reports the failure as one
            // line.
            auto quiet_error = [](png_structp png, png_const_charp) { png_longjmp(png, 1); };
            auto quiet_warning = [](png_structp, png_const_charp) {};
            // Clears any older value, so that what is read after the writes does not stem from an
            // earlier call.
            errno = 0;
            png_structp png =
                png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
            png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
            bool ok = png != nullptr && info != nullptr;
            // libpng reports errors by longjmp; only plain data lives between here and the
            // writes.
            if (ok && setjmp(png_jmpbuf(png)) != 0) ok = false;
            if (ok) {
                png_init_io(png, file);
                png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8,
                             PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                             PNG_FILTER_TYPE_DEFAULT);
                png_write_info(png, info);
                png_write_image(png, rows.data());
                png_write_end(png, nullptr);
            }
            // Freeing libpng's structures may change errno, so the value left by the writes is
            // kept and put back. The destroy call also covers a failed creation, as it accepts
            // null structures.
            const int write_errno = errno;
            png_destroy_write_struct(&png, &info);
            errno = write_errno;
            return ok;
        },
        error_text);
}
