#!/usr/bin/env bash
# "KREL Play.exe" --selftest under Wine, inside scripts/services.sh: the
# report is one JSON object on standard output. Wine has Direct3D, GDI and
# WASAPI capture but no encoder transform, so the report must show the
# adapter, pictures of the whole screen through GDI and the microphone's
# sound, and the encoder and the engine's clip failing with the German text
# (the engine reports it as its status, nothing crashes).
# Usage: selftest_check.sh PROGRAM.exe
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
report=$(KREL_WINE_DISPLAY=1 WINEDLLOVERRIDES="winemenubuilder.exe=d" \
  "$root/scripts/wine-run.sh" "$1" --selftest 2>/dev/null)
screen=$(xdpyinfo | sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) .*/\1/p' | head -1)
REPORT=$report SCREEN=$screen python3 - <<'PY'
import json, os, sys
r = json.loads(os.environ["REPORT"])
width, height = map(int, os.environ["SCREEN"].split("x"))
missing = "Keine Grafikkarte mit Hardware-Encoder gefunden"
checks = [
    ("adapter listed", len(r["adapters"]) >= 1 and r["adapters"][0]["name"] != ""),
    ("no encoder on the adapter", not any(a["encoders"]["h264"] for a in r["adapters"])),
    ("GDI capture", r["capture"]["method"] == "gdi"),
    ("pictures in 2 s", r["capture"]["frames"] >= 10),
    ("screen size", (r["capture"]["width"], r["capture"]["height"]) == (width, height)),
    ("microphone frames", r["audio"]["microphone"]["ok"] and r["audio"]["microphone"]["frames"] > 48000),
    ("system audio says why", r["audio"]["system"]["ok"] or r["audio"]["system"]["error"] != ""),
    ("encoder error", not r["encoder"]["ok"] and r["encoder"]["error"] == missing),
    ("engine error", not r["clip"]["ok"] and r["clip"]["error"] == missing),
]
failed = [name for name, ok in checks if not ok]
if failed:
    print("fehlgeschlagen:", ", ".join(failed))
    print(json.dumps(r, indent=2, ensure_ascii=False))
    sys.exit(1)
print("Selbsttest unter Wine wie erwartet:", json.dumps(r, ensure_ascii=False))
PY
