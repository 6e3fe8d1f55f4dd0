# Shared settings of the build scripts (sourced, not run).
# ccache hits across clones in other folders: paths are made relative.
export CCACHE_BASEDIR="${BRISEL_ROOT}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# configure DIR [cmake args...]: a Ninja build of the project in DIR.
configure() {
  local dir=$1
  shift
  cmake -S "${BRISEL_ROOT}" -B "${dir}" -G Ninja "$@" >/dev/null
}
