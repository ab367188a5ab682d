# shellcheck shell=bash
# Shared by the demo steps that show a deliverable through one case of its test program (sourced).

# run_case PROGRAM CASE: runs the one case; on failure, or when the case did not run, prints the
# end of its output and fails the step. Its output is left in $case_output.
run_case() {
  local program=$1 case=$2
  case_output=$("$BIN/$program" --gtest_filter="$case" 2>&1) || {
    printf '%s\n' "$case_output" | tail -n 30 >&2
    echo "FAILED: $case" >&2
    exit 1
  }
  printf '%s\n' "$case_output" | grep -q '^\[  PASSED  \] 1 test' || {
    echo "not run: $case" >&2
    exit 1
  }
  echo "shown: $case"
}
