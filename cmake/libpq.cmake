# PostgreSQL's client library for the Windows cross build. KALVOIO_WIN_LIBPQ_DIR
# names a prefix with include/ and lib/ as mk/libpq-win.mk builds it: libpq
# (with the parts of PostgreSQL's common and port libraries it uses), and
# OpenSSL's libssl and libcrypto, all static. It becomes the target
# PostgreSQL::PostgreSQL, the one that find_package(PostgreSQL) gives on
# Linux, so a storage on PostgreSQL links the same target on both systems
# (and find_package(PostgreSQL) finds this one here: its cache variables
# point at it). Everything is linked into the DLL: what it needs of Windows
# beside is the sockets, security, shell and crypto DLLs every Windows has.

set(KALVOIO_WIN_LIBPQ_DIR "" CACHE PATH
  "Prefix of the cross-built libpq for the Windows build (mk/libpq-win.mk)")

if(WIN32 AND KALVOIO_WIN_LIBPQ_DIR)
  set(kalvoio_pq ${KALVOIO_WIN_LIBPQ_DIR})
  foreach(f include/libpq-fe.h lib/libpq.a lib/libssl.a lib/libcrypto.a)
    if(NOT EXISTS ${kalvoio_pq}/${f})
      message(FATAL_ERROR "KALVOIO_WIN_LIBPQ_DIR: ${kalvoio_pq}/${f} is missing "
        "(`make libpq-win` builds it)")
    endif()
  endforeach()
  add_library(kalvoio_openssl_crypto STATIC IMPORTED GLOBAL)
  set_target_properties(kalvoio_openssl_crypto PROPERTIES
    IMPORTED_LOCATION ${kalvoio_pq}/lib/libcrypto.a
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;gdi32;user32;advapi32")
  add_library(kalvoio_openssl_ssl STATIC IMPORTED GLOBAL)
  set_target_properties(kalvoio_openssl_ssl PROPERTIES
    IMPORTED_LOCATION ${kalvoio_pq}/lib/libssl.a
    INTERFACE_LINK_LIBRARIES kalvoio_openssl_crypto)
  add_library(PostgreSQL::PostgreSQL STATIC IMPORTED GLOBAL)
  set_target_properties(PostgreSQL::PostgreSQL PROPERTIES
    IMPORTED_LOCATION ${kalvoio_pq}/lib/libpq.a
    INTERFACE_INCLUDE_DIRECTORIES ${kalvoio_pq}/include
    INTERFACE_LINK_LIBRARIES "kalvoio_openssl_ssl;secur32;shell32;ws2_32")
  set(PostgreSQL_INCLUDE_DIR ${kalvoio_pq}/include CACHE PATH "" FORCE)
  set(PostgreSQL_LIBRARY ${kalvoio_pq}/lib/libpq.a CACHE FILEPATH "" FORCE)
endif()
