# Sourced by the scripts that run the win32 build under Wine.
export WINEDEBUG=-all
# No Mono or Gecko install prompts in a headless prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine}

# Wine's background services must start outside CTest: started inside a test
# they inherit its output pipes and CTest waits for them forever.
wine_start() {
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1 || true
}

wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}
