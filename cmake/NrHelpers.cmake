# Shared build functions of the project.
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/NrVersion.cmake)

# Warnings for our own code only (outside headers come in as system headers).
set(NR_WARNING_FLAGS -Wall -Wextra)

if(NR_SANITIZE)
  string(REPLACE "," ";" _nr_san_list "${NR_SANITIZE}")
  set(NR_SANITIZE_FLAGS "")
  foreach(s IN LISTS _nr_san_list)
    list(APPEND NR_SANITIZE_FLAGS -fsanitize=${s})
  endforeach()
  list(APPEND NR_SANITIZE_FLAGS -fno-omit-frame-pointer)
  if("undefined" IN_LIST _nr_san_list)
    # Not part of "undefined": a double out of an integer's range.
    list(APPEND NR_SANITIZE_FLAGS -fsanitize=float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow)
  endif()
  add_compile_options(${NR_SANITIZE_FLAGS})
  add_link_options(${NR_SANITIZE_FLAGS})
  # clang tells the sanitizers only through __has_feature; the sources
  # test gcc's macros.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    if("address" IN_LIST _nr_san_list)
      add_compile_definitions(__SANITIZE_ADDRESS__=1)
    endif()
    if("thread" IN_LIST _nr_san_list)
      add_compile_definitions(__SANITIZE_THREAD__=1)
    endif()
  endif()
endif()

