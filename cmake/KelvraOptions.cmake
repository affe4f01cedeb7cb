# SPDX-License-Identifier: MIT
# Flags every project target shares: linked as kelvra_options, never set globally.
add_library(kelvra_options INTERFACE)
target_compile_features(kelvra_options INTERFACE cxx_std_20 c_std_11)
target_compile_options(kelvra_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra>
  # The DSP must give the stated float arithmetic exactly: no fused multiply-add.
  $<$<COMPILE_LANGUAGE:CXX,C>:-ffp-contract=off>)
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
