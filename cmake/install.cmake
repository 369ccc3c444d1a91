# What `cmake --install` and the Debian package (`ninja package`) carry: the
# program, its shell completions, its manual page, and the copyright file and
# changelog that Debian's policy asks of every package (cmake/debian/). The
# completions are printed by the program itself and the manual page by a small
# build-time tool that reads the command tree and README.md, so both say what
# the built program does.
include(GNUInstallDirs)

set(tovane_program tovane-ssh-proxy)
set(tovane_gen ${CMAKE_BINARY_DIR}/generated/share)
set(tovane_run_to_file ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake)
set(tovane_run_to_file_deps ${tovane_run_to_file} ${CMAKE_SOURCE_DIR}/cmake/script_args.cmake)

# The places Debian's shells load completions from under /usr; Homebrew's zsh
# reads site-functions. A /usr/local install on Linux: bash finds its file,
# zsh reads /usr/local/share/zsh/site-functions, fish only /usr/share.
if(APPLE)
  set(tovane_zsh_dir_default ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
else()
  set(tovane_zsh_dir_default ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
endif()
set(TOVANE_ZSH_COMPLETION_DIR ${tovane_zsh_dir_default} CACHE STRING
    "Where the zsh completion is installed, relative to the prefix")
set(TOVANE_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d CACHE STRING
    "Where the fish completion is installed, relative to the prefix")

# The package's prefix: the manual page names the completions' places under it.
set(tovane_package_prefix /usr)
set(tovane_completions
    bash "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" "${tovane_program}"
    zsh "${TOVANE_ZSH_COMPLETION_DIR}" "_${tovane_program}"
    fish "${TOVANE_FISH_COMPLETION_DIR}" "${tovane_program}.fish")
set(tovane_generated_files)
set(tovane_installed_completions)
while(tovane_completions)
  list(POP_FRONT tovane_completions shell dir name)
  set(out ${tovane_gen}/${shell}/${name})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -P ${tovane_run_to_file}
            -- $<TARGET_FILE:tovane-ssh-proxy> completion ${shell}
    DEPENDS tovane-ssh-proxy ${tovane_run_to_file_deps}
    COMMENT "Generating the ${shell} completion"
    VERBATIM)
  install(FILES ${out} DESTINATION ${dir})
  list(APPEND tovane_generated_files ${out})
  list(APPEND tovane_installed_completions ${shell}=${tovane_package_prefix}/${dir}/${name})
endwhile()

# The manual page tool links the command layer; the program gains nothing.
# It takes what the program does, the guides for a new user and the
# troubleshooting table from README.md.
add_executable(gen_manpage tools/gen_manpage.cc)
target_link_libraries(gen_manpage PRIVATE tovane)
find_program(TOVANE_GZIP gzip REQUIRED)
set(tovane_man ${tovane_gen}/man/${tovane_program}.1.gz)
add_custom_command(
  OUTPUT ${tovane_man}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${tovane_man} -DGZIP=${TOVANE_GZIP} -P ${tovane_run_to_file}
          -- $<TARGET_FILE:gen_manpage> ${CMAKE_SOURCE_DIR}/README.md ${tovane_installed_completions}
  DEPENDS gen_manpage ${tovane_run_to_file_deps} ${CMAKE_SOURCE_DIR}/README.md
  COMMENT "Generating the manual page"
  VERBATIM)
install(FILES ${tovane_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
list(APPEND tovane_generated_files ${tovane_man})

# The changelog, compressed as policy wants it (gzip -9n, reproducible).
set(tovane_changelog ${tovane_gen}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${tovane_changelog}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${tovane_changelog} -DGZIP=${TOVANE_GZIP} -P ${tovane_run_to_file}
          -- ${CMAKE_COMMAND} -E cat ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog ${tovane_run_to_file_deps}
  COMMENT "Compressing the changelog"
  VERBATIM)
install(FILES ${tovane_changelog} ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
list(APPEND tovane_generated_files ${tovane_changelog})
add_custom_target(completions_and_manpage ALL DEPENDS ${tovane_generated_files})

install(TARGETS tovane-ssh-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's, or `cmake --install --strip`) drops the
# compiler's version notes too, as Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${tovane_program}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# The Debian package: `ninja package` writes tovane-ssh-proxy_<version>_<arch>.deb.
set(TOVANE_PACKAGE_MAINTAINER "Tovane <support@tovane.dev>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${tovane_program})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSH ProxyCommand bridge to Tovane remote sandboxes")
set(CPACK_PACKAGE_DESCRIPTION
    "OpenSSH runs tovane-ssh-proxy as its ProxyCommand to reach a Tovane remote
development sandbox: it checks the API key from the environment with the
Tovane API, finds the workspace, and relays SSH's bytes over a TLS WebSocket
to the workspace.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${tovane_package_prefix})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# bash loads the completion only through the bash-completion package.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, ca-certificates, bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
