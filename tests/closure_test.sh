#!/usr/bin/env bash
# No package is missing from a set, whatever this machine has installed:
# every file the build read from outside the tree (the headers in ninja's
# dependency log, the pkg-config and CMake package files it consulted, the
# libraries it linked) and every program that the tests and benchmarks start
# (tests/programs) belongs to a Debian package that the set claiming it brings
# on a fresh Debian 12: one in the Depends closure of the set's packages
# (recommends left out, as scripts/deps installs) or of priority required.
# A file of a test program is claimed by the test set, any other by the build
# set. Only dpkg's and apt's records are read, not what happens to be installed.
#   closure_test.sh SOURCE_DIR BUILD_DIR NINJA CXX
. "$(dirname "$0")/lib.sh"
source_dir=$(realpath "$1") build_dir=$(realpath "$2") ninja=$3 cxx=$4

# --- The sets and the closure of each, from one apt-cache call -----------------
# The tools that scripts/test (and the formatting check it runs) and bench/run
# add with --extra belong to theirs.
extras() { grep -ohE "scripts/deps( $1)? --extra [a-z0-9 .+-]*" "${@:2}" | sed "s/.*--extra //" | tr ' ' '\n'; }
"$source_dir/scripts/deps" --print build >"$scratch/build.set"
{
  "$source_dir/scripts/deps" --print test
  extras test "$source_dir/scripts/test" "$source_dir/scripts/format"
} | sort -u >"$scratch/test.set"
{
  "$source_dir/scripts/deps" --print bench
  extras bench "$source_dir/bench/run"
} | sort -u >"$scratch/bench.set"
# Alternatives count as brought (`a | b` follows both), a virtual package
# brings its providers. apt-cache runs while the build's files are gathered.
sort -u "$scratch"/*.set |
  xargs apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances >"$scratch/graph" 2>"$scratch/apt.err" &
apt_cache=$!
closures() {
  wait "$apt_cache" || fail "apt-cache depends (apt's package lists are needed: apt-get update): $(cat "$scratch/apt.err")"
  for set in build test bench; do
    awk -v set="$scratch/$set.set" '
      function bare(n) { gsub(/[<>]/, "", n); sub(/:any$/, "", n); return n }
      BEGIN { while ((getline n < set) > 0) want[n] = 1 }
      /^[^ ]/ { from = bare($0); next }
      /^ *\|?(Pre)?Depends: / { to = bare($2); edge[from] = edge[from] " " to; next }
      /^    [^ ]/ { edge[to] = edge[to] " " bare($1) }
      END {
        for (n in want) queue[++tail] = n
        for (head = 1; head <= tail; head++) {
          n = queue[head]
          if (n in seen) continue
          seen[n] = 1
          print n
          k = split(edge[n], next_, " ")
          for (i = 1; i <= k; i++) if (!(next_[i] in seen)) queue[++tail] = next_[i]
        }
      }' "$scratch/graph" | sort >"$scratch/$set.closure"
  done
}

# --- What the build read, with the set that claims it ----------------------------
# outside [FILE]: the lines "PATH SET" whose path lies outside the two trees
# (the sources as the build knows them too).
built_from=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")
outside() {
  awk -v src="$source_dir/" -v bld="$build_dir/" -v from="${built_from:-$source_dir}/" \
    'index($1, "/") == 1 && index($1, src) != 1 && index($1, bld) != 1 && index($1, from) != 1' "$@"
}
# A test program's objects (its target ends in _tests, or lies in testing/).
test_target='(_tests\.dir/|^testing/)'

# Headers: ninja's log lists each object's inputs under it.
"$ninja" -C "$build_dir" -t deps >"$scratch/deps" || fail "ninja -t deps failed"
awk -v t="$test_target" '
  /^[^ ]/ { set = ($1 ~ t) ? "test" : "build"; next }
  /^    / { print $1, set }' "$scratch/deps" | outside >"$scratch/claims"

# Libraries: the link lines' absolute paths and -l names.
"$ninja" -C "$build_dir" -t commands >"$scratch/commands" || fail "ninja -t commands failed"
awk -v t="$test_target" '
  / -o / && !/ -c / && !/ -E / {
    set = "build"
    for (i = 1; i <= NF; i++) if ($i == "-o") out = $(i + 1)
    if (out ~ /_tests$/ || out ~ /^testing\//) set = "test"
    for (i = 1; i <= NF; i++)
      if ($i ~ /^-l[^ ]/ || $i ~ /^\/.*\.(so|a)(\.[0-9.]+)?$/) print $i, set
  }' "$scratch/commands" | sort -u >"$scratch/links"
while read -r lib set; do
  if [[ $lib == -l* ]]; then
    lib=$("$cxx" -print-file-name="lib${lib#-l}.so")
    [[ $lib == /* ]] || continue # the compiler's own (-lstdc++fs and the like)
  fi
  echo "$lib $set"
done <"$scratch/links" | outside >>"$scratch/claims"

# pkg-config: each module the cache names, and what it requires, recursively.
cache=$build_dir/CMakeCache.txt
mapfile -t modules < <(sed -n 's/^__pkg_config_arguments_[A-Za-z0-9_]*:INTERNAL=//p' "$cache" | tr ';' '\n' |
  grep -vxE 'REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH' | sed 's/[<>=].*//' | sort -u)
