#!/usr/bin/env bash
# Writes each example a document marks to OUT/NAME, verbatim, so that what the system test
# runs is what the document shows; fails when one of the wanted names is missing.
#   Markdown: "<!-- example: NAME -->" on the line before a fenced block.
#   roff (--man): '.\" example: NAME' on the line before .EX ... .EE; the escapes a page
#   needs for plain text (\-, \e, \(aq, a leading \&) are undone.
#
# usage: examples.sh [--man] DOCUMENT OUT NAME...
set -euo pipefail
man=0
if [[ $1 == --man ]]; then man=1; shift; fi
doc=$1 out=$2
shift 2
mkdir -p "$out"
awk -v out="$out" -v man="$man" '
  function start(n) { name = n; want = 1 }
  !man && match($0, /^<!-- example: [A-Za-z0-9_.-]+ -->$/) { start($3); next }
  man && match($0, /^\.\\" example: [A-Za-z0-9_.-]+$/) { start($3); next }
  want && (man ? $0 == ".EX" : /^```/) { want = 0; inside = 1; file = out "/" name; printf "" > file; next }
  want { exit 1 }
  inside && $0 == (man ? ".EE" : "```") { inside = 0; close(file); next }
  inside {
    if (man) { sub(/^\\&/, ""); gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\e/, "\\") }
    print > file
  }
' "$doc" || { echo "examples: a marked example in $doc is not followed by its block" >&2; exit 1; }
for name in "$@"; do
  [[ -s $out/$name ]] || { echo "examples: $doc has no example \"$name\"" >&2; exit 1; }
done
