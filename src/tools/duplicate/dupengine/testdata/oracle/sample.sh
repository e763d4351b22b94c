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
