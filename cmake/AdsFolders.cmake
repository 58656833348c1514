# ads_add_subfolders([FOLDERS_VAR]): adds every subfolder of the current folder that has a
# CMakeLists.txt, in name order; the optional variable receives their names.
function(ads_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  set(added)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
      list(APPEND added ${child})
    endif()
  endforeach()
  if(ARGC GREATER 0)
    set(${ARGV0} ${added} PARENT_SCOPE)
  endif()
endfunction()

# ads_folder_includes(TARGET [SCOPE]): gives a driver folder's library an include root of its
# own that holds only this folder (a link to it in the build tree). Sources write
# "<folder>/<File>.h" as everywhere; a library sees its own folder and those of the libraries it
# links, so an include of a folder above it is not found and fails the build.
function(ads_folder_includes target)
  set(scope PUBLIC)
  if(ARGC GREATER 1)
    set(scope ${ARGV1})
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()
