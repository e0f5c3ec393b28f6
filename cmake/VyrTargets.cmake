# Helpers that keep each folder's build file to a line or two.

# vyr_include_root(TARGET PUBLIC|PRIVATE|INTERFACE PATH...): an include folder of the target's own in which
# each path of the tree given (a folder or a file) appears under its own name, and nothing else, so that
# what links the target sees those headers and no others of the tree.
function(vyr_include_root target scope)
  set(root "${CMAKE_BINARY_DIR}/include_root/${target}")
  foreach(path IN LISTS ARGN)
    get_filename_component(parent "${root}/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${path}" "${root}/${path}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "${root}")
endfunction()

# The helpers in tests/common (headers, some with GoogleTest's checks), for the tests and for the benchmarks
# that start test programs: whichever comes first defines them, so benchmarks build without tests too.
function(vyr_add_test_common)
  if(TARGET vyr_test_common)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_library(vyr_test_common INTERFACE)
  vyr_include_root(vyr_test_common INTERFACE tests/common)
  target_link_libraries(vyr_test_common INTERFACE vyr GTest::gtest)
  # The test server run as a child process, and a client that speaks its frames raw: built once for the
  # tests, benchmarks and fuzz targets that use them.
  add_library(vyr_test_server_process STATIC "${PROJECT_SOURCE_DIR}/tests/common/test_server_process.cpp")
  target_link_libraries(vyr_test_server_process PUBLIC vyr_test_common)
  target_compile_definitions(vyr_test_server_process PRIVATE "QVZ_TEST_SERVER_PATH=\"$<TARGET_FILE:qvz_test_server>\"")
  add_dependencies(vyr_test_server_process qvz_test_server)
  add_library(vyr_test_raw_client STATIC "${PROJECT_SOURCE_DIR}/tests/common/raw_client.cpp")
  target_link_libraries(vyr_test_raw_client PUBLIC vyr_test_common qvz_protocol)
endfunction()

# vyr_add_test_folder(FOLDER SOURCE...): one GoogleTest executable per test folder, test_<folder>, from the
# sources listed (named from the folder). The folder's own headers are reachable as "tests/<folder>/...".
function(vyr_add_test_folder dir)
  get_filename_component(dir "${dir}" ABSOLUTE)
  get_filename_component(name "${dir}" NAME)
  list(TRANSFORM ARGN PREPEND "${dir}/" OUTPUT_VARIABLE sources)
  add_executable(test_${name} ${sources})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${dir}")
  vyr_include_root(test_${name} PRIVATE "${folder}")
  target_link_libraries(test_${name} PRIVATE vyr vyr_test_common GTest::gtest GTest::gtest_main GTest::gmock)
  vyr_link_process_allocator(test_${name})
  vyr_link_entry(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# A program a test folder starts in a process of its own, built beside that folder's tests and set up as
# any executable on the library.
function(vyr_add_test_child target source)
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE vyr)
  vyr_link_process_allocator(${target})
  vyr_link_entry(${target})
endfunction()

# With VYR_REPLACE_MALLOC on, the executable's malloc and new are served by the library's default heap.
function(vyr_link_process_allocator target)
  if(VYR_REPLACE_MALLOC)
    target_link_libraries(${target} PRIVATE vyr_malloc)
  endif()
endfunction()

# Every executable on the library: its start-up before the C runtime's initialisers, and the exit hooks.
function(vyr_link_entry target)
  target_link_libraries(${target} PRIVATE vyr_entry_executable)
endfunction()

# Every shared object on the library (a module or a shared library): its own start-up, its own copy of the
# library kept inside it, and the load announcements exported.
# Its own code is hidden too, inline and template code of the library included, so that no other module
# binds to it: what it offers it marks with visibility("default").
function(vyr_link_shared_entry target)
  target_link_libraries(${target} PRIVATE vyr_entry_shared)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Keeps a copy of the SDK library in _dir for _target, which loads it from beside itself; copied whenever
# the library changes, not only when _target relinks.
function(vyr_copy_sdk_beside target dir)
  add_custom_command(OUTPUT "${dir}/QVZSdk.x64.so"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:QVZSdk>" "${dir}/QVZSdk.x64.so"
    DEPENDS QVZSdk "$<TARGET_FILE:QVZSdk>" VERBATIM)
  add_custom_target(${target}_sdk_copy DEPENDS "${dir}/QVZSdk.x64.so")
  add_dependencies(${target} ${target}_sdk_copy)
endfunction()

# vyr_sources_not_built(SOURCE...): sources listed where their target is defined, but left out of this
# configuration (their target is not built in it), named relative to the current folder.
function(vyr_sources_not_built)
  foreach(source IN LISTS ARGN)
    get_filename_component(source "${source}" ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY VYR_SOURCES_NOT_BUILT "${source}")
  endforeach()
endfunction()

# Fails the configuration, naming them, when .cpp files under the folders the build adds are in no target's
# source list: every file is listed beside its target, so a new one left out would otherwise go unbuilt
# without a word.
function(vyr_check_sources_listed)
  get_property(listed GLOBAL PROPERTY VYR_SOURCES_NOT_BUILT)
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "^\\$<")
          get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${source_dir}")
          list(APPEND listed "${source}")
        endif()
      endforeach()
    endforeach()
  endwhile()

  set(unlisted "")
  get_property(folders DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${folder}/*.cpp")
    foreach(source IN LISTS found)
      if(NOT source IN_LIST listed)
        file(RELATIVE_PATH source "${PROJECT_SOURCE_DIR}" "${source}")
        string(APPEND unlisted "\n  ${source}")
      endif()
    endforeach()
  endforeach()
  if(unlisted)
    message(FATAL_ERROR "Sources in no target's list (add each to the list of its target, in its folder's "
      "CMakeLists.txt or the one above it):${unlisted}")
  endif()
endfunction()
