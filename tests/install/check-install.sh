#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the example program against it as a program
# outside this tree would (the C one with pkg-config, the C++ one with find_package), and runs
# each, and the installed Python module, beside the installed vdshost.
#   check-install.sh BUILD_DIR SOURCE_DIR WORK_DIR PYTHON
set -euo pipefail
build=$1 source=$2 work=$3 python=$4
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -o "$work/watch-pkg-config" "$source/examples/program/watch.c" \
  $(pkg-config --cflags --libs quendar)
# As the README says for a prefix the system does not search: the library's folder as a RUNPATH.
# shellcheck disable=SC2046
cc -std=c99 -o "$work/watch-rpath" "$source/examples/program/watch.c" \
  $(pkg-config --cflags --libs quendar) -Wl,-rpath,"$(pkg-config --variable=libdir quendar)"
# A wholly static program: the archive links alone, with the .pc file's private list (glibc warns
# that the archive's dlopen, which this program never calls, needs its own version at run time).
# shellcheck disable=SC2046
cc -static -std=c99 -o "$work/watch-static" "$source/examples/program/watch.c" \
  $(pkg-config --cflags --static --libs quendar) 2>"$work/static.log"

cmake -S "$source/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_SOURCE="$source/examples/program/watch.cpp" \
  >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log"

drive=("$python" "$source/tests/examples/drive.py" "$prefix/bin/vdshost")
unset QUENDAR_LIBRARY PYTHONPATH
# Built with pkg-config only: the library is found the way the system finds any.
LD_LIBRARY_PATH=$prefix/lib "${drive[@]}" pkg-config "$work/watch-pkg-config"
"${drive[@]}" rpath "$work/watch-rpath"
"${drive[@]}" static "$work/watch-static"
# The CMake package's programs run from their build folder (CMake gives them a RUNPATH).
"${drive[@]}" find_package "$work/consumer/watch"
"${drive[@]}" find_package-static "$work/consumer/watch-static"
if readelf -d "$work/consumer/watch-static" | grep -q 'NEEDED.*libquendar'; then
  echo "the static program needs a shared libquendar" >&2
  exit 1
fi
PYTHONPATH=$prefix/lib/python3/dist-packages "${drive[@]}" installed-python "$python" \
  "$source/examples/program/watch.py"
