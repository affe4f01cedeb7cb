// SPDX-License-Identifier: MIT
/* The converters' peers on type 0's whole job, on the tone input of BM_convert_type0_tone: 12-bit
 * words to float, the DC notch, the quarter-rate mix, the 24-tap half-band and the decimation by
 * two, 131072 words a call with the filter state running on. Before a peer is timed its output
 * power on the tone is held against type 0's, each with its half-band's gain taken out: a peer
 * that is more than 0.5 dB off does other work, and its benchmark fails instead of comparing. */
#include <benchmark/benchmark.h>

// <complex> first: liquid's complex type is then std::complex<float>.
#include <complex>
#include <liquid/liquid.h>
#include <volk/volk.h>
#include <volk/volk_prefs.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvra_dsp_internal.h"
#include "tone_input.h"

namespace {

constexpr int32_t kWords = 131072;
constexpr int32_t kPairs = kWords / 2;
constexpr int32_t kTaps = kelvra::kFirTaps;
constexpr int32_t kHistory = kTaps - 1;
constexpr int32_t kDelay = kelvra::kQDelay;
constexpr double kToleranceDb = 0.5;
// liquid's resamp2 passes its pass band at an amplitude of two (measured: a complex tone of
// amplitude 1 at 0.03 cycles per sample comes out at 1.9999); the converters' half-band sums to 1.
constexpr double kLiquidGain = 2.0;

// Neither library reads offset-binary 12-bit words.
inline float word_value(uint16_t w) {
    return static_cast<float>(static_cast<int32_t>(w & 0x0FFF) - 2048) * (1.0f / 2048.0f);
}

double mean_power(const float* iq, int32_t pairs) {
    double sum = 0.0;
    for (int32_t m = 0; m < pairs; ++m)
        sum += double{iq[2 * m]} * iq[2 * m] + double{iq[2 * m + 1]} * iq[2 * m + 1];
    return sum / pairs;
}

// VOLK in its fastest form. VOLK has no recursive filter, so the unpacking, the notch and the mix
// are one plain pass that leaves the I and Q rails apart; the FIR is one dispatched 24-tap
// volk_32f_x2_dot_prod_32f per output over the contiguous I rail (the polyphase form: only the
// even taps meet non-zero values), and Q is the rail read 12 samples late.
class VolkHalfBand {
  public:
    VolkHalfBand() {
        const std::size_t align = volk_get_alignment();
        i_rail_ = static_cast<float*>(volk_malloc(sizeof(float) * (kHistory + kPairs), align));
        q_rail_ = static_cast<float*>(volk_malloc(sizeof(float) * (kDelay + kPairs), align));
        taps_ = static_cast<float*>(volk_malloc(sizeof(float) * kTaps, align));
        std::memset(i_rail_, 0, sizeof(float) * (kHistory + kPairs));
        std::memset(q_rail_, 0, sizeof(float) * (kDelay + kPairs));
        // The window runs oldest first: entry j is 23 - j I values back.
        for (int32_t j = 0; j < kTaps; ++j)
            taps_[j] = kelvra::kHalfBandKernelFloat[2 * (kTaps - 1 - j)];
    }
    ~VolkHalfBand() {
        volk_free(i_rail_);
        volk_free(q_rail_);
        volk_free(taps_);
    }
    VolkHalfBand(const VolkHalfBand&) = delete;
    VolkHalfBand& operator=(const VolkHalfBand&) = delete;

    // raw: kWords words; iq: kPairs complex samples, interleaved.
    void run(const uint16_t* raw, float* iq) {
        float* i_new = i_rail_ + kHistory;
        float* q_new = q_rail_ + kDelay;
        for (int32_t g = 0; g < kWords / 4; ++g) {
            float y[4];
            for (int k = 0; k < 4; ++k) {
                // y[n] = gain x[n] - gain x[n-2] + feedback y[n-2], as the converter forms it.
                float scaled = kelvra::kNotchGain * word_value(raw[4 * g + k]);
                y[k] = (scaled - scaled_[k & 1]) + kelvra::kNotchFeedback * out_[k & 1];
                scaled_[k & 1] = scaled;
                out_[k & 1] = y[k];
            }
            i_new[2 * g] = -y[0];
            q_new[2 * g] = y[1] * -0.5f;
            i_new[2 * g + 1] = y[2];
            q_new[2 * g + 1] = y[3] * 0.5f;
        }
        for (int32_t m = 0; m < kPairs; ++m) {
            volk_32f_x2_dot_prod_32f(&iq[2 * m], i_rail_ + m, taps_, kTaps);
            iq[2 * m + 1] = q_rail_[m];
        }
        std::memmove(i_rail_, i_rail_ + kPairs, sizeof(float) * kHistory);
        std::memmove(q_rail_, q_rail_ + kPairs, sizeof(float) * kDelay);
    }

