# ads_fuzz_target(NAME name SOURCES ... [LIBS ...])
# The fuzz build makes fuzz_<name> (libFuzzer); a build with tests makes <name>_fuzz_replay, which
# runs every file of fuzz/<name>/corpus (the seeds and the inputs of findings fixed) through the
# same LLVMFuzzerTestOneInput, Windows included.
function(ads_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(ADS_FUZZ)
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
  endif()
  if(ADS_TESTS)
    set(test ${F_NAME}_fuzz_replay)
    ads_add_test(NAME ${test} SOURCES ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzzreplay/CorpusReplay.cpp
                 LIBS ${F_LIBS} LABELS unit)
    target_compile_definitions(${test} PRIVATE ADS_FUZZ_CORPUS="fuzzreplay/${F_NAME}")
    add_custom_command(TARGET ${test} POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_directory
                       ${CMAKE_CURRENT_SOURCE_DIR}/corpus ${CMAKE_BINARY_DIR}/bin/fuzzreplay/${F_NAME} VERBATIM)
  endif()
endfunction()
