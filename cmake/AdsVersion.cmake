# ads_version: the include folder of AdsVersion.h (the project's version, the build number and
# the commit), brought up to date before anything that includes it is compiled.
set(ADS_VERSION_DIR ${CMAKE_BINARY_DIR}/version)
set(ADS_VERSION_HEADER ${ADS_VERSION_DIR}/AdsVersion.h)
add_custom_target(ads_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DOUT=${ADS_VERSION_HEADER} -DPROJECT=${PROJECT_NAME}
          -DMAJOR=${PROJECT_VERSION_MAJOR} -DMINOR=${PROJECT_VERSION_MINOR} -DPATCH=${PROJECT_VERSION_PATCH}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${ADS_VERSION_HEADER}
  COMMENT "" VERBATIM)
add_library(ads_version INTERFACE)
target_include_directories(ads_version INTERFACE ${ADS_VERSION_DIR})
add_dependencies(ads_version ads_version_header)
