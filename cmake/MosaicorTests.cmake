# Every tests/*_test.cc of a library becomes its own test executable, so a
# library's tests can be built and run one file at a time. Files in
# tests/support/ form a library linked into each of them.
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
  file(GLOB support_sources CONFIGURE_DEPENDS ${dir}/support/*.cc)
  set(support_target "")
  if(support_sources)
    get_filename_component(lib_name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(support_target ${lib_name}_test_support)
    add_library(${support_target} STATIC ${support_sources})
    target_include_directories(${support_target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${support_target} PUBLIC ${ARG_LIBS} GTest::gtest)
    target_compile_definitions(${support_target} PUBLIC ${test_definitions})
  endif()
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    add_dependencies(${name} mosaicor mosaicor-inspect fault_inject)
    target_link_libraries(${name} PRIVATE ${support_target} ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE ${test_definitions})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
