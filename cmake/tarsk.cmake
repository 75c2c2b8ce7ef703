# Build helpers shared by every component.

# A fuzzing tree (TARSK_FUZZ) instruments every library for coverage and
# AddressSanitizer; anything linking one then needs the sanitizer runtime.
set(TARSK_FUZZ_COMPILE_OPTIONS -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g)
if(TARSK_FUZZ)
  add_link_options(-fsanitize=address)
  # Stand-ins for standard headers this clang cannot provide (see the files).
  include_directories(BEFORE ${PROJECT_SOURCE_DIR}/fuzz/compat)
endif()

function(_tarsk_instrument target)
  if(TARSK_FUZZ)
    target_compile_options(${target} PRIVATE ${TARSK_FUZZ_COMPILE_OPTIONS})
  endif()
endfunction()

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
  _tarsk_instrument(tarsk_${name})
endfunction()

# tarsk_test(<name> SOURCES ... DEPS ... [ONE_PROCESS] [PROPERTIES ...]): one
# GoogleTest executable, <name>_test, whose cases ctest discovers one by one.
#
# ONE_PROCESS makes it a single ctest entry, <name>, that runs every case in
# one process instead: a suite that starts something costly in SetUpTestSuite
# (a Redis Cluster takes seconds) then starts it once rather than once per
# case. GoogleTest's summary in the entry's output names each failed case.
# Such an entry is long, so it is weighted to start first in a parallel run.
function(tarsk_test name)
  cmake_parse_arguments(A "ONE_PROCESS" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name}_test ${A_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 COST 1000 ${A_PROPERTIES})
  else()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 ${A_PROPERTIES})
  endif()
endfunction()

# tarsk_proto_library(<name> PROTOS a.proto ... [RENAME_NAMESPACE <from> <to>] [DEPS ...])
# Generates message and gRPC code for the given files (paths relative to proto/)
# into a library tarsk_<name>; include the headers as "<stem>.pb.h" / "<stem>.grpc.pb.h".
# RENAME_NAMESPACE moves the generated C++ namespace (never the wire names),
# for packages whose name collides with a C library symbol.
function(tarsk_proto_library name)
  cmake_parse_arguments(A "" "" "PROTOS;RENAME_NAMESPACE;DEPS" ${ARGN})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${_out})
  set(_srcs)
  foreach(_proto IN LISTS A_PROTOS)
    get_filename_component(_stem ${_proto} NAME_WE)
    get_filename_component(_dir ${_proto} DIRECTORY)
    if(_dir)
      set(_gen ${_out}/${_dir})
    else()
      set(_gen ${_out})
    endif()
    set(_files ${_gen}/${_stem}.pb.h ${_gen}/${_stem}.pb.cc
               ${_gen}/${_stem}.grpc.pb.h ${_gen}/${_stem}.grpc.pb.cc)
    set(_rename)
    if(A_RENAME_NAMESPACE)
      list(GET A_RENAME_NAMESPACE 0 _from)
      list(GET A_RENAME_NAMESPACE 1 _to)
      set(_rename COMMAND sed -i -e "s/namespace ${_from} {/namespace ${_to} {/g"
                                 -e "s/::${_from}::/::${_to}::/g"
                                 -e "s/}  \\/\\/ namespace ${_from}$/}  \\/\\/ namespace ${_to}/g"
                                 ${_files})
    endif()
    add_custom_command(
      OUTPUT ${_files}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${_out} --grpc_out=${_out}
              --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
              -I ${PROJECT_SOURCE_DIR}/proto ${PROJECT_SOURCE_DIR}/proto/${_proto}
      ${_rename}
      DEPENDS ${PROJECT_SOURCE_DIR}/proto/${_proto}
      COMMENT "Generating code for ${_proto}"
      VERBATIM)
    list(APPEND _srcs ${_gen}/${_stem}.pb.cc ${_gen}/${_stem}.grpc.pb.cc)
  endforeach()
  add_library(tarsk_${name} STATIC ${_srcs})
  target_include_directories(tarsk_${name} SYSTEM PUBLIC ${_out})
  target_link_libraries(tarsk_${name} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${A_DEPS})
  _tarsk_instrument(tarsk_${name})
endfunction()

# tarsk_fuzz_target(<name> SOURCES ... DEPS ...): one libFuzzer executable, <name>,
# built only in a TARSK_FUZZ tree; the "fuzz" target builds them all.
function(tarsk_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter
                                         -fsanitize=fuzzer,address -fno-omit-frame-pointer -g)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  add_dependencies(fuzz ${name})
endfunction()
