# SPDX-License-Identifier: MIT
# kelvra_extio_loader: the plug-in loader (plugin_api) and the standard-error capture, shared by
# kelvra-host and the plug-in's end-to-end tests. Included from tools/ and, when the tools are not
# built, from the tests' harness.
add_library(kelvra_extio_loader STATIC
  ${CMAKE_CURRENT_LIST_DIR}/plugin_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stderr_capture.cpp)
target_include_directories(kelvra_extio_loader PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kelvra_extio_loader
  PUBLIC kelvra_extio_exports
  PRIVATE kelvra_options ${CMAKE_DL_LIBS})
