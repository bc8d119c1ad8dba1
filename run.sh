#!/usr/bin/env bash
# Installs what is missing, builds, and starts Velra on the embedded database.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
if [ -x build/app/velra ]; then
  exec build/app/velra "$@"
else
  echo "Velra is built; the program itself comes with a later step."
fi
