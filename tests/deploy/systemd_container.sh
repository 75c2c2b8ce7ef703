# shellcheck shell=bash
# Sourced by tests/deploy/systemd_test.sh, never run: a Debian 12 container
# that boots its own systemd (systemd-nspawn), for driving the packaged node
# the way a machine runs it.
#
# The image is made once by debootstrap and kept in a cache directory; each
# run boots a copy-on-write layer of its own over it (a plain copy where the
# file system takes no overlay), so runs never see each other and the image
# never changes. The container shares the machine's network, so apt inside
# reaches the machine's mirror and ports bound inside are bound on the
# machine.
#
# Nothing outlives the run: the container runs in a PID namespace whose first
# process dies with the caller (a parent-death signal on each link), and the
# layer is mounted in a mount namespace of the same lifetime. A run killed
# outright leaves only its directory, which the next run removes.
#
# The sourcing script defines skip REASON (exit 77 with a one-line reason).

CT_SUITE=bookworm
# What every command in the container starts with: no variable of the
# caller's (TMPDIR would move the node's control socket) crosses over.
CT_ENV=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  LANG=C.UTF-8 TERM=dumb SYSTEMD_PAGER= SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive)

# ct_mirror: the Debian mirror this machine's apt uses for the release, from
# /etc/apt/sources.list and sources.list.d (one-line and deb822 entries);
# TARSK_SYSTEMD_TEST_MIRROR overrides it. Prints nothing when there is none.
ct_mirror() {
  if [ -n "${TARSK_SYSTEMD_TEST_MIRROR:-}" ]; then
    echo "$TARSK_SYSTEMD_TEST_MIRROR"
    return
  fi
  local lists=() sources=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && lists+=("$f")
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
  done
  {
    [ ${#lists[@]} -eq 0 ] || sed -nE \
      "s/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?[[:space:]]+([^[:space:]]+)[[:space:]]+${CT_SUITE}[[:space:]].*/\2/p" \
      "${lists[@]}"
    [ ${#sources[@]} -eq 0 ] || awk -v suite="$CT_SUITE" '
      BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^[ \t]*#/ || index($i, ":") == 0) continue
          key = tolower(substr($i, 1, index($i, ":") - 1))
          value = substr($i, index($i, ":") + 1)
          gsub(/^[ \t]+|[ \t]+$/, "", value)
          if (key == "types") types = value
          else if (key == "uris") uris = value
          else if (key == "suites") suites = value
          else if (key == "enabled") enabled = tolower(value)
        }
        if (enabled != "no" && (" " types " ") ~ / deb / && (" " suites " ") ~ (" " suite " ")) {
          split(uris, first, " ")
          print first[1]
        }
      }' "${sources[@]}"
  } | sed -n '1{s:/*$::;p}'
}

# ct_image CACHE MIRROR: sets CT_IMAGE to the image under CACHE, built from
# MIRROR when missing (several runs at once build it once: the first holds a
# lock while the others wait). Skips when it cannot be built.
ct_image() {
  local cache="$1" mirror="$2" lock include=systemd,systemd-sysv,dbus
  CT_IMAGE="$cache/$CT_SUITE"
  mkdir -p "$cache"
  exec {lock}>"$cache/image.lock"
  flock -w 600 "$lock" || skip "another run has been building the image in $cache for 10 minutes"
  if [ ! -d "$CT_IMAGE" ]; then
    # What a killed build left is this build's to clear: the lock is held.
    rm -rf "$cache/$CT_SUITE".new.*
    local new="$cache/$CT_SUITE.new.$$" started=$SECONDS
    [[ "$mirror" == https:* ]] && include+=,ca-certificates
    echo "building the container image in $CT_IMAGE from $mirror (debootstrap, a few minutes) ..."
    # In a mount namespace of its own, so that the file systems it mounts in
    # the image go with it however it ends; and ended with this shell.
    if ! setpriv --pdeathsig KILL unshare --mount --propagation private \
      timeout 600 debootstrap --variant=minbase "--include=$include" "$CT_SUITE" "$new" "$mirror" \
      >"$cache/debootstrap.log" 2>&1; then
      rm -rf "$new"
      skip "debootstrap could not build the image: $(tail -n 1 "$cache/debootstrap.log")"
    fi
    # Each container gets its own machine id at boot. The packages fetched
    # are not needed again; apt's package lists stay, so that an install
    # needs no update first.
    : >"$new/etc/machine-id"
    echo tarsk-systemd-test >"$new/etc/hostname"
    rm -f "$new"/var/cache/apt/archives/*.deb
    # The container is thrown away after each run: syncing each file dpkg
    # writes buys nothing.
    echo force-unsafe-io >"$new/etc/dpkg/dpkg.cfg.d/tarsk-systemd-test"
    mv "$new" "$CT_IMAGE"
    echo "image built in $((SECONDS - started)) s: $(du -sh "$CT_IMAGE" | cut -f1)"
  fi
  exec {lock}>&-
}

# ct_clear_stale WORK: removes the run directories under WORK whose run has
# ended without removing its own (a run holds the lock of its directory for
# its whole life).
ct_clear_stale() {
  local dir fd
  for dir in "$1"/run.*; do
    # A run takes its lock before it writes nspawn.log.
    [ -e "$dir/nspawn.log" ] || continue
    exec {fd}>>"$dir/lock"
    if flock -n "$fd"; then
      rm -rf "$dir"
    fi
    exec {fd}>&-
  done
}

# The children of process $1.
ct_children() {
  cat /proc/"$1"/task/*/children 2>/dev/null
}

# ct_new_run WORK: a new run directory under WORK (CT_RUN), this run's
# until it ends; what runs that ended before left under WORK is removed.
ct_new_run() {
  mkdir -p "$1"
  ct_clear_stale "$1"
  CT_RUN="$(mktemp -d "$1/run.XXXXXX")"
  exec {CT_LOCK}>"$CT_RUN/lock"
  flock -n "$CT_LOCK"
}

# ct_boot [nspawn option...]: boots a container over CT_IMAGE in CT_RUN and
# waits until its systemd has started every unit. Sets CT_PID (the
# container's systemd, as this machine numbers it). Skips when the container
# does not boot.
ct_boot() {
  mkdir -p "$CT_RUN/upper" "$CT_RUN/work" "$CT_RUN/root"
  local layer root
  printf -v root %q "$CT_RUN/root"
  printf -v layer 'mount -t overlay overlay -o %q %s 2>/dev/null || cp -a --reflink=auto %q %s' \
    "lowerdir=$CT_IMAGE,upperdir=$CT_RUN/upper,workdir=$CT_RUN/work" "$root" "$CT_IMAGE/." "$root/"
  # setpriv: the namespace's first process gets SIGKILL when this shell dies;
  # --kill-child: its first process when unshare dies; and a PID namespace
  # ends with its first process, nested ones (the container's) included.
  setpriv --pdeathsig KILL \
    unshare --pid --fork --kill-child=SIGKILL --mount --propagation private \
    bash -c "$layer && exec systemd-nspawn -D $root --boot --register=no --keep-unit \
      --quiet --console=passive --link-journal=no --resolv-conf=copy-host \
      --machine=tarsk-test-${CT_RUN##*.} \"\$@\"" nspawn "$@" \
    >"$CT_RUN/nspawn.log" 2>&1 &
  CT_OUTER=$!
  CT_NSPAWN=""
  CT_PID=""
  local deadline=$((SECONDS + 60)) pid
  while [ -z "$CT_PID" ] && [ $SECONDS -lt $deadline ] && kill -0 "$CT_OUTER" 2>/dev/null; do
    for pid in $(ct_children "$CT_OUTER"); do
      [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = systemd-nspawn ] && CT_NSPAWN=$pid
    done
    if [ -n "$CT_NSPAWN" ]; then
      for pid in $(ct_children "$CT_NSPAWN"); do
        [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = systemd ] && CT_PID=$pid
      done
    fi
    [ -n "$CT_PID" ] || sleep 0.1
  done
  [ -n "$CT_PID" ] || skip "systemd-nspawn did not boot the container: $(tail -n 1 "$CT_RUN/nspawn.log")"
  # systemctl fails at once until systemd listens on its socket, and waits
  # from then on until every unit has started.
  local state=""
  deadline=$((SECONDS + 90))
  while [ $SECONDS -lt $deadline ]; do
    state="$(ct_run 90 systemctl is-system-running --wait 2>&1)"
    [[ "$state" == *"Failed to connect"* ]] || break
    sleep 0.1
  done
  case "$state" in
    running | degraded) ;;
    *) skip "the container's systemd did not come up (is-system-running: ${state:-no answer})" ;;
  esac
}

# ct_run LIMIT COMMAND...: runs COMMAND in the container with a clean
# environment, killed after LIMIT seconds (exit status 124 then).
ct_run() {
  local limit="$1"
  shift
  nsenter -t "$CT_PID" -a "${CT_ENV[@]}" timeout -k 5 "$limit" "$@"
}

# ct_destroy: kills the container and everything in it, and removes its run
# directory (kept, without the container, when CT_KEEP is 1).
ct_destroy() {
  if [ -n "${CT_OUTER:-}" ]; then
    local first deadline=$((SECONDS + 10))
    first="$(ct_children "$CT_OUTER")"
    # The namespace's first process: the namespace ends with it, and unshare
    # with the namespace.
    [ -n "$first" ] && kill -KILL "$first" 2>/dev/null
    while kill -0 "$CT_OUTER" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    kill -KILL "$CT_OUTER" 2>/dev/null
    wait "$CT_OUTER" 2>/dev/null
    CT_OUTER=""
  fi
  if [ -n "${CT_RUN:-}" ] && [ "${CT_KEEP:-0}" != 1 ]; then
    rm -rf "$CT_RUN"
  fi
}
