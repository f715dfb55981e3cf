# Sourced by the run scripts: each stage of a run prints its time at its end, also when it fails,
# so that a CI log states where the time went.
#
#   stage_begin "address build"; ...; stage_end
stage_begin() {
  STAGE_NAME=$1
  STAGE_START=$SECONDS
  # A failing command ends the script (set -e) inside the stage: say so with the time it took.
  trap 'stage_print " (failed)"' EXIT
}
stage_end() {
  trap - EXIT
  stage_print ""
}
stage_print() {
  local took=$((SECONDS - STAGE_START))
  printf '[stage] %s: %dm%02ds%s\n' "$STAGE_NAME" $((took / 60)) $((took % 60)) "$1"
}
