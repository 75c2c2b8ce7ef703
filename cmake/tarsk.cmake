# Build helpers shared by every component.

function(tarsk_add_children parent)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${parent}
       ${PROJECT_SOURCE_DIR}/${parent}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${parent}/${_child}/CMakeLists.txt)
      add_subdirectory(${parent}/${_child})
    endif()
  endforeach()
endfunction()

# tarsk_component(<name> SOURCES ... DEPS ...): the component's library, tarsk_<name>.
# Headers are included as "<name>/<file>.h" from the src/ root.
function(tarsk_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tarsk_${name} STATIC ${A_SOURCES})
  target_include_directories(tarsk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tarsk_${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(tarsk_${name} PUBLIC ${A_DEPS})
endfunction()

# tarsk_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, <name>_test,
# whose cases ctest discovers one by one.
function(tarsk_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name}_test ${A_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ${A_PROPERTIES})
endfunction()
