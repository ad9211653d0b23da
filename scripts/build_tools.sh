# Sourced by the scripts that build with CMake: `need_build_tools PYTHON` puts cmake and ninja on
# the PATH. Those that the PATH lacks come from the package index, installed with pip into the
# environment of the Python that builds, as `pip install .` brings them into its own build
# environment; that environment's scripts folder, where pip puts their commands, goes first on
# the PATH. With both already there, nothing is run.
need_build_tools() {
  local python=$1 tool missing=()
  command -v cmake >/dev/null && command -v ninja >/dev/null && return 0
  PATH="$("$python" -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
  for tool in cmake ninja; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing ${missing[*]} with pip (not on the PATH)" >&2
  "$python" -m pip install --quiet "${missing[@]}"
}
