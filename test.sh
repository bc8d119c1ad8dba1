#!/usr/bin/env bash
# Installs what is missing, builds, runs every test on SQLite and on a throw-away PostgreSQL cluster.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD

scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev

pgdir=$(mktemp -d /tmp/velra-pg.XXXXXX)
chmod 755 "$pgdir"
cleanup() { scripts/pgcluster.sh stop "$pgdir/cluster"; rm -rf "$pgdir"; }
trap cleanup EXIT
port=$(scripts/pgcluster.sh start "$pgdir/cluster")
export VELRA_TEST_PG="Host=127.0.0.1;Port=$port;User ID=postgres"
echo "PostgreSQL test cluster on 127.0.0.1:$port"

# The schema goes once into a template database; every database test clones it.
"$top/build/db/velra-db" create --connect "Provider=PostgreSQL;$VELRA_TEST_PG;Database=velra_template"
"$top/build/db/velra-db" create --connect "Provider=SQLite;Data Source=$pgdir/template.sqlite"
export VELRA_TEST_SQLITE_TEMPLATE="$pgdir/template.sqlite"

ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
