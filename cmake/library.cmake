# The installed library, liblzpatch: one archive and one shared object that
# hold common, delta, package and patch, with include/lzpatch.h as their
# only interface (every other symbol is hidden in the shared object). The
# install also puts the four programs, a CMake package (lzpatch::lzpatch,
# the shared library, and lzpatch::lzpatch_static), lzpatch.pc and the
# manual pages in place.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LZPATCH_PARTS lzpatch_common lzpatch_delta lzpatch_package lzpatch_patch)
set_target_properties(${LZPATCH_PARTS} PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
set(lzpatch_objects)
foreach(part ${LZPATCH_PARTS})
  list(APPEND lzpatch_objects $<TARGET_OBJECTS:${part}>)
endforeach()

# What linking C++ code needs beyond what linking C code gets anyway
# (libstdc++ and libm with GCC): a C program that links the archive must
# not have to know that the library is written in C++.
set(LZPATCH_RUNTIME_LIBS ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM LZPATCH_RUNTIME_LIBS ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES LZPATCH_RUNTIME_LIBS)

add_library(lzpatch_static STATIC ${lzpatch_objects})
add_library(lzpatch_shared SHARED ${lzpatch_objects})
foreach(lib lzpatch_static lzpatch_shared)
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME lzpatch LINKER_LANGUAGE CXX)
endforeach()
target_link_libraries(lzpatch_static INTERFACE ${LZPATCH_RUNTIME_LIBS})
set_target_properties(lzpatch_static PROPERTIES EXPORT_NAME lzpatch_static)
set_target_properties(lzpatch_shared PROPERTIES EXPORT_NAME lzpatch
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# Nothing of the shared object may stay unresolved until load time.
target_link_options(lzpatch_shared PRIVATE -Wl,--no-undefined)
add_library(lzpatch::lzpatch ALIAS lzpatch_shared)
add_library(lzpatch::lzpatch_static ALIAS lzpatch_static)

install(TARGETS lzpatch lzpatch-make lzpatch-info lzpatch-pkg
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  install(TARGETS lzpatch-set RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS lzpatch_static lzpatch_shared EXPORT lzpatchTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/lzpatch.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lzpatch)
install(EXPORT lzpatchTargets NAMESPACE lzpatch:: DESTINATION ${cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lzpatchConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lzpatchConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lzpatchConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lzpatchConfig.cmake ${PROJECT_BINARY_DIR}/lzpatchConfigVersion.cmake
  DESTINATION ${cmake_dir})

# lzpatch.pc finds its prefix from where it lies, so the tree can be moved.
file(RELATIVE_PATH LZPATCH_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" LZPATCH_PC_TO_PREFIX "${LZPATCH_PC_TO_PREFIX}")
list(TRANSFORM LZPATCH_RUNTIME_LIBS PREPEND -l OUTPUT_VARIABLE runtime_flags)
string(JOIN " " LZPATCH_PC_LIBS_PRIVATE ${runtime_flags})
configure_file(${PROJECT_SOURCE_DIR}/cmake/lzpatch.pc.in ${PROJECT_BINARY_DIR}/lzpatch.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lzpatch.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual pages, with the version filled in.
set(pages lzpatch.1 lzpatch-make.1 lzpatch-info.1 lzpatch-pkg.1 lzpatch-exit.7 lzpatch.3)
if(NOT WIN32)
  list(APPEND pages lzpatch-set.1)
endif()
foreach(page ${pages})
  configure_file(${PROJECT_SOURCE_DIR}/doc/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
