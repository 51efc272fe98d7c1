# `cmake --install build --prefix ~/.local` puts the four programs in bin/,
# their man pages in share/man/man1/ (one per command and subcommand, as
# git has them: mosaicor-publish-rollback(1)) and their bash completion in
# share/bash-completion/completions/. cmake/command_docs.py makes both from
# each program's --help at build time. The target `programs` builds all that
# is installed: scripts/run builds it.
include(GNUInstallDirs)

option(MOSAICOR_MAN_PAGES "Generate the man pages with help2man" ON)
if(MOSAICOR_FUZZ)
  # The fuzz build's programs carry libFuzzer's runtime; nobody installs them.
  set(MOSAICOR_MAN_PAGES OFF)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(MOSAICOR_HELP2MAN_ARGS)
if(MOSAICOR_MAN_PAGES)
  find_program(MOSAICOR_HELP2MAN help2man)
  if(MOSAICOR_HELP2MAN)
    set(MOSAICOR_HELP2MAN_ARGS --help2man ${MOSAICOR_HELP2MAN})
  else()
    message(WARNING "help2man not found (Debian package help2man, installed by scripts/install-deps): "
                    "no man pages")
    set(MOSAICOR_MAN_PAGES OFF)
  endif()
endif()
add_custom_target(programs)

# Installs `target`, its man pages and its completion; `summary` is the
# NAME line of the program's own page.
function(mosaicor_install_program target summary)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(programs ${target})
  if(MOSAICOR_FUZZ)
    return()
  endif()
  set(docs ${CMAKE_CURRENT_BINARY_DIR}/${target}-docs)
  set(stamp ${docs}.stamp)
  set(script ${CMAKE_SOURCE_DIR}/cmake/command_docs.py)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${script} $<TARGET_FILE:${target}> ${target} ${summary} ${docs}
            ${MOSAICOR_HELP2MAN_ARGS}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${target} ${script}
    COMMENT "Making the man pages and completion of ${target}"
    VERBATIM)
  add_custom_target(${target}-docs ALL DEPENDS ${stamp})
  add_dependencies(programs ${target}-docs)
  install(FILES ${docs}/completions/${target}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  if(MOSAICOR_MAN_PAGES)
    install(DIRECTORY ${docs}/man1/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endfunction()
