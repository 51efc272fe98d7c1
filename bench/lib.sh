# What bench/run and bench/schema3 share: the Release build, the worlds, and
# running one variant under /usr/bin/time. Sourced from the repository root.

# The Release build of `targets...`, the tests left out.
build_release() {
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSAICOR_BUILD_TESTS=OFF >/dev/null
  cmake --build build-release --target "$@"
}

# Generates the SCALE world and its next revision (about 1 % of the resources
# changed, added or removed) once into bench/world-SCALE and
# bench/world-SCALE-r1; sets `world` and `next`.
make_worlds() {  # scale
  world=bench/world-$1
  if [ ! -f "$world/.complete" ]; then
    rm -rf "$world" && mkdir -p "$world"
    echo "generating the $1 world in $world"
    build-release/sample/mosaicor-sample "$world" --scale "$1" --seed 1
    touch "$world/.complete"
  fi
  next=$world-r1
  if [ ! -f "$next/.complete" ]; then
    rm -rf "$next" && mkdir -p "$next"
    echo "generating revision 1 of the $1 world in $next"
    build-release/sample/mosaicor-sample "$next" --scale "$1" --seed 1 --revision 1
    touch "$next/.complete"
  fi
}

inputs() {  # world directory -> the bake's input options
  echo --eor-portal "$1/client_portal.dat" --eor-cell "$1/client_cell_1.dat" \
    --eor-local "$1/client_local_English.dat"
}

# Runs `command...` as variant `name`, run `n`, into $logs: NAME.N.time
# (/usr/bin/time -v), .out, .err, and .load (the load average just before:
# other work on the machine shows in the wall times, not in user + sys).
run_variant() {  # name run-number world fresh|keep output command...
  local name=$1 n=$2 from=$3 mode=$4 out=$5; shift 5
  [ "$mode" = fresh ] && rm -rf "$out"
  sync
  # Start every run from the same state: earlier outputs out of the page
  # cache (when allowed), the inputs in it.
  if [ -w /proc/sys/vm/drop_caches ]; then echo 1 >/proc/sys/vm/drop_caches; fi
  cat "$from"/*.dat >/dev/null
  cut -d' ' -f1-3 /proc/loadavg >"$logs/$name.$n.load"
  MOSAICOR_LOG=info /usr/bin/time -v -o "$logs/$name.$n.time" "$@" \
    >"$logs/$name.$n.out" 2>"$logs/$name.$n.err"
}
