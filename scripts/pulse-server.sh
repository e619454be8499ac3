# Sourced by scripts/pulse-check and scripts/player-cost: starts a PulseAudio daemon of our own
# (a per-user one, also as root) in the folder $work, with two null sinks at the player's format
# (qolvnull, recorded or played into; qolvother, for the players that compete), and points
# PULSE_SERVER at it. pulse_start returns 1 with the daemon's log when it cannot start;
# pulse_stop ends it. ${pin[@]}, when set, is the taskset prefix the daemon runs under.
pulse_start() {
    export HOME=$work PULSE_RUNTIME_PATH=$work/run PULSE_STATE_PATH=$work/state XDG_RUNTIME_DIR=$work
    mkdir -p "$work/run" "$work/state"
    # No default configuration, the null sinks, the native protocol.
    ${pin[@]+"${pin[@]}"} pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --disallow-module-loading=no --log-level=info --log-target=file:"$work/pulse.log" \
        -L "module-null-sink sink_name=qolvnull rate=44100 format=s16le channels=2" \
        -L "module-null-sink sink_name=qolvother rate=44100 format=s16le channels=2" \
        -L "module-native-protocol-unix socket=$work/native auth-anonymous=1" &
    pulse=$!
    export PULSE_SERVER=unix:$work/native
    for _ in $(seq 100); do
        pactl info >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    echo "$(basename "$0"): PulseAudio could not be started (see its log below)"
    tail -5 "$work/pulse.log" 2>/dev/null
    return 1
}

pulse_stop() {
    if [ -n "${pulse:-}" ]; then
        kill "$pulse" 2>/dev/null
        wait "$pulse" 2>/dev/null
        pulse=""
    fi
}
