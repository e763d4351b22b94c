# vorlan_package(DEPS <targets...> [TEST_DEPS <targets...>] [SOURCES <files...>])
#
# Declares the package of the calling folder: a static library named after the
# folder's path under src/ (src/tools/filesystem -> vorlan_tools_filesystem)
# from every *.cc in the folder that is not a test, and, when the folder has
# *_test.cc files, one test program registered with CTest under the package's
# name as label (tools/filesystem).
function(vorlan_package)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" flat "${rel}")
  set(target "vorlan_${flat}")

  file(GLOB all_cc CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(srcs ${PKG_SOURCES})
  set(tests)
  foreach(f IN LISTS all_cc)
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests "${f}")
    elseif(NOT f MATCHES "_main\\.cc$")
      list(APPEND srcs "${f}")
    endif()
  endforeach()

  if(srcs)
    add_library(${target} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${target} ${scope} ${PKG_DEPS} nlohmann_json::nlohmann_json fmt::fmt
                        Threads::Threads)
  if(srcs)
    target_precompile_headers(${target} REUSE_FROM vorlan_pch)
  endif()
  set_property(GLOBAL APPEND PROPERTY VORLAN_PACKAGES "${rel}")

  if(tests)
    set(test_target "${target}_test")
    add_executable(${test_target} ${tests})
    target_link_libraries(${test_target} PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gmock
                          GTest::gtest GTest::gtest_main)
    target_precompile_headers(${test_target} REUSE_FROM vorlan_pch)
    # __FILE__ is relative under ccache's base folder; tests that read files
    # beside them use this instead.
    target_compile_definitions(${test_target} PRIVATE
                               VORLAN_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    gtest_discover_tests(${test_target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${rel}"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
endfunction()
