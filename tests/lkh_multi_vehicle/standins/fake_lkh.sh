#!/bin/sh
# Stand-in for the LKH-3 executable in the runner tests. It reads its parameter file like
# LKH-3 does and behaves as the files next to it say:
#   fake_stdout, fake_stderr   printed to standard output / standard error
#   fake_tour                  copied to OUTPUT_TOUR_FILE
#   fake_identity_tour         write the tour 1..DIMENSION instead
#   fake_mtsp                  copied to MTSP_SOLUTION_FILE (when the parameter file names one)
#   fake_candidates            copied to CANDIDATE_FILE (when named)
#   fake_ignore_term           ignore SIGTERM (this shell and its children)
#   fake_sleep                 seconds to sleep after writing the files
#   fake_huge                  megabytes to write to each stream, alternating
#   fake_exit_code             exit status (default 0)
# It records what it was given in seen_args, seen_cwd, seen_pid, seen.par, seen_problem.tsp.
HERE=$(dirname "$0")
[ -f "$HERE/fake_ignore_term" ] && trap '' TERM
PAR="$1"
CR=$(printf '\r')
PROBLEM= TOUR= MTSP= CANDS=
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%"$CR"}
  case $line in
    "PROBLEM_FILE = "*) PROBLEM=${line#"PROBLEM_FILE = "} ;;
    "OUTPUT_TOUR_FILE = "*) TOUR=${line#"OUTPUT_TOUR_FILE = "} ;;
    "MTSP_SOLUTION_FILE = "*) MTSP=${line#"MTSP_SOLUTION_FILE = "} ;;
    "CANDIDATE_FILE = "*) CANDS=${line#"CANDIDATE_FILE = "} ;;
  esac
done < "$PAR"

printf '%s\n' "$#" "$@" > "$HERE/seen_args"
pwd > "$HERE/seen_cwd"
echo $$ > "$HERE/seen_pid"
cp "$PAR" "$HERE/seen.par"
[ -n "$PROBLEM" ] && cp "$PROBLEM" "$HERE/seen_problem.tsp"

[ -f "$HERE/fake_stdout" ] && cat "$HERE/fake_stdout"
[ -f "$HERE/fake_stderr" ] && cat "$HERE/fake_stderr" >&2
if [ -f "$HERE/fake_huge" ]; then
  i=0
  while [ $i -lt "$(cat "$HERE/fake_huge")" ]; do
    head -c 1048576 /dev/zero | tr '\000' o
    head -c 1048576 /dev/zero | tr '\000' e >&2
    i=$((i + 1))
  done
fi
if [ -f "$HERE/fake_identity_tour" ]; then
  N=$(tr -d '\r' < "$PROBLEM" | sed -n 's/^DIMENSION : //p')
  {
    echo "COMMENT : Length = 1"
    echo "TOUR_SECTION"
    i=1
    while [ $i -le "$N" ]; do echo $i; i=$((i + 1)); done
    echo "-1"
    echo "EOF"
  } > "$TOUR"
fi
[ -f "$HERE/fake_tour" ] && cp "$HERE/fake_tour" "$TOUR"
[ -n "$MTSP" ] && [ -f "$HERE/fake_mtsp" ] && cp "$HERE/fake_mtsp" "$MTSP"
[ -n "$CANDS" ] && [ -f "$HERE/fake_candidates" ] && cp "$HERE/fake_candidates" "$CANDS"
[ -f "$HERE/fake_sleep" ] && sleep "$(cat "$HERE/fake_sleep")"
exit "$(cat "$HERE/fake_exit_code" 2>/dev/null || echo 0)"
