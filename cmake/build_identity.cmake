# The build's identity: the running version and the release public key, kept
# in one generated source so that a test can link a program with another
# identity (see src/util/build_settings.hpp.in).

set(BRISEL_IDENTITY_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../src/util/build_identity.cpp.in)

# Fails the configuration unless KEY is 44 characters of standard base64
# holding 32 bytes (the last character before "=" carries no spare bits).
function(brisel_check_release_key name key)
  string(LENGTH "${key}" length)
  if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "${name} must be a 32-byte Ed25519 public key in standard base64 "
                        "(44 characters ending in \"=\"), not \"${key}\"")
  endif()
endfunction()

# brisel_identity_source(OUT_VAR NAME VERSION KEY): generates
# <binary dir>/generated/identity_NAME.cpp and stores its path in OUT_VAR.
function(brisel_identity_source out_var name version key)
  brisel_check_release_key("${name}'s key" "${key}")
  set(BRISEL_IDENTITY_VERSION "${version}")
  set(BRISEL_IDENTITY_KEY "${key}")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/generated/identity_${name}.cpp)
  configure_file(${BRISEL_IDENTITY_TEMPLATE} ${file} @ONLY)
  set(${out_var} ${file} PARENT_SCOPE)
endfunction()
