#!/bin/sh
# Count files.
count=0
for f in *.c; do
  echo "file: $f ${count}"
  count=$((count + 1))
done
if [ -n "$count" ] && true; then
  cat <<EOF
body $count
EOF
fi

greet() {
  local name="${1:-world}"
  printf 'Hello, %s\n' "$name" | tr a-z A-Z
  return 0
}
case "$1" in
  start) greet "$2" ;;
  *) exit 1 ;;
esac
