# Every tests/*_test.cc of a library becomes its own test executable, so a
# library's tests can be built and run one file at a time. Each links the
# test-support library (common/testing/).
function(mosaicor_add_tests dir)
  if(NOT MOSAICOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  # Paths of the built executables the end-to-end tests run.
  set(test_definitions MOSAICOR_BIN="$<TARGET_FILE:mosaicor>"
                       MOSAICOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                       MOSAICOR_FAULT_INJECT="$<TARGET_FILE:fault_inject>"
                       MOSAICOR_INSPECT_BIN="$<TARGET_FILE:mosaicor-inspect>")
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cc)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    add_dependencies(${name} mosaicor mosaicor-inspect fault_inject)
    target_link_libraries(${name} PRIVATE mosaicor_test_support ${ARG_LIBS} GTest::gtest
                                          GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE ${test_definitions})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
