#!/usr/bin/env bash
# scripts/check-runpath.sh <folder or .deb>...
# Fails when an ELF file in one of the folders (a build tree, an installed
# tree) or packages (unpacked into a scratch folder) has in its RUNPATH or
# RPATH an entry the loader would take relative to the current folder: an
# empty one (the loader reads it as ".") or one that is neither absolute nor
# $ORIGIN-based. Such a program loads a library planted in whatever folder it
# is started from. Prints each such entry and, at the end, how many ELF files
# with a search path were looked at. Symbolic links are not followed (the
# file they lead to is checked where it lies). Needs readelf (binutils).
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 <folder or .deb>..." >&2
  exit 2
fi
scratch=
trap '[ -z "$scratch" ] || rm -rf "$scratch"' EXIT
faults=0
files=0
elf_magic=$'\x7fELF'

check_file() {
  local file=$1 magic='' line value entries entry empty relative
  LC_ALL=C IFS= read -r -N 4 magic <"$file" 2>/dev/null || true
  [ "$magic" = "$elf_magic" ] || return 0
  # One line per RUNPATH or RPATH tag: "... Library runpath: [a:b]".
  while IFS= read -r line; do
    value=${line#*: \[}
    value=${value%\]}
    files=$((files + 1))
    empty=0
    relative=()
    # With a separator after the last entry, every entry (an empty last one
    # too) ends in one.
    entries="$value:"
    while [ -n "$entries" ]; do
      entry=${entries%%:*}
      entries=${entries#*:}
      # shellcheck disable=SC2016 # the loader's own $ORIGIN, not the shell's
      case "$entry" in
        /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        '') empty=$((empty + 1)) ;;
        *) relative+=("$entry") ;;
      esac
    done
    if [ "$empty" -gt 0 ] || [ ${#relative[@]} -gt 0 ]; then
      echo "$file: [$value]: $empty empty entries${relative[*]:+, relative: ${relative[*]}}" >&2
      faults=$((faults + empty + ${#relative[@]}))
    fi
  done < <(LC_ALL=C readelf -d "$file" 2>/dev/null | grep -E '\((RUNPATH|RPATH)\)' || true)
}

check_tree() {
  local file
  while IFS= read -r -d '' file; do
    check_file "$file"
  done < <(find "$1" -type f -size +0 ! -name '*.o' ! -name '*.a' -print0)
}

for target in "$@"; do
  if [ -f "$target" ] && [ "${target%.deb}" != "$target" ]; then
    [ -n "$scratch" ] || scratch=$(mktemp -d)
    rm -rf "${scratch:?}/root"
    dpkg-deb -x "$target" "$scratch/root"
    check_tree "$scratch/root"
  elif [ -d "$target" ]; then
    check_tree "$target"
  else
    echo "$0: not a folder or a .deb: $target" >&2
    exit 2
  fi
done
echo "$files ELF files with a search path looked at, $faults entries relative to the current folder"
[ "$faults" -eq 0 ]
