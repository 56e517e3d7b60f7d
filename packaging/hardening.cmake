# Hardening as Debian builds its packages: the flags dpkg-buildflags gives
# with hardening=+all (fortified libc calls, a strong stack protector, format
# checks, read-only relocations bound at load time, position-independent
# programs), for every library, module and program of the build. The build
# type keeps its own optimisation and debug flags. Without dpkg-buildflags
# (not a Debian system), the flags it gives on Debian 12.
#
# Only the C library sees these: fortification and the stack protector call
# __*_chk and __stack_chk_fail there, so the program still needs nothing but
# libc at run time with its C++ runtime linked in.
set(ORU_HARDENING_CPPFLAGS -Wdate-time -D_FORTIFY_SOURCE=2)
set(ORU_HARDENING_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
set(ORU_HARDENING_LDFLAGS -Wl,-z,relro -Wl,-z,now)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(DPKG_BUILDFLAGS)
if(DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            --unset=DEB_CPPFLAGS_APPEND --unset=DEB_CXXFLAGS_APPEND --unset=DEB_LDFLAGS_APPEND
                            ${DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # Optimisation, debug information and path mapping belong to the build type.
    list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
    set(ORU_HARDENING_${kind} ${flags})
  endforeach()
endif()

# Fortification needs the optimiser (glibc warns without it), so an unoptimised
# Debug build goes without; everything else holds in every build type.
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${ORU_HARDENING_CPPFLAGS}>" ${ORU_HARDENING_CXXFLAGS})
add_link_options(${ORU_HARDENING_LDFLAGS})
include(CheckPIESupported)
check_pie_supported()
