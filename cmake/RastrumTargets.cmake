# Shared compile settings and the helper that turns one source folder into one static library.

function(rastrum_set_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(RASTRUM_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

if(RASTRUM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A sanitizer build with fuzzers instruments the libraries for coverage as well, so that the
# fuzzers are guided by what happens inside the readers, not only in their small entry files.
if(RASTRUM_SANITIZE AND RASTRUM_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# rastrum_library(NAME DEPS...) : every .cpp of the current folder becomes the static library NAME.
function(rastrum_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT sources)
    # A folder whose units have not landed yet still yields a library, so dependants link.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${placeholder} "namespace { [[maybe_unused]] int ${name}_empty = 0; }\n")
    set(sources ${placeholder})
  endif()
  add_library(${name} STATIC ${sources} ${headers})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
  rastrum_set_warnings(${name})
endfunction()

# rastrum_test_suite(NAME DEPS...) : every .cpp of the current test folder becomes one GoogleTest binary.
function(rastrum_test_suite name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    RASTRUM_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    RASTRUM_CORPUS_DIR="${RASTRUM_CORPUS_DIR}"
    RASTRUM_BUILD_DIR="${PROJECT_BINARY_DIR}")
  rastrum_set_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
