# What the scripts that build something once into a cache outside the clone
# share (sourced, not run). Several test commands may run at once on one
# machine, each from a clone of its own: one of them builds while the others
# wait, a build takes its folder's name only once whole, and nothing that
# another one may still be using is removed.

# Holds the lock of cache folder $1 until the script ends (descriptor 8).
cache_lock() {
  mkdir -p "$1"
  exec 8>>"$1/.lock"
  flock 8
}

# Marks the build in folder $1 as used now.
cache_used() {
  touch "$1/.used" 2>/dev/null || true
}

# Removes, from cache folder $1, the builds of other keys than $2 that no
# test command has used for a day (a clone at another commit may still be
# using one); the names in the remaining arguments are kept as well. Call
# under cache_lock. Uses sudo where the build was made as root.
cache_prune() {
  local cache=$1 keep=$2 old name
  shift 2
  for old in "$cache"/* "$cache"/.work-*; do
    [ -e "$old" ] || continue
    name=$(basename "$old")
    [ "$name" = "$keep" ] && continue
    for k in "$@"; do [ "$name" = "$k" ] && continue 2; done
    # A scratch folder under the lock is a build that was cut: never in use.
    if [ "${name#.work-}" = "$name" ] &&
       [ -n "$(find "$old" -maxdepth 1 -name .used -newermt '-1 day' 2>/dev/null)" ]; then
      continue
    fi
    # Best effort: a build left behind costs disk, never the run. A
    # folder mmdebstrap filled holds root's files.
    rm -rf "$old" 2>/dev/null || { [ "$(id -u)" -ne 0 ] && sudo rm -rf "$old"; } || true
  done
}

# Runs the command in its arguments, an apt-get call, as the one such call
# of ours on this machine at a time: two test commands that install or
# fetch packages at once would otherwise fail on apt's locks. Callers pass
# apt-get -o DPkg::Lock::Timeout=600 as well, to wait for another program
# that holds dpkg's lock.
apt_locked() {
  local lock=/run/lock/quellvar-apt.lock
  [ -d /run/lock ] && [ -w /run/lock ] || lock=/tmp/quellvar-apt.lock
  # Opened for reading, which flock needs alone: the file may be another
  # user's. Made open to all where it is new.
  [ -e "$lock" ] || (umask 000 && : >> "$lock") 2>/dev/null || true
  (
    exec 7<"$lock"
    flock 7
    "$@"
  )
}

# apt-get update, waiting out another program that holds the package
# lists' lock (apt's daily timer, say), which DPkg::Lock::Timeout does not
# cover: up to ten minutes.
apt_update() {
  local tries=60 out
  while :; do
    if out=$("$@" update 2>&1); then printf '%s\n' "$out"; return 0; fi
    case "$out" in
      *"Could not get lock"*) tries=$((tries - 1)); [ "$tries" -gt 0 ] || break; sleep 10 ;;
      *) break ;;
    esac
  done
  printf '%s\n' "$out" >&2
  return 1
}
