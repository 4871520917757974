# Third-party headers for the macOS compile check, copied at configure time from this
# machine's (Debian's) development packages into a folder that holds only them, so that no
# Linux system header can stand in for a macOS one. Each library is an INTERFACE target
# named as the real build's targets are.
#
# Architecture-specific headers: Debian keeps two sets under its multiarch folder.
# - curl: every header sits there, but their content is the same on every architecture
#   (curl/system.h picks its types from the compiler's own macros, which say arm64 macOS).
# - OpenSSL: opensslconf.h and configuration.h. The x86_64 Linux set describes an LP64
#   build (SIXTY_FOUR_BIT_LONG) with no processor-specific switches, which is what arm64
#   macOS is; a configuration naming anything else is refused below.
set(VELTARIS_MACOS_HEADERS ${CMAKE_BINARY_DIR}/third-party/include)
set(_debian_multiarch /usr/include/x86_64-linux-gnu)
set(_copies
  "/usr/include/nlohmann" "/usr/include/asio" "/usr/include/asio.hpp"
  "${_debian_multiarch}/curl"
  "/usr/include/openssl" "${_debian_multiarch}/openssl"
  "/usr/include/archive.h" "/usr/include/archive_entry.h"
  "/usr/include/sodium.h" "/usr/include/sodium"
  "/usr/include/zlib.h" "/usr/include/zconf.h"
  "/usr/include/httplib.h")
# Optional: present once its package is part of scripts/setup.
if(EXISTS /usr/include/utf8proc.h)
  list(APPEND _copies /usr/include/utf8proc.h)
endif()
file(REMOVE_RECURSE ${VELTARIS_MACOS_HEADERS})
file(MAKE_DIRECTORY ${VELTARIS_MACOS_HEADERS})
foreach(item IN LISTS _copies)
  if(NOT EXISTS "${item}")
    message(FATAL_ERROR "macOS compile check: ${item} is missing (run scripts/setup)")
  endif()
  if(IS_DIRECTORY "${item}")
    get_filename_component(name "${item}" NAME)
    file(COPY "${item}/" DESTINATION "${VELTARIS_MACOS_HEADERS}/${name}")
  else()
    file(COPY "${item}" DESTINATION "${VELTARIS_MACOS_HEADERS}")
  endif()
endforeach()
file(READ ${VELTARIS_MACOS_HEADERS}/openssl/configuration.h _openssl_configuration)
if(NOT _openssl_configuration MATCHES "define SIXTY_FOUR_BIT_LONG" OR
   _openssl_configuration MATCHES "define (SIXTY_FOUR_BIT|THIRTY_TWO_BIT)[ \n]")
  message(FATAL_ERROR "macOS compile check: OpenSSL's configuration.h is not an LP64 one")
endif()

foreach(target nlohmann_json::nlohmann_json PkgConfig::CURL PkgConfig::ARCHIVE PkgConfig::SODIUM
               PkgConfig::HTTPLIB PkgConfig::UTF8PROC OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VELTARIS_MACOS_HEADERS})
endforeach()
