// SPDX-License-Identifier: MIT
// Conversion of the plug-in's interleaved int16 I/Q into the sample formats of raw recordings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_options.h"

// Converts count int16 values (I and Q counted apart) into out, which holds count *
// sample_format_bytes(format) / 2 bytes. cf32 is exact (value / 32768); cu8 and cs8 round to the
// nearest 1/256 of the int16 step (halves away from zero) and clip at the format's ends. Returns
// the number of values clipped. cs16 is copied unchanged.
uint64_t convert_samples(SampleFormat format, const int16_t* in, size_t count, void* out);
