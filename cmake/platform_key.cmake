# The machine a build is for, as the release manifest and Debian name it.
#
# brisel_linux_platform(PROCESSOR KEY_VAR DEB_ARCH_VAR): from the target's
# processor (CMAKE_SYSTEM_PROCESSOR: the compiler's target, so a cross build
# names the machine it builds for, not the one it runs on) the manifest's
# platform key ("linux-amd64", "linux-arm64") and the Debian architecture
# ("amd64", "arm64"). A processor without a release of its own gets a key of
# its own name ("linux-riscv64"), which no manifest lists: such a build finds
# no update rather than another machine's package; its Debian architecture is
# left empty (dpkg's own).
function(brisel_linux_platform processor key_var deb_var)
  string(TOLOWER "${processor}" p)
  if(p MATCHES "^(x86_64|amd64)$")
    set(arch amd64)
    set(deb amd64)
  elseif(p MATCHES "^(aarch64|arm64)$")
    set(arch arm64)
    set(deb arm64)
  else()
    set(arch "${p}")
    set(deb "")
  endif()
  set(${key_var} "linux-${arch}" PARENT_SCOPE)
  set(${deb_var} "${deb}" PARENT_SCOPE)
endfunction()

# brisel_darwin_platform(ARCHITECTURES PROCESSOR KEY_VAR): the manifest's key
# of a macOS build: "darwin-amd64" for Intel Macs, "darwin-arm64" for Apple
# silicon. ARCHITECTURES is CMAKE_OSX_ARCHITECTURES (what the compiler builds
# for); when it is empty the build is for PROCESSOR, the building Mac's. A
# program built for several architectures at once would take one key for
# all of them, so the caller gets an empty key and says so.
function(brisel_darwin_platform architectures processor key_var)
  list(LENGTH architectures n)
  if(n GREATER 1)
    set(${key_var} "" PARENT_SCOPE)
    return()
  elseif(n EQUAL 1)
    set(processor "${architectures}")
  endif()
  string(TOLOWER "${processor}" p)
  if(p MATCHES "^(x86_64|amd64)$")
    set(arch amd64)
  elseif(p MATCHES "^(aarch64|arm64)$")
    set(arch arm64)
  else()
    set(arch "${p}")
  endif()
  set(${key_var} "darwin-${arch}" PARENT_SCOPE)
endfunction()
