// SPDX-License-Identifier: MIT
/* Inputs and comparisons shared by the DSP tests. */
#ifndef KELVRA_DSP_TEST_SUPPORT_H
#define KELVRA_DSP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelvra_dsp_internal.h"
#include "reference_model.h"

namespace dsp_test {

/* Raw receiver words: a tone at `cycles_per_word` of amplitude `amplitude` (in 12-bit steps) plus
 * uniform noise of +-`noise` steps and a DC offset, from a fixed seed; garbage in the top bits. */
std::vector<uint16_t> tone_words(size_t count, double cycles_per_word, double amplitude, int noise,
                                 int offset, uint32_t seed);
/* Words of every 12-bit value and top-bit pattern in a fixed pseudo-random order. */
std::vector<uint16_t> random_words(size_t count, uint32_t seed);

std::vector<int16_t> unpacked_int16(const std::vector<uint16_t>& words);
std::vector<float> unpacked_float(const std::vector<uint16_t>& words);

/* Bitwise equality, reporting the first differing index. */
::testing::AssertionResult same_bits(const void* expected, const void* actual, size_t bytes,
                                     size_t element_size);

template <typename T>
::testing::AssertionResult same_values(const std::vector<T>& expected,
                                       const std::vector<T>& actual) {
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure()
               << "sizes " << expected.size() << " and " << actual.size();
    }
    return same_bits(expected.data(), actual.data(), expected.size() * sizeof(T), sizeof(T));
}

::testing::AssertionResult same_state(const ref::Int16State& expected, const int16_iq_converter* c);
::testing::AssertionResult same_state(const ref::FloatState& expected, const float_iq_converter* c);

/* Fixture parameter: an implementation level; SetUp skips levels this CPU lacks. */
class LevelTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override;
    void TearDown() override;
};

std::string level_name(const ::testing::TestParamInfo<int>& info);

/* Converters owned by the test, freed when it ends. */
struct ConverterFree {
    void operator()(int16_iq_converter* c) const { int16_iq_converter_free(c); }
    void operator()(float_iq_converter* c) const { float_iq_converter_free(c); }
};
using Int16Converter = std::unique_ptr<int16_iq_converter, ConverterFree>;
using FloatConverter = std::unique_ptr<float_iq_converter, ConverterFree>;

inline Int16Converter make_int16_converter() {
    Int16Converter c(int16_iq_converter_create());
    EXPECT_NE(c, nullptr);
    return c;
}
inline FloatConverter make_float_converter() {
    FloatConverter c(float_iq_converter_create());
    EXPECT_NE(c, nullptr);
    return c;
}

}  // namespace dsp_test

// Every level of every processor family; those this build or CPU lacks are skipped.
#define KELVRA_INSTANTIATE_LEVELS(suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(Levels, suite,                                                    \
                             ::testing::Values(kelvra::kDspLevelScalar, kelvra::kDspLevelSse2, \
                                               kelvra::kDspLevelAvx2, kelvra::kDspLevelNeon),  \
                             dsp_test::level_name)

#endif
