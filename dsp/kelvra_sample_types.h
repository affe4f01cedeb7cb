// SPDX-License-Identifier: MIT
/* Output sample types of the receiver library. C and C++. */
#ifndef KELVRA_SAMPLE_TYPES_H
#define KELVRA_SAMPLE_TYPES_H

enum kelvra_sample_type {
    KELVRA_SAMPLE_FLOAT32_IQ = 0,   /* float, interleaved I,Q: N/2 complex samples per buffer */
    KELVRA_SAMPLE_FLOAT32_REAL = 1, /* float, real: N values */
    KELVRA_SAMPLE_INT16_IQ = 2,     /* int16, interleaved I,Q: N/2 complex samples */
    KELVRA_SAMPLE_INT16_REAL = 3,   /* int16, real: N values */
    KELVRA_SAMPLE_UINT16_REAL = 4,  /* the raw words unchanged: N values */
    KELVRA_SAMPLE_INT16_ALT_IQ =
        5 /* int16, I,Q with Q zero, real signal times +1,-1,...: N complex */
};

#endif
