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

# The CMake package's targets are generated from these (kelvra::kelvra, kelvra::kelvra_receiver
# with kelvra::kelvra_dsp behind it).
install(TARGETS kelvra_receiver kelvra_dsp EXPORT kelvra_receiverTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvra)
install(TARGETS kelvra_shared EXPORT kelvra_receiverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvra)
install(FILES ${PROJECT_SOURCE_DIR}/receiver/kelvra.h ${PROJECT_SOURCE_DIR}/dsp/kelvra_sample_types.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvra)

# The static libraries are C++: a C program also needs the C++ runtime and threads.
string(JOIN " " KELVRA_RECEIVER_SYSTEM_LIBS -lstdc++ -lm -lpthread)
# Relative to the .pc file, so that an install with another --prefix (or DESTDIR) still works. A
# distribution package, whose prefix is fixed, writes it out (KELVRA_PC_RELOCATABLE=OFF), so that
# pkg-config can tell its system folders and leaves them out of the flags.
option(KELVRA_PC_RELOCATABLE "pkg-config files find the prefix relative to themselves" ON)
if(KELVRA_PC_RELOCATABLE)
  file(RELATIVE_PATH KELVRA_PC_PREFIX_FROM_PCFILEDIR
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  set(KELVRA_PC_PREFIX "\${pcfiledir}/${KELVRA_PC_PREFIX_FROM_PCFILEDIR}")
else()
  set(KELVRA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(pc kelvra kelvra_receiver)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in ${PROJECT_BINARY_DIR}/packaging/${pc}.pc
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(EXPORT kelvra_receiverTargets NAMESPACE kelvra:: DESTINATION ${KELVRA_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/kelvra_receiverConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/kelvra_receiverConfig.cmake
  INSTALL_DESTINATION ${KELVRA_CMAKE_INSTALL_DIR})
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

# Manual pages of the two programs, made from their --help texts by help2man (ON: required, AUTO:
# where help2man is found and the programs can run here, OFF: none). A cross build runs them
# through CMAKE_CROSSCOMPILING_EMULATOR.
set(KELVRA_MAN_PAGES AUTO CACHE STRING "Manual pages from the --help texts: ON, OFF or AUTO")
set(kelvra_man_programs "")
if(TARGET kelvra-host AND KELVRA_BUILD_TOOLS)
  list(APPEND kelvra_man_programs kelvra-host)
endif()
if(TARGET kelvra-emulate AND KELVRA_BUILD_TOOLS)
  list(APPEND kelvra_man_programs kelvra-emulate)
endif()
if(NOT KELVRA_MAN_PAGES STREQUAL "OFF" AND kelvra_man_programs)
  find_program(KELVRA_HELP2MAN help2man)
  if(NOT KELVRA_HELP2MAN AND KELVRA_MAN_PAGES STREQUAL "ON")
    message(FATAL_ERROR "KELVRA_MAN_PAGES=ON, but help2man is not found")
  endif()
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    if(KELVRA_MAN_PAGES STREQUAL "ON")
      message(FATAL_ERROR "KELVRA_MAN_PAGES=ON in a cross build needs CMAKE_CROSSCOMPILING_EMULATOR")
    endif()
    set(KELVRA_HELP2MAN "")
  endif()
  if(KELVRA_HELP2MAN)
    set(kelvra_man_kelvra-host "record from the Kelvra receiver through its ExtIO plug-in")
    set(kelvra_man_kelvra-emulate "run a program against emulated Kelvra receivers")
    # help2man runs its program argument through the shell: the emulator goes in front of it.
    string(JOIN " " kelvra_man_runner ${CMAKE_CROSSCOMPILING_EMULATOR} "")
    set(kelvra_man_pages "")
    foreach(program IN LISTS kelvra_man_programs)
      set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
      # help2man dates the page by SOURCE_DATE_EPOCH when set (a package build sets it).
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${KELVRA_HELP2MAN} --no-info --no-discard-stderr --section=1
          "--name=${kelvra_man_${program}}" "--version-string=${PROJECT_VERSION}"
          --help-option=--help --output=${page}
          --include=${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m
          "${kelvra_man_runner}$<TARGET_FILE:${program}>"
        DEPENDS ${program} ${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m
        VERBATIM)
      list(APPEND kelvra_man_pages ${page})
    endforeach()
    add_custom_target(kelvra_man_pages ALL DEPENDS ${kelvra_man_pages})
    install(FILES ${kelvra_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()
