# ads_static_runtime(target): a Windows program or library with the C++ runtime linked in, so
# that it needs only system DLLs beside it; nothing elsewhere.
function(ads_static_runtime target)
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
endfunction()

# The header-only libraries the tools use, as the targets CLI11::CLI11 and
# nlohmann_json::nlohmann_json for every folder. A native build takes Debian's packages; a cross
# build (mingw-w64) takes the same headers through a folder that holds only them, so that the
# target's compiler never sees the build machine's other headers in /usr/include.
if(NOT ADS_TOOLS)
  return()
elseif(NOT CMAKE_CROSSCOMPILING)
  find_package(CLI11 CONFIG REQUIRED GLOBAL)
  find_package(nlohmann_json REQUIRED GLOBAL)
  return()
endif()
set(ADS_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ADS_HOST_HEADERS})
foreach(pair "CLI11::CLI11;CLI" "nlohmann_json::nlohmann_json;nlohmann")
  list(GET pair 0 target)
  list(GET pair 1 folder)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "the tools need /usr/include/${folder} (scripts/install-deps.sh linux)")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${ADS_HOST_HEADERS}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ADS_HOST_HEADERS})
endforeach()
