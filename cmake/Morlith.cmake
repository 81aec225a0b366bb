# morlith_warnings(TARGET)
#   The warning flags of every target built from the project's sources:
#   -Wall -Wextra, and -Werror when MORLITH_WERROR is on. g++ 12 reports a
#   false mismatched-new-delete on Asio's coroutine frames, so that warning
#   is off. In a unity build every source is an included file, and g++
#   reports each coroutine frame holding a type of a file's anonymous
#   namespace (subobject-linkage); that warning is off there too.
function(morlith_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    if(MORLITH_UNITY)
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(MORLITH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# morlith_batched(OUT_VAR NAME SOURCES...)
#   The sources to compile for target NAME. With MORLITH_UNITY on, they are
#   grouped, in sorted order, eight to a generated file that includes them
#   by their path in the source tree: what the files of a batch instantiate
#   alike (Asio, Beast, JSON, GoogleTest) is compiled once per batch, and the
#   generated text is the same in every clone, so clones share one compiler
#   cache. A source with compile definitions of its own (set before the
#   target is made) stays a unit of its own. Otherwise OUT_VAR is SOURCES.
function(morlith_batched out name)
  set(srcs ${ARGN})
  if(NOT MORLITH_UNITY)
    set(${out} ${srcs} PARENT_SCOPE)
    return()
  endif()
  list(SORT srcs)
  set(batches "")
  set(alone "")
  foreach(src ${srcs})
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    if(defs)
      list(APPEND alone ${src})
    endif()
  endforeach()
  if(alone)
    list(REMOVE_ITEM srcs ${alone})
  endif()
  set(text "")
  set(count 0)
  list(LENGTH srcs total)
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR in_batch "${count} % 8")
    if(in_batch EQUAL 0 OR count EQUAL total)
      list(LENGTH batches index)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
      list(APPEND batches ${batch})
      set(text "")
    endif()
  endforeach()
  set(${out} ${batches} ${alone} PARENT_SCOPE)
endfunction()

# morlith_batch_includes(TARGET)
#   The batches of a target include its sources from the top of the tree.
function(morlith_batch_includes target)
  if(MORLITH_UNITY)
    target_include_directories(${target} AFTER PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# morlith_module(NAME [DEPS targets...] [PRIVATE_DEPS targets...])
#   A static library morlith_NAME from every .cpp in the current directory.
#   Headers are included as "NAME/file.hpp" from src/.
function(morlith_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  morlith_batched(srcs morlith_${name} ${srcs})
  add_library(morlith_${name} STATIC ${srcs})
  target_include_directories(morlith_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  morlith_batch_includes(morlith_${name})
  target_link_libraries(morlith_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  morlith_warnings(morlith_${name})
endfunction()

# morlith_test(NAME [DEPS targets...])
#   One GoogleTest executable test_NAME from every .cpp in the current
#   directory; each TEST becomes one CTest test.
function(morlith_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  morlith_batched(srcs test_${name} ${srcs})
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  morlith_batch_includes(test_${name})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  morlith_warnings(test_${name})
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT 120
               ENVIRONMENT "MORLITH_SOURCE_DIR=${PROJECT_SOURCE_DIR};MORLITH_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
