// SPDX-License-Identifier: MIT
/* The vector forms of the conversion stages, written once over the primitives of a struct Ops
 * (vector_ops_sse2.h, vector_ops_avx2.h), one file per stage. The including file includes
 * <string.h>, scalar_kernels.h and the intrinsics headers first, then Ops and this inside an
 * anonymous namespace in kelvra, so that every level gets its own copies, compiled for its own
 * instruction set.
 *
 * Exactness: integer sums are exact in any order; every float lane performs the same operations
 * in the same order as the plain form. The recursions (DC blocker, notch) run as independent
 * chunks started from a predicted state; a chunk whose predicted start state differs from the
 * true one is computed again, so outputs and state are always those of the plain form. */

#include "vector_unpack.h"
#include "vector_fir_state.h"
#include "vector_int16_fir.h"
#include "vector_dc_blocker.h"
#include "vector_notch.h"
#include "vector_float_fir.h"
