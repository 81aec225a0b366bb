# morlith_warnings(TARGET)
#   The warning flags of every target built from the project's sources:
#   -Wall -Wextra, and -Werror when MORLITH_WERROR is on. g++ 12 reports a
#   false mismatched-new-delete on Asio's coroutine frames, so that warning
#   is off.
function(morlith_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(MORLITH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# morlith_module(NAME [DEPS targets...] [PRIVATE_DEPS targets...])
#   A static library morlith_NAME from every .cpp in the current directory.
#   Headers are included as "NAME/file.hpp" from src/.
function(morlith_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(morlith_${name} STATIC ${srcs})
  target_include_directories(morlith_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(morlith_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  morlith_warnings(morlith_${name})
endfunction()

# morlith_test(NAME [DEPS targets...])
#   One GoogleTest executable test_NAME from every .cpp in the current
#   directory; each TEST becomes one CTest test.
function(morlith_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  morlith_warnings(test_${name})
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT 120
               ENVIRONMENT "MORLITH_SOURCE_DIR=${PROJECT_SOURCE_DIR};MORLITH_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
