# `cmake --install build --prefix ~/.local` puts the four programs in bin/
# and their man pages, made from each program's --help and --version by
# help2man at build time, in share/man/man1/.
include(GNUInstallDirs)

option(MOSAICOR_MAN_PAGES "Generate the man pages with help2man" ON)
if(MOSAICOR_FUZZ)
  # The fuzz build's programs carry libFuzzer's runtime; nobody installs them.
  set(MOSAICOR_MAN_PAGES OFF)
endif()
if(MOSAICOR_MAN_PAGES)
  find_program(MOSAICOR_HELP2MAN help2man)
  if(NOT MOSAICOR_HELP2MAN)
    message(WARNING "help2man not found (Debian package help2man, installed by scripts/install-deps): "
                    "no man pages")
    set(MOSAICOR_MAN_PAGES OFF)
  endif()
endif()

# Installs `target` and, when man pages are made, its page; `summary` is the
# page's one-line NAME description.
function(mosaicor_install_program target summary)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT MOSAICOR_MAN_PAGES)
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${MOSAICOR_HELP2MAN} --no-info --no-discard-stderr --section=1
            --name=${summary} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "Making the man page of ${target}"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
