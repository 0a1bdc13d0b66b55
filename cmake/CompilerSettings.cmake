# Flags shared by every target of the project.
set(QE_COMMON_FLAGS -Wall -Wextra -fvisibility=hidden -fvisibility-inlines-hidden
    # Summation orders and roundings are fixed by the algorithms: no contraction
    # into fused multiply-adds and no fast-math reassociation.
    -ffp-contract=off -fno-fast-math)
if(QE_WARNINGS_AS_ERRORS)
  list(APPEND QE_COMMON_FLAGS -Werror)
endif()

set(QE_SANITIZE_FLAGS)
if(QE_SANITIZE)
  string(REPLACE ";" "," qe_sanitize_list "${QE_SANITIZE}")
  set(QE_SANITIZE_FLAGS -fsanitize=${qe_sanitize_list} -fno-omit-frame-pointer)
  if("undefined" IN_LIST QE_SANITIZE)
    # float-cast-overflow is not part of "undefined" in GCC: a NaN or an
    # out-of-range double converted to an integer would pass unnoticed.
    list(APPEND QE_SANITIZE_FLAGS -fsanitize=float-cast-overflow
         -fno-sanitize-recover=undefined,float-cast-overflow)
  endif()
endif()

function(qe_apply_settings target)
  get_target_property(kind ${target} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE ${QE_COMMON_FLAGS} ${QE_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${QE_SANITIZE_FLAGS})
  endif()
endfunction()
