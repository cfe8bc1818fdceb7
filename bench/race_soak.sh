#!/usr/bin/env bash
# The race tests of the doors to the served folder, run for longer than the suite runs them: a
# folder inside swapped in a loop (renameat2 RENAME_EXCHANGE) with a link to a folder outside,
# while requests go through the fs layer itself, the file service (resource API and WebDAV over
# real HTTP) and the NFS export (libnfs). Each must never read, list, copy in or write anything
# outside. Loopback only; every test stops by itself.
#
# Usage: bench/race_soak.sh [SECONDS]   SECONDS per test (default 60); BUILD_DIR (default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
export TARNWELL_RACE_SECONDS=${1:-60}

BUILD_DIR=$build "$root/scripts/build" fs_test process_test service_test >&2
"$build/src/fs/fs_test" --gtest_filter='*SwappedFolderNeverLeadsOut*'
"$build/src/process/process_test" --gtest_filter='*SwappedFolderNeverLeaksTheOutside*'
"$build/src/service/service_test" --gtest_filter='NfsExport.SwappedFolderNeverLeaksTheOutside'
