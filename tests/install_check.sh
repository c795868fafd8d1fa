#!/usr/bin/env bash
# Consumes the library as another project would: installs a build into a scratch prefix,
# builds the quickstart example against it through find_package (static and shared) and
# through pkg-config, runs each, checks that the shared library exports exactly the
# functions the public header declares, and embeds the source tree with add_subdirectory.
#
#   install_check.sh <build dir> [jobs]
set -euo pipefail
build=$1
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(dirname "$(find "$prefix" -name 'libkelva.a' | head -n 1)")
[ -f "$prefix/include/kelva.h" ] || { echo "install: kelva.h missing"; exit 1; }
[ -f "$lib/libkelva.a" ] || { echo "install: libkelva.a missing"; exit 1; }
soname=$(readelf -d "$lib/libkelva.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ -n "$soname" ] && [ -e "$lib/$soname" ] || { echo "install: no SONAME on libkelva.so"; exit 1; }

# Exports: every defined dynamic symbol is a function the header declares with KELVA_API.
sed -n 's/^KELVA_API[^(]*[ *]\(kelva_[a-z0-9_]*\)(.*/\1/p' "$here/include/kelva.h" | sort -u \
  >"$work/declared"
nm -D --defined-only "$lib/libkelva.so" | awk '{print $NF}' | sed 's/@.*//' | sort -u \
  >"$work/exported"
if ! diff -u "$work/declared" "$work/exported"; then
  echo "install: the shared library's exports differ from the public header (- declared, + exported)"
  exit 1
fi

cmake_gen=()
command -v ninja >/dev/null 2>&1 && cmake_gen=(-G Ninja)
for flavour in static shared; do
  shared=OFF
  [ "$flavour" = shared ] && shared=ON
  cmake -S "$here/examples" -B "$work/find-$flavour" "${cmake_gen[@]}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DKELVA_EXAMPLES_SHARED=$shared >/dev/null
  cmake --build "$work/find-$flavour" -j "$jobs" --target quickstart >/dev/null
  (cd "$work" && LD_LIBRARY_PATH="$lib" "$work/find-$flavour/quickstart" "$work/q-$flavour.kelva") \
    >/dev/null
  echo "install: quickstart through find_package ($flavour) ok"
done

export PKG_CONFIG_PATH="$lib/pkgconfig"
cc -std=c99 -Wall -Werror "$here/examples/quickstart.c" -o "$work/pc-shared" \
  $(pkg-config --cflags --libs kelva) -lm -Wl,-rpath,"$lib"
"$work/pc-shared" "$work/q-pc-shared.kelva" >/dev/null
echo "install: quickstart through pkg-config (shared) ok"
cc -std=c99 -Wall -Werror "$here/examples/quickstart.c" -o "$work/pc-static" \
  $(pkg-config --cflags kelva) "$lib/libkelva.a" $(pkg-config --static --libs-only-l kelva | sed 's/-lkelva//')
"$work/pc-static" "$work/q-pc-static.kelva" >/dev/null
echo "install: quickstart through pkg-config (static) ok"

# Embedded: the library builds inside another project, without its tests or tools.
mkdir -p "$work/embed"
cat >"$work/embed/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(embed C CXX)
add_subdirectory("$here" kelva)
add_executable(quickstart "$here/examples/quickstart.c")
target_link_libraries(quickstart PRIVATE kelva::kelva)
CMAKE
cmake -S "$work/embed" -B "$work/embed/build" "${cmake_gen[@]}" -DKELVA_SHARED=OFF >/dev/null
if cmake --build "$work/embed/build" --target help | grep -qE 'kelva_tests|fuzz_replay|_bench'; then
  echo "embed: tests or tools are built inside another project"
  exit 1
fi
cmake --build "$work/embed/build" -j "$jobs" --target quickstart >/dev/null
"$work/embed/build/quickstart" "$work/q-embed.kelva" >/dev/null
echo "install: quickstart with kelva as a subdirectory ok"
