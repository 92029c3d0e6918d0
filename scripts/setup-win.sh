#!/usr/bin/env bash
# Installs the Windows cross-build's tools (MinGW-w64 with posix threads, wine, NSIS) and builds the
# libraries Debian does not package for Windows from Debian's own source packages, statically,
# into a cache folder:
#   libcurl (Schannel TLS), SQLite, utf8proc, libmicrohttpd, zlib, GoogleTest.
# Header-only libraries (nlohmann-json, fmt, CLI11) join them there; cpp-httplib is split into a
# declaring header and a compiled library, as Debian ships it.
# Safe to run again: each library is rebuilt only when its version or this script's recipe for it
# changed. VELTRIN_WIN_DEPS names the cache (default: .win-deps in the checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DEPS=${VELTRIN_WIN_DEPS:-$ROOT/.win-deps}
PREFIX=$DEPS/prefix
SRC=$DEPS/src
JOBS=${JOBS:-$(nproc)}
HOST=x86_64-w64-mingw32
CC=$HOST-gcc-posix
CXX=$HOST-g++-posix

PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 nsis
  dpkg-dev cmake ninja-build nlohmann-json3-dev libfmt-dev libcli11-dev googletest tcl xz-utils icoutils)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup-win] installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$PREFIX/include" "$PREFIX/lib" "$SRC"

# Source packages come through a private source list (the system's own list, as deb-src), so the
# system's apt configuration is left untouched.
APT_SRC=$DEPS/apt
apt_src() {
  if [ ! -f "$APT_SRC/ready" ]; then
    mkdir -p "$APT_SRC/parts" "$APT_SRC/lists/partial"
    : >"$APT_SRC/parts/src.list"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$APT_SRC/parts/$(basename "$f")"
    done
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$APT_SRC/parts/src.list"
    fi
    apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APT_SRC/parts" \
      -o Dir::State::Lists="$APT_SRC/lists" update >/dev/null
    touch "$APT_SRC/ready"
  fi
  local get=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APT_SRC/parts"
    -o Dir::State::Lists="$APT_SRC/lists" source)
  # A mirror may lack the newest (security) upload's files: then the release's own version.
  local codename; codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  (cd "$SRC" && { "${get[@]}" "$1" >/dev/null 2>&1 || "${get[@]}" "$1/$codename" >/dev/null 2>&1; }) || {
    echo "[setup-win] could not fetch the source package $1" >&2
    exit 1
  }
}

# stamp NAME KEY: true when NAME was built with KEY (its version and recipe) already.
stamp_ok() { [ -f "$PREFIX/.built-$1" ] && [ "$(cat "$PREFIX/.built-$1")" = "$2" ]; }
stamp_set() { echo "$2" >"$PREFIX/.built-$1"; }
# A library is rebuilt when its recipe (the function that builds it) changes.
recipe() { declare -f "$1" | sha256sum | cut -c1-16; }

# The cross toolchain's versions, as the seeded check results (cmake/*-mingw-*) record them.
toolchain_versions() {
  echo "mingw-w64-x86-64-dev $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)," \
    "gcc-mingw-w64-x86-64-posix $(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)"
}

# The source folder of a package: fetched once, unpacked under $SRC.
source_dir() {
  local pkg=$1 dir
  dir=$(find "$SRC" -maxdepth 1 -type d -name "$2-*" | head -1)
  if [ -z "$dir" ]; then
    apt_src "$pkg"
    dir=$(find "$SRC" -maxdepth 1 -type d -name "$2-*" | head -1)
  fi
  echo "$dir"
}

# Header-only libraries, from the -dev packages (their CMake files would add glibc's headers).
for h in nlohmann fmt CLI; do
  ln -sfn "/usr/include/$h" "$PREFIX/include/$h"
done

