# SPDX-License-Identifier: MIT
find_package(GTest REQUIRED)
include(GoogleTest)

# How a test program is started: natively as it is, and under umockdev's preload when it talks to
# the emulated receiver; in a cross build through the emulator the toolchain names (qemu, then the
# target's loader), with the preload in the emulated program's environment only (qemu's -E), not
# in qemu's own.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(KELVRA_TEST_LAUNCHER ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(KELVRA_EMULATED_TEST_LAUNCHER ${CMAKE_CROSSCOMPILING_EMULATOR})
  list(INSERT KELVRA_EMULATED_TEST_LAUNCHER 1 -E LD_PRELOAD=libumockdev-preload.so.0)
else()
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)
  set(KELVRA_TEST_LAUNCHER "")
  set(KELVRA_EMULATED_TEST_LAUNCHER ${UMOCKDEV_WRAPPER})
endif()

# Sanitizer runtimes must come before umockdev's preload; these settings let them work behind it.
set(KELVRA_TEST_ENV "")
if(KELVRA_SANITIZE MATCHES "address")
  list(APPEND KELVRA_TEST_ENV "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
if(KELVRA_SANITIZE MATCHES "thread")
  list(APPEND KELVRA_TEST_ENV "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1")
endif()

# A plain unit test: no receiver involved.
function(kelvra_add_unit_test name)
  add_test(NAME ${name} COMMAND ${KELVRA_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${KELVRA_TEST_ENV}" TIMEOUT 300)
endfunction()

# A test that talks to the emulated receiver through the real libusb: runs under umockdev's preload.
function(kelvra_add_emulated_test name)
  add_test(NAME ${name} COMMAND ${KELVRA_EMULATED_TEST_LAUNCHER} $<TARGET_FILE:${name}> ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${KELVRA_TEST_ENV}" TIMEOUT 600)
endfunction()
