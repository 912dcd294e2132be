#!/usr/bin/env bash
# Makes a plug-in folder whose app has the demo kit unpacked, for pelmor-open-once:
#   tools/openonce/unpacked-plugin.sh PLUGIN.so APP_DIR KIT_DIR OUT_DIR
# OUT_DIR/lib/Pelmor.so is a copy (the plug-in finds its app beside its real path), the app's
# files are linked but for its packs, and the kit is copied to OUT_DIR/App/DemoKit.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  echo "usage: $0 PLUGIN.so APP_DIR KIT_DIR OUT_DIR"
  exit 0
fi
if [ $# -ne 4 ]; then
  echo "usage: $0 PLUGIN.so APP_DIR KIT_DIR OUT_DIR" >&2
  exit 2
fi
plugin=$1 app=$2 kit=$3 out=$4
[ -f "$plugin" ] || { echo "$0: no plug-in at $plugin" >&2; exit 1; }
[ -d "$app" ] || { echo "$0: no app folder at $app" >&2; exit 1; }
[ -f "$kit/kit.txt" ] || { echo "$0: no unpacked kit at $kit (kit.txt)" >&2; exit 1; }
[ ! -e "$out" ] || { echo "$0: $out exists already" >&2; exit 1; }
mkdir -p "$out/lib/installData" "$out/App"
cp "$plugin" "$out/lib/Pelmor.so"
ln -s "$(cd "$out/App" && pwd)" "$out/lib/installData/installData_app"
for f in "$app"/*; do
  case "$f" in *.tarnbox) continue ;; esac
  ln -s "$(cd "$(dirname "$f")" && pwd)/$(basename "$f")" "$out/App/$(basename "$f")"
done
cp -r "$kit" "$out/App/DemoKit"
echo "$out/lib/Pelmor.so"
