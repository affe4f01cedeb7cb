# SPDX-License-Identifier: MIT
# Install rules: the plug-in, kelvra-host, the receiver library (shared libkelvra.so.0, and static
# libkelvra_receiver.a with libkelvra_dsp.a) with its public headers, pkg-config files for both
# forms (kelvra, kelvra_receiver), a CMake package with both targets and the udev rule that gives
# users access to the receiver.
include(CMakePackageConfigHelpers)

set(KELVRA_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/kelvra)
set(KELVRA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelvra_receiver)

if(TARGET ExtIO_Kelvra)
  install(TARGETS ExtIO_Kelvra
    LIBRARY DESTINATION ${KELVRA_PLUGIN_INSTALL_DIR}
    RUNTIME DESTINATION ${KELVRA_PLUGIN_INSTALL_DIR})
endif()
if(TARGET kelvra-host)
  install(TARGETS kelvra-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET kelvra-emulate AND KELVRA_BUILD_TOOLS)
  install(TARGETS kelvra-emulate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS kelvra_receiver kelvra_dsp
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kelvra_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/receiver/kelvra.h ${PROJECT_SOURCE_DIR}/dsp/kelvra_sample_types.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvra)

# The static libraries are C++: a C program also needs the C++ runtime and threads.
string(JOIN " " KELVRA_RECEIVER_SYSTEM_LIBS -lstdc++ -lm -lpthread)
# Relative to the .pc file, so that an install with another --prefix (or DESTDIR) still works.
file(RELATIVE_PATH KELVRA_PC_PREFIX_FROM_PCFILEDIR
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
foreach(pc kelvra kelvra_receiver)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in ${PROJECT_BINARY_DIR}/packaging/${pc}.pc
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/kelvra_receiverConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/kelvra_receiverConfig.cmake
  INSTALL_DESTINATION ${KELVRA_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/kelvra_receiverConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kelvra_receiverConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/kelvra_receiverConfigVersion.cmake
  DESTINATION ${KELVRA_CMAKE_INSTALL_DIR})

# udev reads /etc/udev/rules.d and /usr/lib/udev/rules.d, never /usr/local/...; any other prefix
# (a staging folder, ~/.local) keeps the rule inside it for the packager to move. Decided at
# install time, so that "cmake --install --prefix" picks the place for its own prefix.
set(KELVRA_UDEV_DIR "" CACHE PATH "Folder for the udev rule (empty: from the install prefix)")
if(KELVRA_UDEV_DIR)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-kelvra.rules DESTINATION ${KELVRA_UDEV_DIR})
else()
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
      set(kelvra_udev_dir /etc/udev/rules.d)
    else()
      set(kelvra_udev_dir \"\${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d\")
    endif()
    file(INSTALL DESTINATION \"\${kelvra_udev_dir}\" TYPE FILE
      FILES \"${PROJECT_SOURCE_DIR}/packaging/60-kelvra.rules\")")
endif()
