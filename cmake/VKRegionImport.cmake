# ads_vkregion_import: how a binary links the host's runtime library VKRegion. On Windows an
# import library made with dlltool from hostif/VKRegion.def, so VKRegion.dll is imported by
# ordinal; elsewhere the VKRegion shared library that host/ builds, by its plain C names.
add_library(ads_vkregion_import INTERFACE)
if(WIN32)
  set(ADS_VKREGION_DEF ${CMAKE_SOURCE_DIR}/hostif/VKRegion.def)
  set(ADS_VKREGION_IMPLIB ${CMAKE_BINARY_DIR}/lib/libVKRegion_ordinals.a)
  add_custom_command(
    OUTPUT ${ADS_VKREGION_IMPLIB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
    COMMAND ${CMAKE_DLLTOOL} --input-def ${ADS_VKREGION_DEF} --dllname VKRegion.dll
            --output-lib ${ADS_VKREGION_IMPLIB}
    DEPENDS ${ADS_VKREGION_DEF}
    COMMENT "Import library for VKRegion.dll (by ordinal)"
    VERBATIM)
  add_custom_target(ads_vkregion_implib DEPENDS ${ADS_VKREGION_IMPLIB})
  add_dependencies(ads_vkregion_import ads_vkregion_implib)
  target_link_libraries(ads_vkregion_import INTERFACE ${ADS_VKREGION_IMPLIB})
else()
  # Resolved when the build is generated, so host/ may define VKRegion after this file.
  target_link_libraries(ads_vkregion_import INTERFACE $<TARGET_NAME_IF_EXISTS:VKRegion>)
endif()
