# Helpers that keep each folder's build file to a line or two.

# Adds every CMakeLists.txt-bearing subfolder of the current folder.
function(vyr_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# One GoogleTest executable per test folder: test_<folder>, from every .cpp in it.
function(vyr_add_test_folder dir)
  get_filename_component(name "${dir}" NAME)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE vyr GTest::gtest GTest::gtest_main GTest::gmock)
  vyr_link_process_allocator(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# With VYR_REPLACE_MALLOC on, the executable's malloc and new are served by the library's default heap.
function(vyr_link_process_allocator target)
  if(VYR_REPLACE_MALLOC)
    target_link_libraries(${target} PRIVATE vyr_malloc)
  endif()
endfunction()
