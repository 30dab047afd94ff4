# Every build computes alike: the toolchain's architecture options (SSE2
# arithmetic on i686), and no fused multiply-add, which would round a scaled
# sample once where another build rounds twice. Options, not cached flags, so
# that a tree configured before keeps up.
if(NOT MSVC)
  add_compile_options(${STARVANE_ARCH_FLAGS} -ffp-contract=off)
endif()

# A fuzz tree instruments the plug-ins' code for coverage (fuzz/). Every
# executable links the coverage runtime, so that the tests that link that
# code, or load the plug-ins, build and run in such a tree as well; a shared
# library or module links none and resolves the hooks against its executable.
if(STARVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "STARVANE_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  add_link_options(-fsanitize=fuzzer-no-link)
  # The hooks include a thread-local variable that the runtime's own export
  # list leaves out.
  set(CMAKE_ENABLE_EXPORTS ON)
endif()

# starvane_resources(<target> <edition>): generates the edition's resource
# bytes and string table and adds them to the plug-in target.
function(starvane_resources target edition)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/resources/${edition})
  set(gen ${PROJECT_SOURCE_DIR}/src/resources/resgen.py)
  set(outputs ${out}/pipl.bin ${out}/aete.bin ${out}/resources.rc ${out}/resources_posix.cpp)
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${gen} --edition ${edition} --out ${out} --version ${PROJECT_VERSION}
    DEPENDS ${gen} ${PROJECT_BINARY_DIR}/generated/starvane_version.h
    COMMENT "Resources of the ${edition} edition")
  if(WIN32)
    set_source_files_properties(${out}/resources.rc PROPERTIES
      OBJECT_DEPENDS "${out}/pipl.bin;${out}/aete.bin")
    target_sources(${target} PRIVATE ${out}/resources.rc)
  else()
    target_sources(${target} PRIVATE ${out}/resources_posix.cpp)
    # The resources are sections a host reads by size: clang's AddressSanitizer
    # would pad each with a redzone.
    if(STARVANE_SANITIZE)
      set_source_files_properties(${out}/resources_posix.cpp PROPERTIES
        COMPILE_OPTIONS -fno-sanitize=address)
    endif()
  endif()
  set_property(TARGET ${target} PROPERTY STARVANE_RESOURCE_DIR ${out})
endfunction()

# starvane_plugin(<target>): a format plug-in library whose only export is ENTRYPOINT.
function(starvane_plugin target)
  if(WIN32)
    add_library(${target} SHARED)
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".8bi")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/win32/entrypoint.def)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    add_library(${target} MODULE)
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".8bi")
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    # clang links the sanitizer and fuzzer runtimes into the executable only:
    # a sanitized module resolves them against the host that loads it.
    if(NOT ((STARVANE_SANITIZE OR STARVANE_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/plugins
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/plugins)
  # Installed into the plug-in folder plughost finds beside its bin/; a DLL's
  # import library is of no use to a host.
  install(TARGETS ${target}
    LIBRARY DESTINATION ${STARVANE_INSTALL_PLUGINDIR} COMPONENT runtime
    RUNTIME DESTINATION ${STARVANE_INSTALL_PLUGINDIR} COMPONENT runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime EXCLUDE_FROM_ALL)
endfunction()

# starvane_gzip(<source> <output>): the file gzipped at build time, without a
# name or time stamp in it, as Debian wants manuals and changelogs.
function(starvane_gzip source output)
  get_filename_component(source ${source} ABSOLUTE)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source} VERBATIM)
  file(RELATIVE_PATH name ${PROJECT_BINARY_DIR} ${output})
  string(MAKE_C_IDENTIFIER "gzip_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
