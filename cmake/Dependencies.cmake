# Third-party libraries the engine links: OpenBLAS (thread-safe pthread build)
# with LAPACKE, Boost.Math (header-only use), zlib and the system thread library.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED)

find_path(QE_CBLAS_INCLUDE_DIR cblas.h
  HINTS /usr/include/x86_64-linux-gnu/openblas-pthread /usr/include/openblas)
find_library(QE_OPENBLAS_LIBRARY openblas
  HINTS /usr/lib/x86_64-linux-gnu/openblas-pthread NO_DEFAULT_PATH)
if(NOT QE_OPENBLAS_LIBRARY)
  find_library(QE_OPENBLAS_LIBRARY openblas)
endif()
find_path(QE_LAPACKE_INCLUDE_DIR lapacke.h)
find_library(QE_LAPACKE_LIBRARY lapacke)
if(NOT QE_CBLAS_INCLUDE_DIR OR NOT QE_OPENBLAS_LIBRARY OR NOT QE_LAPACKE_LIBRARY)
  message(FATAL_ERROR "OpenBLAS (libopenblas-pthread-dev) and LAPACKE (liblapacke-dev) are required")
endif()

# Clipper unites the rings of each contour class.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QE_POLYCLIPPING REQUIRED IMPORTED_TARGET polyclipping)

add_library(qe_dependencies INTERFACE)
target_include_directories(qe_dependencies SYSTEM INTERFACE
  ${QE_CBLAS_INCLUDE_DIR} ${QE_LAPACKE_INCLUDE_DIR} ${Boost_INCLUDE_DIRS})
target_link_libraries(qe_dependencies INTERFACE
  ${QE_LAPACKE_LIBRARY} ${QE_OPENBLAS_LIBRARY} ZLIB::ZLIB PkgConfig::QE_POLYCLIPPING Threads::Threads ${CMAKE_DL_LIBS})
