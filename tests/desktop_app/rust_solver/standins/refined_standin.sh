#!/bin/sh
# Stand-in for the refined solver executable in the client and endpoint tests. Copied into
# a test's own folder, it behaves as the files next to it say, per command NAME (settings,
# resolve, solve, self_check):
#   answer_NAME    printed to standard output as it stands
#   stderr_NAME    printed to standard error
#   exit_NAME      exit status (default 0)
#   hang_NAME      after reading the input: start a background child (its pid goes to
#                  background_pid), mark started_NAME and wait for it
# It records its calls (one command per line in calls), its arguments (seen_args), its
# working directory (seen_cwd) and its input (seen_stdin_NAME).
HERE=$(cd "$(dirname "$0")" && pwd)
case $1 in
  settings-json) NAME=settings ;;
  resolve-settings-json) NAME=resolve ;;
  solve-json) NAME=solve ;;
  --self-check) NAME=self_check ;;
  *) NAME=other ;;
esac
printf '%s\n' "$1" >> "$HERE/calls"
printf '%s\n' "$#" "$@" > "$HERE/seen_args"
pwd > "$HERE/seen_cwd"
cat > "$HERE/seen_stdin_$NAME"
[ -f "$HERE/stderr_$NAME" ] && cat "$HERE/stderr_$NAME" >&2
if [ -f "$HERE/hang_$NAME" ]; then
  sleep 600 &
  echo $! > "$HERE/background_pid"
  : > "$HERE/started_$NAME"
  wait
fi
[ -f "$HERE/answer_$NAME" ] && cat "$HERE/answer_$NAME"
STATUS=0
[ -f "$HERE/exit_$NAME" ] && STATUS=$(cat "$HERE/exit_$NAME")
exit "$STATUS"
