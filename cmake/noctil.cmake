# Helpers shared by every wing of the tree.
#
# Sources are collected by glob so that a new module needs no build edits: every *.cpp below a
# wing's directory is library code, every *_test.cpp is a unit test, and every *_stress_test.cpp is
# a concurrency test that the ThreadSanitizer build runs as well.

# noctil_collect(<dir> <lib_var> <test_var> <stress_var>)
function(noctil_collect dir lib_var test_var stress_var)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(lib "")
  set(tests "")
  set(stress "")
  foreach(f IN LISTS all)
    if(f MATCHES "_stress_test\\.cpp$")
      list(APPEND stress "${f}")
      list(APPEND tests "${f}")
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests "${f}")
    else()
      list(APPEND lib "${f}")
    endif()
  endforeach()
  set(${lib_var} "${lib}" PARENT_SCOPE)
  set(${test_var} "${tests}" PARENT_SCOPE)
  set(${stress_var} "${stress}" PARENT_SCOPE)
endfunction()

# noctil_add_tests(<name> <sources> <libs...>): one GoogleTest executable registered with CTest.
function(noctil_add_tests name sources)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
