# Sourced by the run scripts: each stage of a run prints its time at its end, also when it fails,
# so that a CI log states where the time went. The processor time its commands used beside it
# shows how well the stage kept the cores busy.
#
#   stage_begin "address build"; ...; stage_end
stage_begin() {
  STAGE_NAME=$1
  STAGE_START=$SECONDS
  STAGE_CPU_START=$(children_cpu)
  # A failing command ends the script (set -e) inside the stage: say so with the time it took.
  trap 'stage_print " (failed)"' EXIT
}
stage_end() {
  trap - EXIT
  stage_print ""
}
# Seconds of processor time (user and system) of this shell's finished child processes so far.
children_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print int(($14 + $15) / tick) }' /proc/$$/stat
}
stage_print() {
  local took=$((SECONDS - STAGE_START)) cpu=$(($(children_cpu) - STAGE_CPU_START))
  printf '[stage] %s: %dm%02ds (processor time %dm%02ds)%s\n' "$STAGE_NAME" $((took / 60)) $((took % 60)) \
    $((cpu / 60)) $((cpu % 60)) "$1"
}
