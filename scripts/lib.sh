# Shared by the scripts: installs what is missing, builds, and starts a broker
# and background helpers.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-2}"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# need_packages PKG...: installs those not yet installed.
need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "== installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
}

# The brokers' max_packet_size (bytes): a larger publish is refused by the
# broker before an agent's MQTT library reads it whole. As
# sandbox::kMaxPacketSize of the harness (sim/harness/broker.h).
MAX_PACKET_SIZE=131072

BASE_PACKAGES=(build-essential cmake pkg-config util-linux procps libgtest-dev zlib1g-dev
               libmosquitto-dev mosquitto liblua5.1-0-dev lua-cjson lua5.1 nlohmann-json3-dev
               openssl)

# build DIR [cmake options...]: configures (once) and builds the tree in DIR.
build() {
    local dir="$1"; shift
    cmake -S "$ROOT" -B "$ROOT/$dir" -DAPM_WERROR=ON "$@" >/dev/null
    cmake --build "$ROOT/$dir" -j "$JOBS"
}

# --- For the scripts that start a broker and background helpers (scripts/demo,
# scripts/mips-scenario).

# port_open PORT: true when something listens on 127.0.0.1:PORT.
port_open() { (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_port: prints a loopback port nothing listens on; false when fifty
# random tries found none.
free_port() {
    local p
    for p in $(shuf -i 20000-60000 -n 50); do
        port_open "$p" || { echo "$p"; return 0; }
    done
    return 1
}

# bg CMD...: runs CMD in a process group of its own, for end_groups to end
# whole.
GROUPS_STARTED=()
bg() {
    setsid "$@" &
    GROUPS_STARTED+=($!)
}
# end_groups: ends every process group bg started and waits for them.
end_groups() {
    local g
    for g in "${GROUPS_STARTED[@]}"; do kill -- "-$g" 2>/dev/null || true; done
    GROUPS_STARTED=()
    wait 2>/dev/null || true
}

# start_broker DIR PORT [LINES]: mosquitto on 127.0.0.1:PORT in the
# background (bg), its configuration and its own output in DIR; LINES are
# more of its configuration (a second listener, say). False when it does
# not listen on PORT within 10 s.
start_broker() {
    local dir="$1" port="$2" more="${3:-}" i
    mkdir -p "$dir"
    cat >"$dir/mosquitto.conf" <<CONF
allow_anonymous true
persistence false
max_packet_size $MAX_PACKET_SIZE
log_dest none
user root
listener $port 127.0.0.1
$more
CONF
    bg bash -c 'exec mosquitto -c "$0" >"$1" 2>&1' "$dir/mosquitto.conf" "$dir/out"
    for ((i = 0; i < 100; i++)); do
        port_open "$port" && return 0
        sleep 0.1
    done
    return 1
}
