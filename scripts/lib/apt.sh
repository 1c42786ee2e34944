# shellcheck shell=bash
# Sourced by scripts/setup. apt_get runs apt-get as root; while another package manager holds apt's or dpkg's
# lock (the system's own updates often do, for a while after boot), it waits for it rather than fail.
apt_lock_wait_minutes=30

apt_get() {
  local sudo="" err said="" status deadline=$((SECONDS + apt_lock_wait_minutes * 60))
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  err=$(mktemp)
  # apt-get can wait for dpkg's lock by itself, but not for the package lists' one: so it is tried again.
  while true; do
    status=0
    $sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$err" || status=$?
    if ((status == 0)) || ! grep -q '^E: Could not get lock' "$err" || ((SECONDS >= deadline)); then
      break
    fi
    if [ -z "$said" ]; then
      echo "setup: waiting up to $apt_lock_wait_minutes minutes for another package manager to finish" \
        "($(grep -m1 '^E: Could not get lock' "$err" | sed 's/^E: //'))"
      said=1
    fi
    sleep 2
  done
  cat "$err" >&2
  rm -f "$err"
  return "$status"
}
