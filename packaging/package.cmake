# The Debian packages, built by `cpack` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does both):
#   zelto-oru           the program, its gateway module, manual page, completions, secrets helpers
#   zelto-oru-preview   the preview module, which draws pictures in the terminal
#   libkeltram-sdkN     the client library, libkeltram_sdk.so.N (N: KELTRAM_SDK_SOVERSION)
#   libkeltram-sdk-dev  its headers, CMake package, pkg-config file, guide and examples
# Depends are read off the ELF files by dpkg-shlibdeps, the module included.
set(ORU_MAINTAINER "zelto-oru developers <maintainers@zelto-oru.dev>")

# Each package carries the copyright file and the changelog, compressed the
# way Debian wants it (gzip -9, no name or time stamp).
set(ORU_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${ORU_CHANGELOG_GZ} COMMAND_ERROR_IS_FATAL ANY)
set(ORU_SDK_PACKAGE libkeltram-sdk${KELTRAM_SDK_SOVERSION})
foreach(pair program:zelto-oru preview:zelto-oru-preview sdk:${ORU_SDK_PACKAGE} sdk_dev:libkeltram-sdk-dev)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${ORU_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
# The `secrets` helpers a user installs as ~/.local/bin/secrets: examples, so
# not executable here, as Debian wants of documentation.
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/secrets-keyring ${PROJECT_SOURCE_DIR}/docs/examples/secrets-pass
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelto-oru/examples COMPONENT program
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A C++ user reads the guide and starts from the examples (a project of their
# own: examples/CMakeLists.txt builds against the installed library).
install(FILES ${PROJECT_SOURCE_DIR}/docs/sdk.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkeltram-sdk-dev
        COMPONENT sdk_dev PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkeltram-sdk-dev/examples
        COMPONENT sdk_dev FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelto-oru)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORU_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL program preview sdk sdk_dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE zelto-oru)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(ORU_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME zelto-oru)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION net)
# Without it, bash never loads the completion the package installs; without
# the preview module, no picture is drawn in the terminal.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "bash-completion, zelto-oru-preview")
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "command-line client for the Keltram AI gateway
zelto-oru makes and questions AI content through one remote AI gateway:
it asks chat questions, asks about local files, and generates images,
video, music and speech or edits images, saving the returned media into
a gallery folder. Commands that stay local load no HTTP library.")

# The module is loaded by this very build of the program only.
set(CPACK_DEBIAN_PREVIEW_PACKAGE_NAME zelto-oru-preview)
set(CPACK_DEBIAN_PREVIEW_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PREVIEW_PACKAGE_DEPENDS "zelto-oru (= ${ORU_DEB_VERSION})")
set(CPACK_DEBIAN_PREVIEW_DESCRIPTION "pictures in the terminal for zelto-oru
zelto-oru-preview lets zelto-oru draw each image it makes, edits or lists
under its path: with kitty's graphics protocol, iTerm2's inline images,
sixel or coloured Unicode symbols, chosen from the environment. It decodes
png, jpeg and webp with libpng, libjpeg-turbo and libwebp, and draws sixel
and symbols with libchafa.")

set(CPACK_DEBIAN_SDK_PACKAGE_NAME ${ORU_SDK_PACKAGE})
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libs)
# Debian runs ldconfig through a trigger (packaging/drop_ldconfig_calls.cmake
# takes cpack's own calls out again).
# The shlibs and symbols files are the library's own: cpack's shlibs
# generator would look at every package's shared objects, and the gateway
# module, loaded by path and linked by nothing, has no SONAME to list. The
# symbols file is made by dpkg-gensymbols from the library's exports and
# checked against them by tests/package_test.sh, which also says how to
# renew it when the API grows.
configure_file(${PROJECT_SOURCE_DIR}/packaging/shlibs.in ${PROJECT_BINARY_DIR}/packaging/shlibs @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${ORU_SDK_PACKAGE}.symbols ${PROJECT_BINARY_DIR}/packaging/symbols COPYONLY)
set(CPACK_DEBIAN_SDK_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/triggers ${PROJECT_BINARY_DIR}/packaging/shlibs ${PROJECT_BINARY_DIR}/packaging/symbols)
set(CPACK_DEBIAN_SDK_DESCRIPTION "C++ client library for the Keltram AI gateway
keltram_sdk calls the gateway's chat, image, video, music and speech
operations from C++20 coroutines on a Boost.Asio executor, with retries
of transient failures under one idempotency key.

This package holds the shared library.")

set(CPACK_DEBIAN_SDK_DEV_PACKAGE_NAME libkeltram-sdk-dev)
set(CPACK_DEBIAN_SDK_DEV_PACKAGE_SECTION libdevel)
# The library shares Boost.Asio's state with its caller, so a program must
# compile with the Boost release the library was built with (docs/sdk.md, "ABI
# policy"): the found release, major and minor, is pinned.
math(EXPR ORU_BOOST_NEXT_MINOR "${Boost_VERSION_MINOR} + 1")
set(ORU_BOOST_PIN "libboost-dev (>= ${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}), libboost-dev (<< ${Boost_VERSION_MAJOR}.${ORU_BOOST_NEXT_MINOR})")
set(CPACK_DEBIAN_SDK_DEV_PACKAGE_DEPENDS
    "${ORU_SDK_PACKAGE} (= ${ORU_DEB_VERSION}), ${ORU_BOOST_PIN}, libexpected-dev, nlohmann-json3-dev (>= 3)")
set(CPACK_DEBIAN_SDK_DEV_DESCRIPTION "C++ client library for the Keltram AI gateway (development files)
keltram_sdk calls the gateway's chat, image, video, music and speech
operations from C++20 coroutines on a Boost.Asio executor, with retries
of transient failures under one idempotency key.

This package holds the headers, the CMake package (find_package(keltram_sdk)),
the pkg-config file, the guide (sdk.md) and example programs.")

set(CPACK_ORU_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/compress_docs.cmake
                            ${PROJECT_SOURCE_DIR}/packaging/strip_comments.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/drop_ldconfig_calls.cmake)

include(CPack)
