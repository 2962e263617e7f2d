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
# The same from the static archive: what it needs besides comes from the .pc file's private list.
cc -std=c99 -o "$work/watch-static" "$source/examples/program/watch.c" \
  $(pkg-config --cflags --static --libs quendar | sed 's/-lquendar /-l:libquendar.a /')

cmake -S "$source/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_SOURCE="$source/examples/program/watch.cpp" \
  >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log"

drive=("$python" "$source/tests/examples/drive.py" "$prefix/bin/vdshost")
unset QUENDAR_LIBRARY PYTHONPATH
# Built with pkg-config only: the library is found the way the system finds any.
LD_LIBRARY_PATH=$prefix/lib "${drive[@]}" pkg-config "$work/watch-pkg-config"
LD_LIBRARY_PATH=$prefix/lib "${drive[@]}" static "$work/watch-static"
"${drive[@]}" find_package "$work/consumer/watch"
PYTHONPATH=$prefix/lib/python3/dist-packages "${drive[@]}" installed-python "$python" \
  "$source/examples/program/watch.py"
