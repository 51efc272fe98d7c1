# What bench/run and bench/schema3 share: the Release build, the worlds, and
# running one variant under /usr/bin/time. Sourced from the repository root.

# The Release build of `targets...`, the tests left out.
build_release() {
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSAICOR_BUILD_TESTS=OFF >/dev/null
  cmake --build build-release --target "$@"
}

# Generates the SCALE world of SEED (default 1) and its next revision (about
# 1 % of the resources changed, added or removed) once into
# bench/world-SCALE and bench/world-SCALE-r1 (seed 1) or
# bench/world-SCALE-sSEED and its -r1 (other seeds); sets `world` and `next`.
make_worlds() {  # scale [seed]
  local seed=${2:-1}
  world=bench/world-$1
  [ "$seed" = 1 ] || world=$world-s$seed
  if [ ! -f "$world/.complete" ]; then
    rm -rf "$world" && mkdir -p "$world"
    echo "generating the $1 world of seed $seed in $world"
    build-release/sample/mosaicor-sample "$world" --scale "$1" --seed "$seed"
    touch "$world/.complete"
  fi
  next=$world-r1
  if [ ! -f "$next/.complete" ]; then
    rm -rf "$next" && mkdir -p "$next"
    echo "generating revision 1 of that world in $next"
    build-release/sample/mosaicor-sample "$next" --scale "$1" --seed "$seed" --revision 1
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

# Serves `tree` over loopback nginx with the shipped configuration, its
# files in `work-dir`; sets `port` and adds nginx's pid to the caller's
# `origins` array (the caller kills them, by pid, on exit).
start_origin() {  # tree work-dir
  local root work conf
  root=$(realpath "$1") work=$(realpath -m "$2")
  rm -rf "$work" && mkdir -p "$work/temp"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed -e "s|listen 8080;|listen 127.0.0.1:$port;|" -e "s|root /srv/mosaicor/output;|root $root;|" \
    deploy/nginx/mosaicor-origin.conf >"$work/origin.conf"
  conf="worker_processes 1; pid $work/nginx.pid; events { worker_connections 256; }
http { access_log off; client_body_temp_path $work/temp/body; proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi; uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi; include $work/origin.conf; }"
  echo "$conf" >"$work/nginx.conf"
  /usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" -g "daemon off;" &
  origins+=($!)
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return; fi
    sleep 0.1
  done
  echo "nginx does not answer on 127.0.0.1:$port" >&2 && cat "$work/error.log" >&2 && exit 1
}
