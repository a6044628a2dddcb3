#!/bin/sh
# Keeps the machine busy the way a build does while the pump benchmark runs: JOBS (default 8) loops, each
# compiling a translation unit heavy with Asio and Beast at -O2, until this script is stopped.
#   ward-proc/bench/busy_compiles.sh & ./build/release/ward-proc/ward_proc_pump_bench; kill $!
set -eu
jobs=${JOBS:-8}
work=$(mktemp -d)
pids=
trap 'kill $pids 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 0' INT TERM
printf '#include <boost/asio.hpp>\n#include <boost/beast.hpp>\n#include <regex>\nint main() { boost::asio::io_context c; std::regex r("a+"); return static_cast<int>(c.run()); }\n' > "$work/heavy.cpp"
i=0
while [ "$i" -lt "$jobs" ]; do
    ( while :; do g++ -std=c++2b -O2 -c "$work/heavy.cpp" -o "$work/heavy-$i.o"; done ) &
    pids="$pids $!"
    i=$((i + 1))
done
wait