# The fuzz tree (preset "fuzz"): every source is built with libFuzzer's
# coverage, so that the fuzz programs of tests/fuzz see the paths they take
# through the libraries, not only through their own code.
option(NR_FUZZ_INSTRUMENT "Build every source with libFuzzer's coverage (-fsanitize=fuzzer-no-link)" OFF)
if(NR_FUZZ_INSTRUMENT)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# Line tables only by default (-g1): the sanitizers' and gdb's stack traces
# keep their files, lines and functions; the full debug information of
# types and locals would double the compile and link work of every tree.
option(NR_FULL_DEBUG_INFO "Full debug information (-g) in place of line tables (-g1)" OFF)
if(NOT NR_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()

# lld links the test programs and libraries several times faster than the
# default linker.
option(NR_USE_LLD "Link with lld when it is installed" ON)
set(NR_LINKER_IS_LLD OFF)
if(NR_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" NR_HAVE_LLD)
  if(NR_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
    set(NR_LINKER_IS_LLD ON)
  endif()
endif()

# Debug information is kept compressed in objects and programs: it is most
# of a build tree's size, and the test programs each carry their libraries'
# share of it. gdb and the sanitizers' stack traces read it as it is.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-g -gz")
set(CMAKE_REQUIRED_LINK_OPTIONS "-gz")
check_cxx_source_compiles("int main() { return 0; }" NR_HAVE_COMPRESSED_DEBUG)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NR_HAVE_COMPRESSED_DEBUG)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
# Relative relocations packed (glibc 2.36): a sanitizer build's programs
# carry hundreds of thousands of them, a quarter of their size unpacked.
# lld 14 packs them without the version dependency glibc asks for, so only
# the default linker packs them.
include(CheckLinkerFlag)
if(NOT NR_LINKER_IS_LLD)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" NR_HAVE_PACKED_RELOCS)
  if(NR_HAVE_PACKED_RELOCS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
endif()

# The test programs' own sources are compiled without UndefinedBehaviorSanitizer:
# at -O0 its checks of every access make a test source take twice as long,
# and they check the test's code, not the product's (the libraries under
# test keep them). AddressSanitizer stays on everywhere, so that its view
# of memory is one over the whole program. NR_SANITIZE_TEST_CODE_UNDEFINED=ON
# checks the test code too.
option(NR_SANITIZE_TEST_CODE_UNDEFINED "UndefinedBehaviorSanitizer in the test programs' own sources too" OFF)
set(NR_TEST_CODE_FLAGS "")
if(NR_SANITIZE MATCHES "undefined" AND NOT NR_SANITIZE_TEST_CODE_UNDEFINED)
  set(NR_TEST_CODE_FLAGS -fno-sanitize=undefined,float-cast-overflow)
endif()

# ThreadSanitizer's settings for every test; the programs a test starts
# inherit them. Qt, GLib and the other outside libraries are not built with
# the sanitizer: their own accesses are left out; the hand-offs our code
# makes through Qt are marked in the code (nrplatform/HandOff.h). A report
# makes the process end with status 66.
set(NR_TSAN_EXTRA_OPTIONS "" CACHE STRING "More ThreadSanitizer options for the tests, e.g. log_path=/tmp/tsan")
set(NR_TEST_SANITIZER_ENV "")
if(NR_SANITIZE MATCHES "thread")
  set(_nr_tsan "ignore_noninstrumented_modules=1:suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan.supp")
  string(APPEND _nr_tsan ":halt_on_error=0:exitcode=66:second_deadlock_stack=1")
  if(NR_TSAN_EXTRA_OPTIONS)
    string(APPEND _nr_tsan ":${NR_TSAN_EXTRA_OPTIONS}")
  endif()
  set(NR_TEST_SANITIZER_ENV "TSAN_OPTIONS=${_nr_tsan}")
endif()
# LeakSanitizer's suppressions (allocations kept by outside libraries to the
# end of the process), likewise for every test and what it starts.
if(NR_SANITIZE MATCHES "address")
  list(APPEND NR_TEST_SANITIZER_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp")
endif()
# clang's sanitizer runtimes name the functions and lines of a report
# through the symbolizer of the same LLVM release.
if(NR_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  string(REGEX MATCH "^[0-9]+" _nr_llvm_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(NR_LLVM_SYMBOLIZER NAMES llvm-symbolizer-${_nr_llvm_major} llvm-symbolizer
               HINTS /usr/lib/llvm-${_nr_llvm_major}/bin)
  if(NR_LLVM_SYMBOLIZER)
    list(APPEND NR_TEST_SANITIZER_ENV "ASAN_SYMBOLIZER_PATH=${NR_LLVM_SYMBOLIZER}")
  endif()
endif()

# nr_test_sanitizer_env(<test>...): tests added by add_test (scripts) get the
# sanitizer settings nr_add_test gives its tests.
function(nr_test_sanitizer_env)
  if(NR_TEST_SANITIZER_ENV)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${NR_TEST_SANITIZER_ENV})
  endif()
endfunction()

# The test programs share one precompiled header of outside headers
# (tests/support/pch) where the compiler gains from it beside the unity
# batches: clang reads it in a fraction of the time the headers take.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_nr_pch_default ON)
else()
  set(_nr_pch_default OFF)
endif()
option(NR_TEST_PCH "One precompiled header of outside headers for every test program" ${_nr_pch_default})

# nr_test_code_options(<target>): the flags of a test program's own code,
# which the test programs' precompiled header is built with too. The code
# under test runs as built; the test's own code is compiled without
# optimisation, which halves its compile time.
function(nr_test_code_options target)
  target_compile_options(${target} PRIVATE ${NR_TEST_CODE_FLAGS})
  if(NOT NR_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# nr_target_defaults(<target>): warnings and the project's common settings.
function(nr_target_defaults target)
  target_compile_options(${target} PRIVATE ${NR_WARNING_FLAGS})
endfunction()

# Unity builds: every target's sources are compiled in batches, one
# translation unit each, so that the outside headers are parsed and their
# code generated once a batch instead of once a source. Names at file scope
# must then differ between the sources of one target; a source that cannot
# be batched is marked SKIP_UNITY_BUILD_INCLUSION.
option(NR_UNITY_BUILD "Compile the sources of each target in batches" ON)
set(NR_UNITY_BATCH_SIZE 16 CACHE STRING "Sources in one batch of a unity build")
if(NR_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${NR_UNITY_BATCH_SIZE})
endif()

# nr_unity_skip(<source>...): sources compiled on their own in a unity
# build (names at file scope that another source of the target has too, or
# Qt's keyword macros meeting code that needs the words). Call it in the
# folder that adds the target.
function(nr_unity_skip)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# nr_shared_library(<target> EXPORT_DEFINE <NAME> SOURCES ...)
# A shared library with hidden default visibility; <NAME> is defined while
# the library itself is built, so its export header can tell the two sides.
function(nr_shared_library target)
  cmake_parse_arguments(A "" "EXPORT_DEFINE" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(A_EXPORT_DEFINE)
    target_compile_definitions(${target} PRIVATE ${A_EXPORT_DEFINE})
  endif()
  nr_target_defaults(${target})
endfunction()

# nr_add_test(<name> LABELS <l>... SOURCES <f>... [LIBS <t>...] [GUI] [X11 [GL]]
#             [ENVIRONMENT K=V...] [SERIAL] [OTHER_USERS] [TIMEOUT <s>])
# A GoogleTest program whose cases CTest runs one by one. GUI tests get a
# QApplication on the offscreen platform; X11 tests run on a private Xvfb,
# with OpenGL only when GL is given (the web engine's views). OTHER_USERS:
# the program runs programs as other user ids, which must reach its
# temporary folders, so they lie in its folder of the build tree (which
# those ids enter for the libraries), not below a TMPDIR that may be private.
function(nr_add_test name)
  cmake_parse_arguments(A "GUI;X11;GL;SERIAL;OTHER_USERS" "TIMEOUT" "LABELS;SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  nr_target_defaults(${name})
  nr_test_code_options(${name})
  if(NR_LINKER_IS_LLD)
    # Not position-independent: lld leaves a program's relative relocations
    # unpacked, and a sanitizer build's test program would carry megabytes.
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  if(NR_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM nr_test_pch)
  endif()
  if(A_GUI OR A_X11)
    target_link_libraries(${name} PRIVATE nr_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE nr_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  # Nothing a test leaves behind reaches the real machine state: every test
  # program runs with a root and home of its own in the build tree (the test
  # main adds a temporary one for the process on top).
  set(state ${CMAKE_CURRENT_BINARY_DIR}/${name}.state)
  file(MAKE_DIRECTORY ${state}/platform ${state}/home)
  set(env NR_PLATFORM_ROOT=${state}/platform HOME=${state}/home XDG_DATA_HOME=${state}/home/.local/share
          XDG_CONFIG_HOME=${state}/home/.config XDG_CACHE_HOME=${state}/home/.cache
          XDG_STATE_HOME=${state}/home/.local/state ${NR_TEST_SANITIZER_ENV} ${A_ENVIRONMENT})
  if(A_OTHER_USERS)
    file(MAKE_DIRECTORY ${state}/tmp)
    list(APPEND env TMPDIR=${state}/tmp)
  endif()
  if(A_X11)
    list(APPEND env QT_QPA_PLATFORM=xcb)
    if(NOT A_GL)
      # Widgets need no OpenGL: without it no Mesa driver is loaded, whose
      # buffers are reported as leaked from a module unloaded before the
      # leak check (no suppression can name it).
      list(APPEND env QT_XCB_GL_INTEGRATION=none)
    endif()
    set(wrapper ${CMAKE_SOURCE_DIR}/tools/ci/xvfb-wrap.sh)
  else()
    list(APPEND env QT_QPA_PLATFORM=offscreen)
    set(wrapper "")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # The environment goes in through the launcher: test discovery flattens a
  # list-valued ENVIRONMENT property, so only its first entry would survive.
  # Discovery runs the program through the same launcher.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${env};${wrapper}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  # Discovery flattens list-valued properties, so the labels are set by a
  # script of our own that CTest runs after the discovered tests exist.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  set_property(GLOBAL PROPERTY NR_TEST_LABELS_${name} "${A_LABELS}")
endfunction()

# nr_add_test_helper(<name> SOURCES ... [LIBS ...]): a small program that
# tests start as a second process; it lands in bin/ beside the tests.
function(nr_add_test_helper name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  nr_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# nr_add_benchmark(<name> SOURCES ... [LIBS ...]): a Google Benchmark program.
# Benchmarks are not part of "all" and never run by CTest: the target
# "benchmarks" builds them (tools/ci/bench.sh).
function(nr_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY NR_BENCHMARKS ${name})
  nr_target_defaults(${name})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${A_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support)
endfunction()

# nr_add_subdirectories([EXCLUDE <name>...]): add every child folder that
# has a CMakeLists.txt, in name order.
function(nr_add_subdirectories)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child IN_LIST A_EXCLUDE)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# nr_label_cases(<test program> LABELS <l>... CASES <Suite.Case>...): more
# labels for some cases of a test program made by nr_add_test (run after its
# own labels are set, so both hold).
function(nr_label_cases name)
  cmake_parse_arguments(A "" "" "LABELS;CASES" ${ARGN})
  string(MAKE_C_IDENTIFIER "${A_LABELS}" tag)
  get_property(own GLOBAL PROPERTY NR_TEST_LABELS_${name})
  # One script a call: a second call for the same program and labels adds
  # its cases, it does not replace the first call's.
  get_property(calls GLOBAL PROPERTY NR_LABEL_CASES_${name}_${tag})
  if(NOT calls)
    set(calls 0)
  endif()
  math(EXPR calls "${calls} + 1")
  set_property(GLOBAL PROPERTY NR_LABEL_CASES_${name}_${tag} ${calls})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_${tag}_case_labels_${calls}.cmake)
  set(text "if(DEFINED ${name}_TESTS)\n")
  foreach(case IN LISTS A_CASES)
    string(APPEND text "  list(FIND ${name}_TESTS \"${case}\" at)\n"
      "  if(NOT at EQUAL -1)\n"
      "    set_tests_properties(\"${case}\" PROPERTIES LABELS \"${own};${A_LABELS}\")\n"
      "  endif()\n")
  endforeach()
  string(APPEND text "endif()\n")
  file(WRITE ${script} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
