#!/usr/bin/env bash
# Prints deb-src entries (deb822) for the Debian suites the machine's apt
# configuration already uses: the same URIs, suites, components and keys,
# from the deb822 files under sources.list.d and the one-line sources.list
# entries. Only suites of this release (CODENAME and CODENAME-*) are taken,
# so third-party repositories without source indexes are left out.
set -euo pipefail
etc=${APT_ETC:-/etc/apt}
codename=${CODENAME:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
[ -n "$codename" ] || { echo "unknown Debian release" >&2; exit 1; }

own_suite() { [[ $1 == "$codename" || $1 == "$codename"-* ]]; }

emit() { # URIS SUITES COMPONENTS SIGNED_BY
  local suites=() s
  for s in $2; do own_suite "$s" && suites+=("$s"); done
  [ "${#suites[@]}" -gt 0 ] || return 0
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$1" "${suites[*]}" "$3"
  [ -n "$4" ] && printf 'Signed-By: %s\n' "$4"
  printf '\n'
}

# deb822 stanzas: blank-line separated; continuation lines are not used for
# the four fields read here.
for f in "$etc"/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  [ "$(basename "$f")" = kavrel-deb-src.sources ] && continue
  types="" uris="" suites="" comps="" signed="" enabled=yes
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
    \#*) continue ;;
    "")
      [[ " $types " == *" deb "* && $enabled != no ]] && emit "$uris" "$suites" "$comps" "$signed"
      types="" uris="" suites="" comps="" signed="" enabled=yes
      continue ;;
    esac
    key=${line%%:*} value=${line#*:}
    value=$(echo "$value" | xargs)
    case "${key,,}" in
    types) types=$value ;;
    uris) uris=$value ;;
    suites) suites=$value ;;
    components) comps=$value ;;
    signed-by) signed=$value ;;
    enabled) enabled=${value,,} ;;
    esac
  done <"$f"
  [[ " $types " == *" deb "* && $enabled != no ]] && emit "$uris" "$suites" "$comps" "$signed"
done

# One-line entries: deb [options] URI SUITE COMPONENT...
for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  while read -r kind rest; do
    [ "$kind" = deb ] || continue
    signed=""
    if [[ $rest == \[* ]]; then
      opts=${rest%%]*} rest=${rest#*]}
      [[ $opts =~ signed-by=([^[:space:]]+) ]] && signed=${BASH_REMATCH[1]}
    fi
    read -r uri suite comps <<<"$rest"
    emit "$uri" "$suite" "$comps" "$signed"
  done <"$f"
done
