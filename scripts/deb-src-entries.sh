#!/usr/bin/env bash
# Prints deb-src entries (deb822) for the Debian suites the machine's apt
# configuration already uses: the same URIs, suites, components and keys,
# from the deb822 files under sources.list.d and the one-line sources.list
# entries. Only suites of this release (CODENAME and CODENAME-*) are taken,
# so third-party repositories without source indexes are left out.
#
# Values are taken as text, never through a shell or xargs: any character
# in any field is harmless. A Signed-By that holds a key block (continuation
# lines, "." for an empty line) is written out whole.
set -euo pipefail
etc=${APT_ETC:-/etc/apt}
codename=${CODENAME:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
[ -n "$codename" ] || { echo "unknown Debian release" >&2; exit 1; }

own_suite() { [[ $1 == "$codename" || $1 == "$codename"-* ]]; }

trim() { # VAR: strips leading and trailing blanks in place
  local -n v=$1
  v=${v#"${v%%[![:space:]]*}"}
  v=${v%"${v##*[![:space:]]}"}
}

emit() { # URIS SUITES COMPONENTS SIGNED_BY
  local all=() own=() s
  read -ra all <<<"$2"
  for s in "${all[@]}"; do own_suite "$s" && own+=("$s"); done
  [ "${#own[@]}" -gt 0 ] || return 0
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$1" "${own[*]}" "$3"
  # A key block keeps its lines: the first value (often empty), then each
  # continuation line as it was.
  if [ -n "$4" ]; then
    local first=${4%%$'\n'*}
    printf 'Signed-By:%s%s\n' "${first:+ }" "$first"
    [[ $4 == *$'\n'* ]] && printf '%s\n' "${4#*$'\n'}"
  fi
  printf '\n'
}

# deb822: stanzas separated by blank lines, "#" lines ignored, a line that
# starts with a blank continues the field before it.
stanza_reset() { types="" uris="" suites="" comps="" signed="" enabled=yes field=""; }
words() { # VAR: its blank-separated words, joined by single spaces
  local -n v=$1
  local w=()
  read -ra w <<<"$v"
  v=${w[*]}
}
stanza_end() {
  words types
  words uris
  words comps
  [[ " $types " == *" deb "* && $enabled != no ]] && emit "$uris" "$suites" "$comps" "$signed"
  stanza_reset
}
for f in "$etc"/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  [ "$(basename "$f")" = kavrel-deb-src.sources ] && continue
  stanza_reset
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    case "$line" in
    \#*) continue ;;
    *[![:space:]]*) ;;
    *) stanza_end; continue ;;
    esac
    if [[ $line == [[:space:]]* ]]; then
      case "$field" in
      types) types+=" $line" ;;
      uris) uris+=" $line" ;;
      suites) suites+=" $line" ;;
      components) comps+=" $line" ;;
      signed-by) signed+=$'\n'$line ;;
      esac
      continue
    fi
    if [[ $line != *:* ]]; then
      field=""
      continue
    fi
    field=${line%%:*} value=${line#*:}
    field=${field,,}
    trim field
    trim value
    case "$field" in
    types) types=$value ;;
    uris) uris=$value ;;
    suites) suites=$value ;;
    components) comps=$value ;;
    signed-by) signed=$value ;;
    enabled) enabled=${value,,} ;;
    esac
  done <"$f"
  stanza_end
done

# One-line entries: deb [options] URI SUITE COMPONENT...
for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  while read -r kind rest || [ -n "$kind" ]; do
    [ "$kind" = deb ] || continue
    rest=${rest%%#*}
    signed=""
    if [[ $rest == \[* ]]; then
      opts=${rest%%]*} rest=${rest#*]}
      [[ $opts =~ signed-by=([^[:space:]]+) ]] && signed=${BASH_REMATCH[1]}
    fi
    read -r uri suite comps <<<"$rest"
    emit "$uri" "$suite" "$comps" "$signed"
  done <"$f"
done
