#!/usr/bin/env bash
# scripts/check-layers against copies of the tree: the clean copy passes, and one planted breach
# of each rule makes it fail, naming the rule and the file. A rule that no longer catches its
# breach (a pattern or a folder list gone wrong) would otherwise pass unnoticed for good.
# Usage: check_layers_test.sh <source directory>
set -uo pipefail
source_dir=${1:?usage: check_layers_test.sh <source directory>}
work=$(mktemp -d "${TMPDIR:-/tmp}/check-layers-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# The folders the script reads, and the script itself.
copy_tree() {
  local to=$1
  mkdir -p "$to/scripts"
  cp "$source_dir/scripts/check-layers" "$to/scripts/"
  for folder in common nrts dblib qtshell service editor tools; do
    cp -R "$source_dir/$folder" "$to/$folder"
  done
}

copy_tree "$work/clean"
if ! output=$("$work/clean/scripts/check-layers" 2>&1); then
  printf 'FAIL: the clean tree breaks a rule:\n%s\n' "$output"
  failures=$((failures + 1))
fi

# rule text | file the breach is planted in (added to, or made) | the planted line
breaches=(
  'nrts/ includes only nrts/|nrts/planted_breach.h|#include "common/profile.h"'
  'nrts/ uses no database, toolkit or crypto library|nrts/planted_breach.h|#include <sql.h>'
  'common/ includes only common/|common/planted_breach.h|#include "nrts/records.h"'
  'qtshell/ includes only qtshell/ and common/|qtshell/planted_breach.h|#include "dblib/data_source.h"'
  'no Qt below the window programs|service/storage/planted_breach.h|#include <QString>'
  'no Qt shell below the window programs|dblib/planted_breach.h|#include "qtshell/qt_text.h"'
  'tools/ never include service/|tools/spanlist/planted_breach.cpp|#include "service/storage/catalogue.h"'
  'ODBC stays inside dblib/|editor/planted_breach.cpp|bool planted(SQLRETURN r) { return SQL_SUCCEEDED(r); }'
  'service/storage/ includes of service/core/ only service_config|service/storage/planted_breach.cpp|#include "service/core/acquisition.h"'
  'service_config includes nothing above it|service/core/configuration.cpp|#include "service/storage/catalogue.h"'
  'only the lifecycle of service/core/ includes the service manager|service/core/planted_breach.cpp|#include "service/core/service_manager.h"'
  'the connection of dblib/ includes nothing else of dblib/|dblib/connection.h|#include "dblib/sql_error.h"'
  'the statements of dblib/ include the connection, never the connector|dblib/transaction.cpp|#include "dblib/data_source.h"'
  'no two modules include each other, directly or through others|service/core/acquisition.h|#include "service/core/lifecycle.h"'
)

case_number=0
for breach in "${breaches[@]}"; do
  IFS='|' read -r rule file line <<<"$breach"
  case_number=$((case_number + 1))
  tree="$work/breach-$case_number"
  copy_tree "$tree"
  printf '%s\n' "$line" >>"$tree/$file"
  output=$("$tree/scripts/check-layers" 2>&1)
  status=$?
  if [ $status -eq 0 ]; then
    printf 'FAIL: %s passes with %s in %s\n' "$rule" "$line" "$file"
    failures=$((failures + 1))
  elif ! grep -F "$file:" <<<"$output" | grep -qF "($rule)"; then
    printf 'FAIL: %s in %s is not reported as (%s):\n%s\n' "$line" "$file" "$rule" "$output"
    failures=$((failures + 1))
  fi
  rm -rf "$tree"
done

if [ $failures -ne 0 ]; then
  echo "check-layers: $failures of $((case_number + 1)) cases failed"
  exit 1
fi
echo "check-layers: the clean tree passes and each of the $case_number planted breaches fails"
