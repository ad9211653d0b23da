#!/usr/bin/env bash
# Builds the extension modules with CMake and installs them, with the
# framework stand-ins and templates, into a staging folder that can be put on
# PYTHONPATH: a quick edit-build-test loop without reinstalling the package.
#   scripts/stage.sh [build-dir] [stage-dir] [cmake build targets...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/stage}
stage=${2:-$here/build/staged}
shift $(( $# > 2 ? 2 : $# )) || true
python=${PYTHON:-python3.11}
. "$here/scripts/build_tools.sh"
need_build_tools "$python"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$build" --target "$@"
else
  cmake --build "$build"
fi
cmake --install "$build" --prefix "$stage" >/dev/null
echo "staged in $stage"
