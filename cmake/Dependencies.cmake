# Third-party libraries. Native builds use Debian's packages; the win32 build
# uses OpenSSL, bzip2 and libdivsufsort cross-built by scripts/install-deps.sh, and Debian's
# header-only libraries through a folder that exposes only their headers.

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_deps_name win64)
  else()
    set(_deps_name win32)
  endif()
  # The cache scripts/install-deps.sh fills, or KAVREL_DEPS_ROOT's as there.
  set(_deps_root /var/cache/kavrel-client)
  if(DEFINED ENV{KAVREL_DEPS_ROOT})
    set(_deps_root "$ENV{KAVREL_DEPS_ROOT}")
  endif()
  set(KAVREL_WIN32_DEPS "${_deps_root}/${_deps_name}-deps" CACHE PATH
      "Cross-built static OpenSSL, bzip2 and libdivsufsort for this MinGW target")
  if(NOT EXISTS "${KAVREL_WIN32_DEPS}/lib/libcrypto.a")
    message(FATAL_ERROR "No Windows dependencies in ${KAVREL_WIN32_DEPS}; run scripts/install-deps.sh")
  endif()

  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${KAVREL_WIN32_DEPS}/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KAVREL_WIN32_DEPS}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;user32;advapi32")
  add_library(BZip2::BZip2 STATIC IMPORTED)
  set_target_properties(BZip2::BZip2 PROPERTIES
    IMPORTED_LOCATION "${KAVREL_WIN32_DEPS}/lib/libbz2.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KAVREL_WIN32_DEPS}/include")
  if(NOT EXISTS "${KAVREL_WIN32_DEPS}/lib/libdivsufsort.a")
    message(FATAL_ERROR "No libdivsufsort in ${KAVREL_WIN32_DEPS}; run scripts/install-deps.sh")
  endif()
  # One source package, two libraries: 32- and 64-bit indexes.
  add_library(DivSufSort::DivSufSort STATIC IMPORTED)
  set_target_properties(DivSufSort::DivSufSort PROPERTIES
    IMPORTED_LOCATION "${KAVREL_WIN32_DEPS}/lib/libdivsufsort.a"
    INTERFACE_LINK_LIBRARIES "${KAVREL_WIN32_DEPS}/lib/libdivsufsort64.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KAVREL_WIN32_DEPS}/include")

  # Never add /usr/include itself: glibc headers would leak into MinGW.
  set(_hdr "${CMAKE_BINARY_DIR}/header-only")
  file(MAKE_DIRECTORY "${_hdr}")
  foreach(_dir nlohmann CLI)
    if(NOT EXISTS "/usr/include/${_dir}")
      message(FATAL_ERROR "/usr/include/${_dir} missing; run scripts/install-deps.sh")
    endif()
    file(CREATE_LINK "/usr/include/${_dir}" "${_hdr}/${_dir}" SYMBOLIC)
  endforeach()
  add_library(kc_header_only INTERFACE)
  target_include_directories(kc_header_only SYSTEM INTERFACE "${_hdr}")
  add_library(nlohmann_json::nlohmann_json ALIAS kc_header_only)
  add_library(CLI11::CLI11 ALIAS kc_header_only)

  if(KAVREL_BUILD_TESTS)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  endif()
else()
  # Static libcrypto: a short-lived process maps and relocates only what it
  # uses, which keeps start-up time and memory down.
  # Our own cache entry, so a tree configured before cannot keep a shared one.
  find_library(KAVREL_CRYPTO_STATIC NAMES libcrypto.a REQUIRED)
  find_path(KAVREL_CRYPTO_INCLUDE openssl/evp.h REQUIRED)
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${KAVREL_CRYPTO_STATIC}"
    INTERFACE_INCLUDE_DIRECTORIES "${KAVREL_CRYPTO_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};Threads::Threads")
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)
  # The static archive, so kavrel-client can be linked fully static.
  find_library(KAVREL_BZ2_STATIC NAMES libbz2.a REQUIRED)
  find_path(KAVREL_BZ2_INCLUDE bzlib.h REQUIRED)
  add_library(BZip2::BZip2 STATIC IMPORTED)
  set_target_properties(BZip2::BZip2 PROPERTIES
    IMPORTED_LOCATION "${KAVREL_BZ2_STATIC}"
    INTERFACE_INCLUDE_DIRECTORIES "${KAVREL_BZ2_INCLUDE}")
  # Debian ships libdivsufsort (32- and 64-bit indexes) as shared libraries
  # only; kavrel-seal is the only user.
  find_library(KAVREL_DIVSUFSORT NAMES divsufsort REQUIRED)
  find_library(KAVREL_DIVSUFSORT64 NAMES divsufsort64 REQUIRED)
  find_path(KAVREL_DIVSUFSORT_INCLUDE divsufsort64.h REQUIRED)
  add_library(DivSufSort::DivSufSort UNKNOWN IMPORTED)
  set_target_properties(DivSufSort::DivSufSort PROPERTIES
    IMPORTED_LOCATION "${KAVREL_DIVSUFSORT}"
    INTERFACE_LINK_LIBRARIES "${KAVREL_DIVSUFSORT64}"
    INTERFACE_INCLUDE_DIRECTORIES "${KAVREL_DIVSUFSORT_INCLUDE}")
  find_package(nlohmann_json 3 REQUIRED)
  find_package(CLI11 CONFIG QUIET)
  if(NOT TARGET CLI11::CLI11)
    add_library(CLI11::CLI11 INTERFACE IMPORTED)
  endif()
  if(KAVREL_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()