  private:
    float* i_rail_;  // the last kHistory I values of the previous call, then this call's
    float* q_rail_;  // the last kDelay Q values of the previous call, then this call's
    float* taps_;
    float scaled_[2] = {};  // notch: gain x of the last two words, by parity
    float out_[2] = {};     // notch: y of the last two words, by parity
};

// liquid-dsp: the same notch as its own IIR filter, the mix (liquid has none for a quarter of the
// rate short of an NCO) as a plain loop, and its complex half-band decimator resamp2_crcf with
// m = 12 (24 non-zero taps in one phase, the centre in the other, as ours), 60 dB stop band.
class LiquidHalfBand {
  public:
    LiquidHalfBand() {
        float b[3] = {kelvra::kNotchGain, 0.0f, -kelvra::kNotchGain};
        float a[3] = {1.0f, 0.0f, -kelvra::kNotchFeedback};
        notch_ = iirfilt_rrrf_create(b, 3, a, 3);
        half_band_ = resamp2_crcf_create(12, 0.0f, 60.0f);
    }
    ~LiquidHalfBand() {
        iirfilt_rrrf_destroy(notch_);
        resamp2_crcf_destroy(half_band_);
    }
    LiquidHalfBand(const LiquidHalfBand&) = delete;
    LiquidHalfBand& operator=(const LiquidHalfBand&) = delete;

    void run(const uint16_t* raw, std::complex<float>* out) {
        for (int32_t n = 0; n < kWords; ++n)
            real_[n] = word_value(raw[n]);
        iirfilt_rrrf_execute_block(notch_, real_.data(), kWords, real_.data());
        for (int32_t g = 0; g < kWords / 4; ++g) {
            mixed_[4 * g] = {-real_[4 * g], 0.0f};
            mixed_[4 * g + 1] = {0.0f, -real_[4 * g + 1]};
            mixed_[4 * g + 2] = {real_[4 * g + 2], 0.0f};
            mixed_[4 * g + 3] = {0.0f, real_[4 * g + 3]};
        }
        for (int32_t m = 0; m < kPairs; ++m)
            resamp2_crcf_decim_execute(half_band_, &mixed_[2 * m], &out[m]);
    }

