# Shared compile rules for the system's code.

set(QOR_WARN -Wall -Wextra -Wformat=2)
# GCC 12 at -O3 reports overlaps and overruns inside libstdc++'s inlined
# string and vector copies (" " + std::to_string(n), vector::insert) that
# cannot happen; -O2 builds keep these warnings.
# QOR_O3_QUIET is shared with the simulator's own warning set.
set(QOR_O3_QUIET "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(w restrict array-bounds stringop-overflow stringop-overread)
    list(APPEND QOR_O3_QUIET $<$<CONFIG:Release>:-Wno-${w}>)
  endforeach()
endif()
list(APPEND QOR_WARN ${QOR_O3_QUIET})
# The lint build (clang): every warning an error; the libraries and the
# server whose locks are annotated add the lock analysis (QOR_LOCK_CHECK).
set(QOR_LOCK_CHECK "")
if(QOR_LINT)
  list(APPEND QOR_WARN -Werror)
  set(QOR_LOCK_CHECK -Wthread-safety)
endif()
set(QOR_COMMON_FLAGS -fno-omit-frame-pointer)

if(QOR_SANITIZE STREQUAL "address")
  list(APPEND QOR_COMMON_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QOR_SANITIZE STREQUAL "thread")
  list(APPEND QOR_COMMON_FLAGS -fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()
if(QOR_BUILD_FUZZ)
  list(APPEND QOR_COMMON_FLAGS -fsanitize=fuzzer-no-link) # coverage for the fuzz targets
endif()
add_compile_options(${QOR_COMMON_FLAGS})

# qor_library(<name> <folder-relative sources...> [LINK libs...])
# One shared library per deliverable, public headers in include/.
function(qor_library name)
  cmake_parse_arguments(QL "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} SHARED ${QL_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QOR_WARN})
  target_link_libraries(${name} PUBLIC ${QL_LINK})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  string(REGEX REPLACE "^lib" "" short ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${short})
endfunction()

# qor_library_needs(<name> <libraries...>): the libraries a shared library
# uses but cannot link, because they use it too (the cycles drawn in
# README.md; the build links a cycle's members in some order, each against
# those before it).  Once it is linked, its dynamic section records their
# names, so that a program linking it alone finds and loads them.  The link
# interface is the caller's: a program that links it links them too.
find_program(QOR_PATCHELF patchelf REQUIRED)
function(qor_library_needs name)
  foreach(dep IN LISTS ARGN)
    string(REGEX REPLACE "^lib" "" short ${dep})
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${QOR_PATCHELF} --add-needed
              ${CMAKE_SHARED_LIBRARY_PREFIX}${short}${CMAKE_SHARED_LIBRARY_SUFFIX} $<TARGET_FILE:${name}>
      VERBATIM)
  endforeach()
  # Found beside it, like the libraries it links.
  set_property(TARGET ${name} APPEND PROPERTY BUILD_RPATH ${CMAKE_BINARY_DIR}/lib)
endfunction()

# qor_program(<name> SOURCES ... LINK ...): programs export their symbols so
# dladdr names threads and dlsym finds handlers.
function(qor_program name)
  cmake_parse_arguments(QP "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${QP_SOURCES})
  target_compile_options(${name} PRIVATE ${QOR_WARN})
  target_link_libraries(${name} PRIVATE ${QP_LINK})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# qor_gtest(<name> LABELS l1;l2 SOURCES ... LINK ... [PROPERTIES k v ...]):
# one GoogleTest executable per library or program, registered with CTest;
# PROPERTIES go to every test it holds.
function(qor_gtest name)
  cmake_parse_arguments(QT "" "TIMEOUT" "SOURCES;LINK;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_compile_options(${name} PRIVATE ${QOR_WARN})
  target_link_libraries(${name} PRIVATE ${QT_LINK} GTest::gtest GTest::gtest_main Threads::Threads)
  # Helpers shared by the suites: #include "qor_test_*.h".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT QT_LABELS)
    set(QT_LABELS unit)
  endif()
  if(NOT QT_TIMEOUT)
    set(QT_TIMEOUT 300)
  endif()
  include(GoogleTest)
  # Test files live under the build tree's tmp/ (scripts/test empties it).
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tmp)
  gtest_discover_tests(${name} PROPERTIES LABELS "${QT_LABELS}" TIMEOUT ${QT_TIMEOUT}
                       ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/tmp" ${QT_PROPERTIES}
                       DISCOVERY_TIMEOUT 60)
endfunction()
