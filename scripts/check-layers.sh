#!/usr/bin/env bash
# Each folder of src/ is one layer, and a file includes headers of its own
# layer and of those below it, never of one above: the engine below the
# window stays a library that more than one program links. Fails naming
# every include that points up, and every folder or include whose layer is
# not in the order below.
#   scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/../src"

# Lowest first.
layers=(platform settings zip net install publish app)

rank() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

failed=0
for folder in */; do
  folder=${folder%/}
  if [ "$(rank "$folder")" -lt 0 ]; then
    echo "src/$folder/ is in no layer: add it to the order in scripts/check-layers.sh and the README" >&2
    failed=1
  fi
done

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  included=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${rest#*:}")
  # A header beside the file or made by the build names no folder.
  [[ "$included" == */* ]] || continue
  from=${file%%/*}
  to=${included%%/*}
  from_rank=$(rank "$from")
  to_rank=$(rank "$to")
  [ "$from_rank" -ge 0 ] || continue
  if [ "$to_rank" -lt 0 ]; then
    echo "src/$file:$line includes \"$included\", in no layer" >&2
    failed=1
  elif [ "$to_rank" -gt "$from_rank" ]; then
    echo "src/$file:$line: $from/ includes \"$included\" from $to/, a higher layer" >&2
    failed=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' \
           --include='*.inc' --include='*.rc' . | sed 's|^\./||')

if [ "$failed" -ne 0 ]; then
  echo "layers, lowest first: ${layers[*]}" >&2
  exit 1
fi
echo "layers: ${layers[*]}: no include points up"
