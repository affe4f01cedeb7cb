// SPDX-License-Identifier: MIT
// Conversions on a thread that CreateThread started, at every dispatch level: on 32-bit Windows
// such a thread's stack is only 4-byte aligned, and the conversion is called here through a stack
// misaligned further, so a vector spill in a frame that does not realign itself faults.
#include <windows.h>

#include "dsp_test_support.h"
#include "misaligned_call.h"

#include <algorithm>

namespace {

using dsp_test::LevelTest;

// Runs the int16 and the float IQ converter over one set of samples on a thread made with
// CreateThread, then compares the results value for value with the reference model. The test fills
// a Job with two unpackings of the same words and passes its address to convert_on_thread, which
// converts both arrays in place and reports through the thread's exit code. The values are read
// only after the wait on the thread has succeeded.
struct Job {
    std::vector<int16_t> int16_values;
    std::vector<float> float_values;
    int32_t chunk = 0;
};

DWORD WINAPI convert_on_thread(void* arg) {
    auto* job = static_cast<Job*>(arg);
    auto int16 = dsp_test::make_int16_converter();
    auto flt = dsp_test::make_float_converter();
    if (!int16 || !flt) return 1;
    using Int16Process = void(int16_iq_converter*, int16_t*, int32_t);
    using FloatProcess = void(float_iq_converter*, float*, int32_t);
    // Both arrays are walked by the int16 count, so float_values must be at least as long. A chunk
    // of 0 would never advance the loop.
    const auto count = static_cast<int32_t>(job->int16_values.size());
    for (int32_t at = 0; at < count; at += job->chunk) {
        const int32_t n = std::min(job->chunk, count - at);
        // The DC block runs before the conversion on each piece, the order in which the model's
        // steps are called below too.
        win_test::MisalignedCaller<Int16Process>::call(
            reinterpret_cast<const void*>(&int16_iq_converter_dc_block), int16.get(),
            job->int16_values.data() + at, n);
        win_test::MisalignedCaller<Int16Process>::call(
            reinterpret_cast<const void*>(&int16_iq_converter_process), int16.get(),
            job->int16_values.data() + at, n);
        win_test::MisalignedCaller<FloatProcess>::call(
            reinterpret_cast<const void*>(&float_iq_converter_process), flt.get(),
            job->float_values.data() + at, n);
    }
    return 0;
}

class ConversionOnCreateThread : public LevelTest {};

TEST_P(ConversionOnCreateThread, MatchesTheModelBitForBit) {
    const std::vector<uint16_t> words = dsp_test::tone_words(8192, 0.0371, 1500.0, 40, 90, 77);
    Job job{dsp_test::unpacked_int16(words), dsp_test::unpacked_float(words), 1000};

    const HANDLE thread = CreateThread(nullptr, 0, convert_on_thread, &job, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 120000), WAIT_OBJECT_0);
    // A start value other than 0, so that an exit code that was not fetched fails the check below.
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    ASSERT_EQ(code, 0u);

    ref::Int16State int16_state;
    std::vector<int16_t> int16_want = dsp_test::unpacked_int16(words);
    ref::dc_block(int16_state, int16_want);
    ref::int16_process(int16_state, int16_want);
    EXPECT_TRUE(dsp_test::same_values(int16_want, job.int16_values));

    ref::FloatState float_state;
    std::vector<float> float_want = dsp_test::unpacked_float(words);
    ref::float_process(float_state, float_want);
    EXPECT_TRUE(dsp_test::same_values(float_want, job.float_values));
}

KELVRA_INSTANTIATE_LEVELS(ConversionOnCreateThread);

}  // namespace