declare -A visited=()
while ((${#modules[@]})); do
  module=${modules[0]}
  modules=("${modules[@]:1}")
  [[ -n $module && -z ${visited[$module]-} ]] || continue
  visited[$module]=1
  pc=$(pkg-config --path "$module" 2>/dev/null) || continue # a QUIET probe that found nothing
  echo "$pc build" >>"$scratch/claims"
  mapfile -t -O "${#modules[@]}" modules < <(pkg-config --print-requires --print-requires-private "$module" | awk '{ print $1 }')
done

# CMake packages: the folder each find_package took its files from.
while IFS='=' read -r name dir; do
  name=${name%%_DIR:*}
  [[ -d $dir ]] || continue
  set=build
  [[ $name == GTest || $name == GMock ]] && set=test
  for f in "$dir"/*.cmake; do [[ -f $f ]] && echo "$f $set"; done
done < <(grep -E '^[A-Za-z0-9_-]+_DIR:PATH=/' "$cache") | outside >>"$scratch/claims"

# The programs the tests and benchmarks start.
programs=$source_dir/tests/programs
grep -vE '^(#|$)' "$programs" >"$scratch/programs"

# --- Owners, from one dpkg -S call ---------------------------------------------------
# A file is looked up as named, then as the path it resolves to, each also
# without /usr (Debian 12's packages still ship some files under /bin and /lib).
sort -k1,1 -k2,2 "$scratch/claims" | awk '!seen[$1]++' >"$scratch/claims.once"
awk '{ print $1 }' "$scratch/claims.once" "$scratch/programs" | sort -u >"$scratch/files"
xargs -d '\n' realpath -m -- <"$scratch/files" | paste -d ' ' "$scratch/files" - >"$scratch/resolved"
awk '{ print $1; print $2; sub(/^\/usr/, "", $1); sub(/^\/usr/, "", $2); print $1; print $2 }' "$scratch/resolved" |
  grep '^/' | sort -u | xargs -d '\n' dpkg-query -S 2>/dev/null |
  awk '!/^diversion by/ { i = index($0, ": "); pkg = substr($0, 1, i - 1); sub(/[:,].*/, "", pkg)
    print substr($0, i + 2), pkg }' >"$scratch/owners"
# FILE PACKAGE for each file, "-" for no package.
awk 'NR == FNR { if (!($1 in owner)) owner[$1] = $2; next }
  { f = $1; r = $2; fu = f; ru = r; sub(/^\/usr/, "", fu); sub(/^\/usr/, "", ru)
    pkg = "-"
    if (f in owner) pkg = owner[f]; else if (r in owner) pkg = owner[r]
    else if (fu in owner) pkg = owner[fu]; else if (ru in owner) pkg = owner[ru]
    print f, pkg }' "$scratch/owners" "$scratch/resolved" >"$scratch/file.owner"

closures
# The packages of priority required, and apt: what a minbase root starts with.
{
  dpkg-query -W -f='${Package} ${Priority}\n' | awk '$2 == "required" { print $1 }'
  echo apt
} >"$scratch/required"

# --- The check -----------------------------------------------------------------------
# Each line: WHAT FILE PACKAGE SET [LISTED], for what no closure holds.
awk -v dir="$scratch" '
  BEGIN {
    split("build test bench", sets, " ")
    for (i in sets) while ((getline p < (dir "/" sets[i] ".closure")) > 0) in_set[sets[i] ":" p] = 1
    while ((getline p < (dir "/required")) > 0) required[p] = 1
    while ((getline line < (dir "/file.owner")) > 0) { split(line, a, " "); owner[a[1]] = a[2] }
  }
  function check(what, file, pkg, set, listed) {
    if (pkg == "-" || !((set ":" pkg) in in_set || pkg in required)) print what, file, pkg, set, listed
  }
  FILENAME ~ /claims.once$/ { check("file", $1, owner[$1], $2, "") }
  FILENAME ~ /programs$/ { check("program", $1, $2, $3, owner[$1]) }
' "$scratch/claims.once" "$scratch/programs" >"$scratch/missing"
# One line for the files of one package and set: the first file and how many more.
awk '$1 == "program" || $3 == "-" { print; next }
  { key = $3 " " $4; if (!(key in first)) { first[key] = $2; order[++n] = key } else more[key]++ }
  END { for (i = 1; i <= n; i++) { split(order[i], k, " "); print "file", first[order[i]], k[1], k[2], more[order[i]] + 0 } }' \
  "$scratch/missing" >"$scratch/missing.grouped"
while read -r what file pkg set more; do
  case $set in build | test | bench) ;; *)
    fail "tests/programs: $file has an unknown set '$set'"
    continue
    ;;
  esac
  if [[ $what == file && $pkg == - ]]; then
    fail "$file (read by the build, $set set) belongs to no Debian package"
  elif [[ -z $(dpkg-query -W "$pkg" 2>/dev/null) ]] &&
    apt-cache show --no-all-versions "$pkg" 2>/dev/null | grep -qx 'Priority: required'; then
    : # of priority required, though not installed here
  elif [[ $what == file && $more -gt 0 ]]; then
    fail "$file and $more more files read by the build come from $pkg, which the $set set does not bring: add $pkg to scripts/deps' $set set"
  elif [[ $what == file ]]; then
    fail "$file (read by the build) comes from $pkg, which the $set set does not bring: add $pkg to scripts/deps' $set set"
  else
    fail "$file (started by the tests) comes from $pkg, which the $set set does not bring: add $pkg to scripts/deps' $set set"
  fi
done <"$scratch/missing.grouped"
# Where a listed program is installed, dpkg must agree with the list.
awk 'NR == FNR { owner[$1] = $2; next } owner[$1] != "-" && owner[$1] != $2 { print $1, owner[$1], $2 }' \
  "$scratch/file.owner" "$scratch/programs" >"$scratch/disagree"
while read -r program got listed; do
  fail "tests/programs: $program comes from $got here, not $listed"
done <"$scratch/disagree"

# The check saw the build: an empty dependency log would pass anything.
headers=$(grep -c '^/usr/include/' "$scratch/claims.once")
((headers > 100)) || fail "only $headers headers from /usr/include in the dependency log: is $build_dir built?"
finish "every file the build read and every program the tests start comes from its set ($(wc -l <"$scratch/claims.once") files, $(wc -l <"$scratch/programs") programs)"