build_zlib() {
  local dir; dir=$(source_dir zlib zlib)
  local key="$(basename "$dir") $(recipe build_zlib)"
  stamp_ok zlib "$key" && return 0
  echo "[setup-win] zlib"
  local b=$DEPS/build-zlib f
  rm -rf "$b" && mkdir -p "$b"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do
    $CC -O2 -c "$dir/$f.c" -o "$b/$f.o"
  done
  rm -f "$PREFIX/lib/libz.a"
  $HOST-ar rcs "$PREFIX/lib/libz.a" "$b"/*.o
  cp "$dir/zlib.h" "$dir/zconf.h" "$PREFIX/include/"
  rm -rf "$b"
  stamp_set zlib "$key"
}

build_sqlite() {
  local dir; dir=$(source_dir sqlite3 sqlite3)
  local key="$(basename "$dir") $(recipe build_sqlite)"
  stamp_ok sqlite "$key" && return 0
  echo "[setup-win] sqlite"
  local b=$DEPS/build-sqlite
  rm -rf "$b" && mkdir -p "$b"
  # The amalgamation is generated with the host's compiler and tclsh, then cross-compiled.
  (cd "$b" && "$dir/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  $CC -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 -DSQLITE_DQS=0 \
    -DSQLITE_OMIT_LOAD_EXTENSION -c "$b/sqlite3.c" -o "$b/sqlite3.o"
  rm -f "$PREFIX/lib/libsqlite3.a"
  $HOST-ar rcs "$PREFIX/lib/libsqlite3.a" "$b/sqlite3.o"
  cp "$b/sqlite3.h" "$b/sqlite3ext.h" "$PREFIX/include/"
  rm -rf "$b"
  stamp_set sqlite "$key"
}

build_utf8proc() {
  local dir; dir=$(source_dir utf8proc utf8proc)
  local key="$(basename "$dir") $(recipe build_utf8proc)"
  stamp_ok utf8proc "$key" && return 0
  echo "[setup-win] utf8proc"
  $CC -O2 -DUTF8PROC_STATIC -c "$dir/utf8proc.c" -o "$DEPS/utf8proc.o"
  rm -f "$PREFIX/lib/libutf8proc.a"
  $HOST-ar rcs "$PREFIX/lib/libutf8proc.a" "$DEPS/utf8proc.o"
  cp "$dir/utf8proc.h" "$PREFIX/include/"
  rm -f "$DEPS/utf8proc.o"
  stamp_set utf8proc "$key"
}

build_microhttpd() {
  local dir; dir=$(source_dir libmicrohttpd libmicrohttpd)
  local seed=$ROOT/cmake/mhd-mingw-config.cache
  local key="$(basename "$dir") $(recipe build_microhttpd) $(sha256sum <"$seed" | cut -c1-16)"
  stamp_ok microhttpd "$key" && return 0
  echo "[setup-win] libmicrohttpd"
  local b=$DEPS/build-mhd
  rm -rf "$b" && mkdir -p "$b"
  # Configure's results for this toolchain are known: configure then checks only what they lack.
  local cache=/dev/null
  if grep -qxF "# toolchain: $(toolchain_versions)" "$seed"; then
    cache=$b/config.cache
    cp "$seed" "$cache"
  fi
  (cd "$b" && CC=$CC "$dir/configure" -q --cache-file="$cache" --host=$HOST --prefix="$PREFIX" --disable-shared \
      --enable-static --disable-doc --disable-examples --disable-https --disable-curl \
      --disable-nls >/dev/null &&
    make -s -j"$JOBS" -C src/microhttpd >/dev/null &&
    make -s -C src/microhttpd install >/dev/null &&
    make -s -C src/include install >/dev/null)
  rm -rf "$b"
  stamp_set microhttpd "$key"
}

build_curl() {
  local dir; dir=$(source_dir curl curl)
  local seed=$ROOT/cmake/curl-mingw-checks.cmake
  local key="$(basename "$dir") $(recipe build_curl) $(sha256sum <"$seed" | cut -c1-16)"
  stamp_ok curl "$key" && return 0
  echo "[setup-win] libcurl (Schannel)"
  local b=$DEPS/build-curl
  rm -rf "$b"
  # The checks' results for this toolchain are known (two minutes of serial checks otherwise).
  local seeded=()
  grep -qxF "# toolchain: $(toolchain_versions)" "$seed" && seeded=(-C "$seed")
  cmake -S "$dir" -B "$b" -G Ninja "${seeded[@]}" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON \
    -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=ON -DZLIB_LIBRARY="$PREFIX/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$PREFIX/include" -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON -DCURL_CA_PATH=none \
    -DCURL_CA_BUNDLE=none >/dev/null
  cmake --build "$b" -j"$JOBS" >/dev/null
  cmake --install "$b" >/dev/null
  rm -rf "$b"
  stamp_set curl "$key"
}

build_gtest() {
  local key="googletest $(dpkg-query -W -f='${Version}' googletest) $(recipe build_gtest)"
  stamp_ok gtest "$key" && return 0
  echo "[setup-win] googletest"
  local b=$DEPS/build-gtest
  rm -rf "$b"
  cmake -S /usr/src/googletest -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$b" -j"$JOBS" >/dev/null
  cmake --install "$b" >/dev/null
  rm -rf "$b"
  stamp_set gtest "$key"
}

# cpp-httplib as Debian ships it: a header that only declares, and the implementation compiled once
# into a library (the whole header in every unit that includes it triples their compile time).
build_httplib() {
  local dir; dir=$(source_dir cpp-httplib cpp-httplib)
  local key="$(basename "$dir") $(recipe build_httplib)"
  stamp_ok httplib "$key" && return 0
  echo "[setup-win] cpp-httplib"
  local b=$DEPS/build-httplib
  rm -rf "$b" && mkdir -p "$b"
  # The split the package's own split.py makes: the marked sections go to the source file.
  awk -v h="$b/httplib.h" -v c="$b/httplib.cc" '
    BEGIN { print "#include \"httplib.h\"" > c; print "namespace httplib {" > c }
    index($0, "// ----------------------------------------------------------------------------") {
      impl = !impl; next }
    impl { gsub(/inline /, ""); print > c; next }
    { print > h }
    END { print "} // namespace httplib" > c }' "$dir/httplib.h"
  $CXX -std=c++17 -O2 -DNDEBUG -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
    -I"$b" -c "$b/httplib.cc" -o "$b/httplib.o"
  rm -f "$PREFIX/lib/libcpp-httplib.a"
  $HOST-ar rcs "$PREFIX/lib/libcpp-httplib.a" "$b/httplib.o"
  cp "$b/httplib.h" "$PREFIX/include/"
  rm -rf "$b"
  stamp_set httplib "$key"
}

# zlib first (curl links it); the rest are independent and build side by side.
build_zlib
pids=()
build_microhttpd & pids+=($!)
build_sqlite & pids+=($!)
build_curl & pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done
build_httplib
build_utf8proc
build_gtest
echo "[setup-win] libraries ready in $PREFIX"
