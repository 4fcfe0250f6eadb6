#!/usr/bin/env bash
# The fleet's timeline chart as a browser draws it: fleet_chart makes the
# SVG of a small fixture timeline, headless Chromium renders it to a PNG,
# and the colour of every series must show in the plot area (left of the
# legends), so a chart that lost a series, or that a browser cannot draw,
# fails. Chromium and python3-pil come with scripts/test; without Chromium
# the test is skipped (status 77).
#   chart_in_browser.sh FLEET_CHART FIXTURE.CSV
set -euo pipefail
chart="$1" fixture="$2"
if ! command -v chromium >/dev/null; then
    echo "chromium is not installed (scripts/test installs it): skipped"
    exit 77
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$chart" "$fixture" "$tmp/timeline.svg"
HOME="$tmp" timeout 120 chromium --headless --disable-gpu --no-sandbox --hide-scrollbars \
    --no-first-run --user-data-dir="$tmp/profile" --window-size=1000,860 \
    --screenshot="$tmp/shot.png" "file://$tmp/timeline.svg" >"$tmp/chromium.log" 2>&1 || {
    cat "$tmp/chromium.log"
    exit 1
}
/usr/bin/python3 - "$tmp/shot.png" "$tmp/timeline.svg" <<'PY'
import re, sys
from PIL import Image
shot = Image.open(sys.argv[1]).convert("RGB")
svg = open(sys.argv[2]).read()
series = re.findall(r'<polyline id="series-([a-z_]+)" fill="none" stroke="#([0-9a-f]{6})"', svg)
assert len(series) == 14, f"the chart has {len(series)} series, not 14"
plot = shot.crop((70, 0, 800, shot.height))  # the legends lie right of 800
pixels = list(plot.getdata())
missing = []
for name, hexcolour in series:
    want = tuple(int(hexcolour[i:i + 2], 16) for i in (0, 2, 4))
    near = sum(1 for p in pixels if sum(abs(a - b) for a, b in zip(p, want)) <= 30)
    print(f"{name:18} #{hexcolour} {near} pixels")
    if near < 20:
        missing.append(name)
if missing:
    sys.exit("not drawn: " + ", ".join(missing))
print("every series drawn")
PY
