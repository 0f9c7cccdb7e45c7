# shellcheck shell=bash
# Sourced, not run, by the scripts of scripts/ and bench/: the build trees they work in, and
# nrts-sim started until it says where it listens.
#   source "$root/scripts/lib.sh"

lib_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# How long nrts-sim may take to print its "LISTENING host port" line.
sim_start_seconds=10

# build_targets TREE [TARGET...]: configures the tree TREE of the checkout (build: RelWithDebInfo;
# build-bench: Release without the tests) and builds the TARGETs, or everything when none is
# named. Its output goes to TREE/build-targets.log; when configuring or building fails, prints
# the end of that log and returns 1.
build_targets() {
  local tree=$1
  shift
  local dir=$lib_root/$tree options targets=()
  case "$tree" in
    build) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    build-bench) options=(-DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF) ;;
    *) echo "build_targets: no tree $tree (build or build-bench)" >&2; return 1 ;;
  esac
  [ $# -gt 0 ] && targets=(--target "$@")
  mkdir -p "$dir"
  local log=$dir/build-targets.log
  if ! { cmake -S "$lib_root" -B "$dir" -G Ninja "${options[@]}" &&
         cmake --build "$dir" "${targets[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "${0##*/}: building ${*:-everything} in $dir failed (the whole output: $log)" >&2
    return 1
  fi
}

# start_sim TREE OUT [OPTION...]: starts the nrts-sim of the tree TREE on a free port with the
# OPTIONs, its output in the file OUT, and waits for the port it listens on. Sets sim_pid and
# sim_port. When no port appears within sim_start_seconds, prints why with the simulator's
# output, stops it, leaves sim_pid empty and returns 1: the caller must stop.
start_sim() {
  local tree=$1 out=$2
  shift 2
  "$lib_root/$tree/tools/nrts-sim/nrts-sim" --port 0 "$@" >"$out" 2>&1 &
  sim_pid=$!
  sim_port=
  for _ in $(seq 1 $((sim_start_seconds * 10))); do
    sim_port=$(awk '$1 == "LISTENING" {print $3; exit}' "$out")
    [ -n "$sim_port" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$sim_pid" 2>/dev/null; then
    echo "${0##*/}: nrts-sim did not say where it listens within $sim_start_seconds s" >&2
    kill "$sim_pid" 2>/dev/null || true
  else
    echo "${0##*/}: nrts-sim ended before it listened" >&2
  fi
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  sed 's/^/  nrts-sim: /' "$out" >&2
  return 1
}
