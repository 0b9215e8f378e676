# The source lists of each platform's build, in one place: the top CMakeLists.txt builds from
# them, and the Linux build checks the Apple lists with them (check_apple_lists.cmake), so the
# Apple build cannot pick up a Linux-only file unnoticed. Globs relative to the source folder.

# The platform-free core: everything the observer decides, with no operating-system header.
set(STRIMLET_CORE_GLOBS
  src/common/*.cpp src/protocol/*.cpp src/output/*.cpp src/main/*.cpp src/window_focus/*.cpp
  src/file_access/*.cpp src/input_cadence/*.cpp src/meeting_presence/*.cpp)
# The entry is the program's own file, outside the core library.
set(STRIMLET_CORE_EXCLUDE "src/main/main\\.cpp$")

set(STRIMLET_APPLE_ADAPTER_GLOBS src/platform/apple/*.cpp src/platform/apple/*.mm)
set(STRIMLET_LINUX_ADAPTER_GLOBS src/platform/linux/*.cpp)

# Unit tests: the core's run everywhere; each platform adds its adapters' tests.
set(STRIMLET_CORE_TEST_GLOBS tests/unit/core/*.cpp)
set(STRIMLET_LINUX_TEST_GLOBS tests/unit/linux/*.cpp)
# The Apple adapters' tests drive them through the stand-in frameworks of tests/apple_layer,
# which only a build without Apple's own headers can use: the Linux build runs them.
set(STRIMLET_APPLE_TEST_GLOBS tests/unit/apple/*.cpp)

get_filename_component(STRIMLET_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# strimlet_glob(OUT GLOBS...): the files the globs name under the source folder, folders below
# them included; a configure step sees files added or removed later.
function(strimlet_glob out)
  set(patterns)
  foreach(glob ${ARGN})
    list(APPEND patterns ${STRIMLET_SOURCE_ROOT}/${glob})
  endforeach()
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB_RECURSE files ${patterns})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${patterns})
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