  private:
    iirfilt_rrrf notch_;
    resamp2_crcf half_band_;
    std::vector<float> real_ = std::vector<float>(kWords);
    std::vector<std::complex<float>> mixed_ = std::vector<std::complex<float>>(kWords);
};

/* The dot product VOLK's dispatcher runs, found as VOLK ranks it (volk_rank_archs): VOLK_GENERIC
 * set gives "generic", an entry of the profile (volk_profile's volk_config) gives its names,
 * otherwise the implementation needing the most instruction sets, among those of the machine in
 * use. Calls on aligned windows take the aligned one, every other call the unaligned one. */
std::string volk_dot_prod_choice() {
    volk_func_desc_t desc = volk_32f_x2_dot_prod_32f_get_func_desc();
    std::string aligned = "generic", unaligned = "generic", source = "built-in ranking";
    auto known = [&](const char* name) {
        for (std::size_t i = 0; i < desc.n_impls; ++i) {
            if (std::strcmp(desc.impl_names[i], name) == 0) return true;
        }
        return false;
    };
    volk_arch_pref_t* prefs = nullptr;
    std::size_t pref_count = volk_load_preferences(&prefs);
    bool ranked = false;
    if (std::getenv("VOLK_GENERIC") != nullptr) {
        source = "VOLK_GENERIC";
        ranked = true;
    }
    for (std::size_t i = 0; !ranked && i < pref_count; ++i) {
        if (std::strcmp(prefs[i].name, "volk_32f_x2_dot_prod_32f") != 0) continue;
        aligned = known(prefs[i].impl_a) ? prefs[i].impl_a : "generic";
        unaligned = known(prefs[i].impl_u) ? prefs[i].impl_u : "generic";
        source = "profile";
        ranked = true;
    }
    std::free(prefs);
    if (!ranked) {
        int best_a = -1, best_u = -1;
        for (std::size_t i = 0; i < desc.n_impls; ++i) {
            int deps = desc.impl_deps[i];
            if (desc.impl_alignment[i] && deps > best_a) {
                best_a = deps;
                aligned = desc.impl_names[i];
            }
            if (!desc.impl_alignment[i] && deps > best_u) {
                best_u = deps;
                unaligned = desc.impl_names[i];
            }
        }
        if (best_a < 0) aligned = unaligned;
    }
    return "volk_32f_x2_dot_prod_32f " + unaligned + " (aligned windows " + aligned + "; " +
           source + ", machine " + volk_get_machine() + ")";
}

struct ToneCheck {
    bool volk_ok = false, liquid_ok = false;
    std::string volk_text, liquid_text;
};

/* Type 0, VOLK and liquid on the same two buffers of the tone; the power of the second buffer's
 * output (the filters settled) in dB, less each half-band's gain. */
const ToneCheck& tone_check() {
    static const ToneCheck check = [] {
        const std::vector<uint16_t> raw = kelvra_bench::tone_words(kWords);
        std::vector<uint16_t> scratch = raw;
        std::vector<uint64_t> ours(kWords);
        std::vector<float> volk_out(kWords);
        std::vector<std::complex<float>> liquid_out(kPairs);
        float_iq_converter* fc = float_iq_converter_create();
        int16_iq_converter* ic = int16_iq_converter_create();
        VolkHalfBand volk;
        LiquidHalfBand liquid;
        void* samples = nullptr;
        for (int pass = 0; pass < 2; ++pass) {
            convert_buffer(KELVRA_SAMPLE_FLOAT32_IQ, scratch.data(), kWords, ours.data(), fc, ic,
                           &samples);
            volk.run(raw.data(), volk_out.data());
            liquid.run(raw.data(), liquid_out.data());
        }
        float_iq_converter_free(fc);
        int16_iq_converter_free(ic);
        double ours_gain = 0.0;
        for (float tap : kelvra::kHalfBandKernelFloat)
            ours_gain += tap;
        auto db = [](double power, double gain) {
            return 10.0 * std::log10(power / (gain * gain));
        };
        double ours_db = db(mean_power(static_cast<const float*>(samples), kPairs), ours_gain);
        double volk_db = db(mean_power(volk_out.data(), kPairs), ours_gain);
        double liquid_db =
            db(mean_power(reinterpret_cast<const float*>(liquid_out.data()), kPairs), kLiquidGain);
        ToneCheck c;
        c.volk_ok = std::fabs(volk_db - ours_db) <= kToleranceDb;
        c.liquid_ok = std::fabs(liquid_db - ours_db) <= kToleranceDb;
        auto text = [&](double peer_db) {
            char line[160];
            std::snprintf(line, sizeof line, "tone power %.2f dB, type 0 %.2f dB", peer_db,
                          ours_db);
            return std::string(line);
        };
        c.volk_text = text(volk_db);
        c.liquid_text = text(liquid_db);
        std::fprintf(stderr,
                     "peers on the tone: type 0 %.3f dB, VOLK %.3f dB, liquid-dsp %.3f dB\n",
                     ours_db, volk_db, liquid_db);
        return c;
    }();
    return check;
}

void BM_volk_halfband(benchmark::State& state) {
    const ToneCheck& check = tone_check();
    if (!check.volk_ok) {
        state.SkipWithError(
            ("VOLK does other work than type 0 (more than 0.5 dB apart): " + check.volk_text)
                .c_str());
        return;
    }
    static const std::string choice = volk_dot_prod_choice();
    const std::vector<uint16_t> raw = kelvra_bench::tone_words(kWords);
    std::vector<float> out(kWords);
    VolkHalfBand volk;
    for (auto _ : state) {
        volk.run(raw.data(), out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
    state.SetLabel(choice + "; " + check.volk_text);
}
BENCHMARK(BM_volk_halfband)->MinWarmUpTime(0.02);

void BM_liquid_resamp2(benchmark::State& state) {
    const ToneCheck& check = tone_check();
    if (!check.liquid_ok) {
        state.SkipWithError(("liquid-dsp does other work than type 0 (more than 0.5 dB apart): " +
                             check.liquid_text)
                                .c_str());
        return;
    }
    const std::vector<uint16_t> raw = kelvra_bench::tone_words(kWords);
    std::vector<std::complex<float>> out(kPairs);
    LiquidHalfBand liquid;
    for (auto _ : state) {
        liquid.run(raw.data(), out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
    state.SetLabel(check.liquid_text);
}
BENCHMARK(BM_liquid_resamp2)->MinWarmUpTime(0.02);

}  // namespace
