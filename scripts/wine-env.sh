# Sourced by the scripts that run the Windows builds under Wine.
export WINEDEBUG=-all
# No Mono or Gecko install prompts in a headless prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-${HOME:-/root}/.wine}

# Some virtual machines cannot execute 32-bit x86 code at all (even Wine's
# own 32-bit loader fails with "Exec format error"). There the i686 build is
# still built, and the same suite runs on the x86-64 Windows build instead.
# The probe runs a built i686 program itself: it must start and end in time.
can_run_32bit() {
  timeout 120 wine "$1" -method none </dev/null >/dev/null 2>&1
}

# Wine's background services must start outside CTest: started inside a test
# they inherit its output pipes and CTest waits for them forever.
wine_start() {
  wineserver -p </dev/null >/dev/null 2>&1 || true
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
}

wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}
