#!/usr/bin/env bash
# Trains a zstd dictionary from a file of events (one JSON text per line) with the standard
# `zstd --train`. Usage: train-dictionary.sh EVENTS.jsonl OUTPUT.dict [MAX_BYTES]
set -euo pipefail
if (($# < 2)); then
  echo "usage: train-dictionary.sh EVENTS.jsonl OUTPUT.dict [MAX_BYTES]" >&2
  exit 2
fi
events="$1"
output="$2"
max="${3:-16384}"
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
# One sample per event, exactly the bytes the service compresses.
awk -v dir="$samples" '{ file = sprintf("%s/%06d.json", dir, NR); printf "%s", $0 > file; close(file) }' "$events"
# -r takes the folder: a large corpus would not fit on one command line.
zstd --train -q -r --maxdict="$max" -o "$output" "$samples"
echo "dictionary: $output ($(stat -c %s "$output") bytes, from $(wc -l < "$events") events)" >&2
