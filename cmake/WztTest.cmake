# Test helpers.
#
# wzt_add_gtest(<name> SOURCES ... [LIBS ...] [ARGS ...] [NATIVE] [WINDOWS])
#   A GoogleTest program.  NATIVE: built and run in the native tree.
#   WINDOWS: built in the mingw tree and run under Wine, in a prefix of its own.
#   ARGS: the program's arguments in its own test (a filter that leaves out
#   the cases a script test runs with what they need).
#
# wzt_add_wine_test(<name> COMMAND <script> args...)
#   A script test that needs a fresh Wine prefix; the script finds it in
#   $WINEPREFIX and the wine loader in $WZT_WINE.

set(WZT_WINE_TEMPLATE ${CMAKE_BINARY_DIR}/wine-template)
set(WZT_WINE_RUN ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh)

if(WZT_TESTS)
  if(WZT_WINDOWS)
    # GoogleTest from Debian's source package, built with the cross compiler.
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    set(WZT_GTEST_LIBS GTest::gtest GTest::gmock)
    set(WZT_GTEST_MAIN GTest::gtest_main)
  else()
    find_package(GTest REQUIRED)
    set(WZT_GTEST_LIBS GTest::gtest GTest::gmock)
    set(WZT_GTEST_MAIN GTest::gtest_main)
  endif()
endif()

function(wzt_add_gtest name)
  cmake_parse_arguments(T "NATIVE;WINDOWS;OWN_MAIN" "" "SOURCES;LIBS;DATA;ARGS" ${ARGN})
  if(WZT_WINDOWS AND NOT T_WINDOWS)
    return()
  endif()
  if(NOT WZT_WINDOWS AND NOT T_NATIVE)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${WZT_GTEST_LIBS})
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${WZT_GTEST_MAIN})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(WZT_WINDOWS)
    add_test(NAME ${name} COMMAND ${WZT_WINE_RUN} ${WZT_WINE_TEMPLATE} $<TARGET_FILE:${name}> ${T_ARGS})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_template)
  else()
    add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "WZT_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;WZT_BUILD=${CMAKE_BINARY_DIR}")
endfunction()

# wzt_add_wine_test(name [ONE_SERVER] COMMAND script args...): ONE_SERVER
# keeps one wineserver for the whole script (wine-run.sh --one-server).
function(wzt_add_wine_test name)
  cmake_parse_arguments(T "ONE_SERVER" "" "COMMAND" ${ARGN})
  if(NOT WZT_WINDOWS)
    return()
  endif()
  set(server)
  if(T_ONE_SERVER)
    set(server --one-server)
  endif()
  add_test(NAME ${name} COMMAND ${WZT_WINE_RUN} ${WZT_WINE_TEMPLATE} ${server} --script ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_template
    ENVIRONMENT "WZT_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;WZT_BUILD=${CMAKE_BINARY_DIR};WZT_SOURCE=${CMAKE_SOURCE_DIR}")
endfunction()

if(WZT_WINDOWS AND WZT_TESTS)
  add_test(NAME wine_template COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-template.sh ${WZT_WINE_TEMPLATE})
  set_tests_properties(wine_template PROPERTIES FIXTURES_SETUP wine_template)
endif()
