# SPDX-License-Identifier: MIT
# Flags every project target shares: linked as kelvra_options, never set globally.
add_library(kelvra_options INTERFACE)
target_compile_features(kelvra_options INTERFACE cxx_std_20 c_std_11)
target_compile_options(kelvra_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra>
  # The DSP must give the stated float arithmetic exactly: every product rounded before the sum,
  # no fused multiply-add. Set here once: every target of the project, the DSP, its tests, the
  # reference model and the fuzzers, links kelvra_options.
  $<$<COMPILE_LANGUAGE:CXX,C>:-ffp-contract=off>)
# Only our own targets: third-party code built from source (googletest and Google Benchmark for
# Windows, libusb) and Debian's package build keep their own warnings.
if(KELVRA_WERROR)
  target_compile_options(kelvra_options INTERFACE $<$<COMPILE_LANGUAGE:CXX,C>:-Werror>)
endif()
if(KELVRA_SANITIZE)
  target_compile_options(kelvra_options INTERFACE -fsanitize=${KELVRA_SANITIZE} -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(kelvra_options INTERFACE -fsanitize=${KELVRA_SANITIZE})
endif()
# A fuzz build instruments everything for libFuzzer's coverage; the fuzzers add the driver.
if(KELVRA_BUILD_FUZZ)
  target_compile_options(kelvra_options INTERFACE -fsanitize=fuzzer-no-link)
  target_link_options(kelvra_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
