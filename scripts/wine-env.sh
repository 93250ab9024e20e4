# Sourced by the scripts that run the Windows builds under Wine.
# Wine's error messages only: they say why a process failed to start (a
# DLL that does not load, a mapping that fails), and a sound run prints none.
export WINEDEBUG=-all,err+all
# No Mono or Gecko install prompts in a headless prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-${HOME:-/root}/.wine}

# Where 32-bit x86 code cannot run natively, install-deps.sh has registered
# qemu-user for it, and Wine's i386 side needs the mmap wrapper from
# scripts/qemu-i386/. $LIB stays literal: the loader puts in the folder of
# the i386 or the x86-64 build for each process. Only Wine's commands get
# it (wine_run), so ASan builds and the rest of the machine never see it.
WINE_PRELOAD=
if grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null; then
  WINE_PRELOAD="${KAVREL_DEPS_ROOT:-/var/cache/kavrel-client}/qemu-i386/\$LIB/mmap_noreplace.so"
fi

# wine_run COMMAND...: runs COMMAND with what Wine needs on this machine.
wine_run() {
  if [ -n "$WINE_PRELOAD" ]; then
    LD_PRELOAD="$WINE_PRELOAD" "$@"
  else
    "$@"
  fi
}

# The probe runs a built i686 program itself: it must start and end in time.
can_run_32bit() {
  wine_run timeout 120 wine "$1" -method none </dev/null >/dev/null 2>&1
}

# A prefix is complete once Wine's 32-bit set-up step has filled syswow64.
# Made under qemu without the mmap wrapper it stays empty, every 32-bit
# program then fails with c0000135, and `wineboot -u` does not repair it.
# It must also be up to date with the installed Wine, or the first process
# of a test run would start updating it.
wine_prefix_complete() {
  [ -f "$WINEPREFIX/system.reg" ] &&
    [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] &&
    [ "$(tr -d '\r\n' <"$WINEPREFIX/.update-timestamp" 2>/dev/null)" = "$(stat -c %Y /usr/share/wine/wine.inf)" ]
}

# Makes the prefix if it is missing or incomplete, waits until every process
# of that set-up has ended, then starts a persistent server and Wine's
# background services.
# - A persistent server cannot start before its prefix exists. Once it
#   silently failed that way on a new machine, and the tests then ran on
#   servers that Wine starts on demand and that exit as soon as their last
#   process ends: a test that connected just then failed with "wine client
#   error:0: recvmsg: Connection reset by peer".
# - The background services must start outside CTest: started inside a test
#   they inherit its output pipes and CTest waits for them forever.
wine_start() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  if ! wine_prefix_complete; then
    if [ -e "$WINEPREFIX" ] && [ ! -e "$WINEPREFIX/drive_c" ] && [ -n "$(ls -A "$WINEPREFIX")" ]; then
      echo "$WINEPREFIX is not a Wine prefix; not replacing it" >&2
      return 1
    fi
    echo "=== creating the Wine prefix $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    wine_run /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    if ! wine_prefix_complete; then
      echo "the Wine prefix $WINEPREFIX could not be made" >&2
      return 1
    fi
  fi
  if ! wine_run wineserver -p </dev/null >/dev/null 2>&1; then
    echo "no persistent wineserver for $WINEPREFIX" >&2
    return 1
  fi
  wine_run /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
}

# Returns once the server and its processes have gone, so nothing still
# writes to the prefix when the caller removes or reuses it.
wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
}
