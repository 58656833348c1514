# The driver library: ADS.DLL on Windows (exporting only Driver, importing VKRegion.dll by
# ordinal), libADS.so elsewhere. ads_driver brings the folders below it, in order.
if(TARGET ads_driver)
  add_library(ADS SHARED ${CMAKE_SOURCE_DIR}/driver/Export.cpp)
  set_target_properties(ADS PROPERTIES OUTPUT_NAME ADS)
  target_link_libraries(ADS PRIVATE ads_driver ads_vkregion_import)
  if(WIN32)
    set_target_properties(ADS PROPERTIES PREFIX "" SUFFIX ".DLL")
    target_link_options(ADS PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--kill-at)
    target_link_libraries(ADS PRIVATE ws2_32)
    enable_language(RC)
    configure_file(${CMAKE_SOURCE_DIR}/driver/Version.rc.in ${CMAKE_BINARY_DIR}/driver/Version.rc @ONLY)
    target_sources(ADS PRIVATE ${CMAKE_BINARY_DIR}/driver/Version.rc)
    target_link_libraries(ADS PRIVATE ads_version)
    set_source_files_properties(${CMAKE_BINARY_DIR}/driver/Version.rc PROPERTIES OBJECT_DEPENDS ${ADS_VERSION_HEADER})
    # What integrators install is stripped; the debug information stays beside it in ADS.DLL.debug,
    # linked by name, for a debugger or a crash dump.
    add_custom_command(TARGET ADS POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:ADS> $<TARGET_FILE:ADS>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded --add-gnu-debuglink=$<TARGET_FILE:ADS>.debug $<TARGET_FILE:ADS>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:ADS>
      VERBATIM)
  elseif(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize="))
    # Clang leaves the sanitizer runtime to the executable, so only then may symbols stay open.
    target_link_options(ADS PRIVATE -Wl,--no-undefined)
  endif()
  if(NOT WIN32)
    # Only Driver is exported: the parts' own names must not bind to, or be taken by, a process
    # that has functions of the same names (a test linking the parts, a tool).
    target_link_options(ADS PRIVATE -Wl,--exclude-libs,ALL)
  endif()
endif()
