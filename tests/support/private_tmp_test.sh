#!/bin/bash
# private-tmp: what a command writes under /tmp is its own, what it needs from the real /tmp (a
# checkout or build there, its working directory, a folder named with --keep) stays reachable,
# and a command that cannot start is reported as such.
#   private_tmp_test.sh PRIVATE_TMP
set -uo pipefail
private_tmp=$1
failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

scratch=$(mktemp -d /tmp/private_tmp_test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# A checkout under /tmp: the script and a program of its own, run from a folder there.
checkout=$scratch/checkout
mkdir -p "$checkout/tests/support" "$checkout/bin" "$checkout/work"
cp "$private_tmp" "$checkout/tests/support/private-tmp"
cat >"$checkout/bin/tool" <<'EOF'
#!/bin/bash
# Appends to the log path of the program and prints what the log then holds.
echo "$1" >>/tmp/tallyglass.log
cat /tmp/tallyglass.log
EOF
chmod +x "$checkout/bin/tool"
run=$checkout/tests/support/private-tmp

echo "outside" >"$scratch/outside.txt"
out=$(cd "$checkout/work" && "$run" "$checkout/bin/tool" first 2>&1)
check "the log is the command's own, whole" "first" "$out"
out=$(cd "$checkout/work" && "$run" "$checkout/bin/tool" second 2>&1)
check "a second run starts a log of its own" "second" "$out"
out=$(cd "$checkout/work" && "$run" /bin/sh -c 'pwd; cat '"$scratch/outside.txt" 2>&1)
check "the checkout's folder under /tmp stays reachable, the working directory too" \
  "$checkout/work"$'\n'"outside" "$out"

other=$(mktemp -d /tmp/private_tmp_other.XXXXXX)
trap 'rm -rf "$scratch" "$other"' EXIT
echo kept >"$other/file"
out=$(cd / && "$run" /bin/cat "$other/file" 2>&1)
check "a folder outside the checkout is hidden" "1" "$([[ "$out" == kept ]] && echo 0 || echo 1)"
out=$(cd / && "$run" --keep "$other/file" -- /bin/cat "$other/file" 2>&1)
check "a path given with --keep stays reachable" "kept" "$out"

# Side by side: each run sees only what it wrote itself.
(cd / && "$run" /bin/sh -c 'echo a >/tmp/tallyglass.log; sleep 0.5; cat /tmp/tallyglass.log') >"$scratch/a.out" &
(cd / && "$run" /bin/sh -c 'echo b >/tmp/tallyglass.log; sleep 0.5; cat /tmp/tallyglass.log') >"$scratch/b.out" &
wait
check "side by side, the first run's log" "a" "$(cat "$scratch/a.out")"
check "side by side, the second run's log" "b" "$(cat "$scratch/b.out")"
marker=/tmp/private_tmp_marker.$$
(cd / && "$run" /bin/sh -c "echo x >$marker")
check "nothing written under /tmp reaches the real /tmp" "no" "$([[ -e $marker ]] && echo yes || echo no)"

# --tmp: /tmp/NAME is DIR/NAME, and the checkout stays reachable inside it.
folder=$checkout/instance
mkdir -p "$folder"
out=$(cd "$checkout/work" && "$run" --tmp "$folder" -- "$checkout/bin/tool" third 2>&1)
check "--tmp: the command's log" "third" "$out"
check "--tmp: the log is in the folder" "third" "$(cat "$folder/tallyglass.log")"

# A command that cannot start: its status and a message that names it.
out=$(cd / && "$run" "$scratch/missing" 2>&1)
status=$?
check "a missing command's status" "127" "$status"
check "a missing command is named" "yes" "$([[ "$out" == *"$scratch/missing"*"No such file"* ]] && echo yes || echo no)"
out=$("$run" --tmp "$scratch/not-there" -- /bin/true 2>&1)
status=$?
check "a missing --tmp folder's status" "125" "$status"
check "a missing --tmp folder is named" "private-tmp: $scratch/not-there is not a folder" "$out"

if ((failures)); then
  echo "$failures failed" >&2
  exit 1
fi
echo "private-tmp: ok"
